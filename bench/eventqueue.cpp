// The event queue under a flood: 1,000,000 PostEvent calls from 4 threads to one window, each
// delivered exactly once, beside plain QCoreApplication::postEvent of the same count.
//
// The queue pauses 5 ms after every fourth delivery in a row (it is built for a steady trickle of
// controller messages, not floods), which bounds it to roughly 800 messages a second. The
// million-message run therefore lowers that pause to 0 to measure the queue's own cost; a short
// run with the normal pause shows the rate the program actually gets.
#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/Application.h"
#include "platform/Messages.h"
#include "support/EventQueueThreadUnit.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 4;
constexpr std::uint32_t kMsg = 0x8001;

struct CountingWindow : platform::WindowTarget {
    explicit CountingWindow(std::size_t n) : seen(n, 0) {}
    std::vector<std::uint8_t> seen;
    std::size_t received = 0;
    void WndProc(platform::Message& m) override
    {
        if (m.Msg == kMsg && m.WParam < seen.size()) {
            ++seen[m.WParam];
            ++received;
        }
    }
    std::size_t ExactlyOnce() const
    {
        std::size_t n = 0;
        for (auto c : seen)
            n += c == 1;
        return n;
    }
};

const QEvent::Type kPlainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

struct PlainEvent : QEvent {
    explicit PlainEvent(std::size_t i) : QEvent(kPlainEvent), index(i) {}
    std::size_t index;
};

struct CountingObject : QObject {
    explicit CountingObject(std::size_t n) : seen(n, 0) {}
    std::vector<std::uint8_t> seen;
    std::size_t received = 0;
    void customEvent(QEvent* e) override
    {
        auto* p = static_cast<PlainEvent*>(e);
        ++seen[p->index];
        ++received;
    }
};

// Runs Post(i) for every i from 4 threads while the main thread pumps until Received() == n.
template <class Post, class Received, class Pump>
double Flood(std::size_t n, Post post, Received received, Pump pump, double limitSeconds)
{
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([=] {
            for (std::size_t i = static_cast<std::size_t>(t); i < n; i += kThreads)
                post(i);
        });
    while (received() < n) {
        pump();
        if (std::chrono::duration<double>(Clock::now() - start).count() > limitSeconds)
            break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& th : threads)
        th.join();
    return seconds;
}

bool RunQueue(std::size_t n, bool normalPause, double& rate)
{
    StartEventQueue();
    if (!normalPause)
        EventQueueThread.load()->SetBusySleepMs(0);
    CountingWindow window(n);
    window.Handle();
    const double seconds = Flood(
        n, [&](std::size_t i) { EventQueueThread->PostEvent(&window, kMsg, i, 0, 4, 0, false); },
        [&] { return window.received; }, [] { platform::PumpAll(); }, 600);
    StopEventQueue();
    platform::PumpAll();
    rate = static_cast<double>(window.received) / seconds;
    const std::size_t once = window.ExactlyOnce();
    std::printf("  %zu posted, %zu received, %zu exactly once, %.3f s\n", n, window.received, once, seconds);
    return once == n && window.received == n;
}

bool RunPlain(std::size_t n, double& rate)
{
    CountingObject receiver(n);
    const double seconds = Flood(
        n, [&](std::size_t i) { QCoreApplication::postEvent(&receiver, new PlainEvent(i)); },
        [&] { return receiver.received; }, [] { QCoreApplication::processEvents(); }, 600);
    rate = static_cast<double>(receiver.received) / seconds;
    std::size_t once = 0;
    for (auto c : receiver.seen)
        once += c == 1;
    return once == n;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    platform::Application app(argc, argv);
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    bool ok = true;

    double plainRate = 0;
    ok &= RunPlain(n, plainRate);
    std::printf("QCoreApplication::postEvent: %zu events from %d threads: %.0f events/s\n", n, kThreads, plainRate);

    double queueRate = 0;
    std::printf("PostEvent, retry mode 4, busy pause 0 ms:\n");
    ok &= RunQueue(n, false, queueRate);
    std::printf("PostEvent: %.0f events/s, %.2fx the rate of plain postEvent\n", queueRate, queueRate / plainRate);

    const std::size_t small = 4000;
    double throttledRate = 0;
    std::printf("PostEvent, retry mode 4, normal 5 ms busy pause:\n");
    ok &= RunQueue(small, true, throttledRate);
    std::printf("PostEvent with the normal pause: %.0f events/s\n", throttledRate);

    std::printf(ok ? "every event delivered exactly once\n" : "LOST OR DUPLICATED EVENTS\n");
    return ok ? 0 : 1;
}
