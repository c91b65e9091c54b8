#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/Messages.h"
#include "support/processmsgunit.h"

using namespace std::chrono;

namespace {

constexpr std::uint32_t kRepost = 1; // handled, then posted again: the queue never empties
constexpr std::uint32_t kPlain = 2;
constexpr std::uint32_t kNested = 3; // waits inside its handler
constexpr std::uint32_t kNestedLate = 4; // waits inside its handler for a message posted later

// Every handled message moves the fake clock on by 10 ms, so the number of steps is exact.
struct Window : platform::WindowTarget {
    std::uint64_t clock = 0;
    int handled = 0;
    std::string log;
    void WndProc(platform::Message& m) override
    {
        clock += 10;
        ++handled;
        if (m.Msg == kRepost) {
            platform::PostMessage(Handle(), kRepost, 0, 0);
        } else if (m.Msg == kNested) {
            log += "[";
            ProcessMessagesFor(20, 0);
            log += "]";
        } else if (m.Msg == kNestedLate) {
            log += "[";
            const platform::HWND handle = Handle();
            std::thread late([handle] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                platform::PostMessage(handle, kPlain, 5, 0);
            });
            ProcessMessagesFor(10, 0);
            late.join();
            log += "]";
        } else {
            log += std::to_string(m.WParam);
        }
    }
};

class ProcessMessagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::PumpAll();
        SetProcessMessagesClock([this] { return window.clock; });
    }
    void TearDown() override
    {
        SetProcessMessagesClock(nullptr);
        window.DestroyHandle();
        platform::PumpAll();
        platform::SetTerminating(false);
    }
    Window window;
};

} // namespace

TEST_F(ProcessMessagesTest, SteadyStreamEndsAtTheFirstStepPastTheDeadline)
{
    struct Case {
        std::uint8_t mode;
        std::uint32_t ms;
        int steps;
    };
    // Deadline = start + 5 + ms; steps are taken at clock 0, 10, 20, ... while before it.
    const Case cases[] = {{0, 100, 11}, {1, 100, 11}, {0, 0, 1}, {7, 0, 1}, {0, 36, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << ", " << c.ms << " ms");
        window.clock = 0;
        window.handled = 0;
        platform::PostMessage(window.Handle(), kRepost, 0, 0);
        ProcessMessagesFor(c.ms, c.mode);
        EXPECT_EQ(window.handled, c.steps);
        window.DestroyHandle(); // drops the reposted message
        platform::PumpAll();
    }
}

// A step handles one message, so the deadline is tested after each one, not after a backlog.
TEST_F(ProcessMessagesTest, EachStepHandlesOneWaitingMessage)
{
    struct Case {
        std::uint32_t ms;
        int handled;
    };
    for (const Case c : {Case{0, 1}, Case{30, 4}}) {
        SCOPED_TRACE(c.ms);
        window.clock = 0;
        window.handled = 0;
        for (int i = 0; i < 50; ++i)
            platform::PostMessage(window.Handle(), kPlain, 0, 0);
        ProcessMessagesFor(c.ms, 0);
        EXPECT_EQ(window.handled, c.handled);
        EXPECT_TRUE(platform::MessagesWaiting());
        window.DestroyHandle();
        platform::PumpAll();
    }
}

// Not only posted messages wait: whatever else the loop holds (a bus call, input) counts too,
// and a step handles it.
TEST_F(ProcessMessagesTest, OtherLoopEventsCountAsWaiting)
{
    struct Receiver : QObject {
        int got = 0;
        bool event(QEvent* e) override
        {
            if (e->type() != QEvent::User)
                return QObject::event(e);
            ++got;
            return true;
        }
    } receiver;
    EXPECT_FALSE(platform::MessagesWaiting());
    QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
    EXPECT_TRUE(platform::MessagesWaiting());
    platform::PumpOne();
    EXPECT_EQ(receiver.got, 1);
    EXPECT_FALSE(platform::MessagesWaiting());
}

TEST_F(ProcessMessagesTest, ModeZeroReturnsOnceTheQueueIsEmpty)
{
    for (int i = 1; i <= 3; ++i)
        platform::PostMessage(window.Handle(), kPlain, static_cast<platform::WPARAM>(i), 0);
    const auto start = steady_clock::now();
    ProcessMessagesFor(60000, 0);
    EXPECT_EQ(window.log, "123");
    EXPECT_LT(steady_clock::now() - start, seconds(5));
}

TEST_F(ProcessMessagesTest, NestedWaitHandlesTheMessagesBehindIt)
{
    platform::PostMessage(window.Handle(), kNested, 0, 0);
    platform::PostMessage(window.Handle(), kPlain, 1, 0);
    platform::PostMessage(window.Handle(), kPlain, 2, 0);
    ProcessMessagesFor(100, 0);
    EXPECT_EQ(window.log, "[12]");
    EXPECT_FALSE(platform::MessagesWaiting());

    // The login's case: inside a handler, wait for a message that another thread posts later.
    SetProcessMessagesClock(nullptr);
    window.log.clear();
    platform::PostMessage(window.Handle(), kNestedLate, 0, 0);
    ProcessMessagesFor(0, 0);
    EXPECT_EQ(window.log, "[5]");

    // The same with the handler run by the application's own loop, as in the program.
    window.log.clear();
    platform::PostMessage(window.Handle(), kNestedLate, 0, 0);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    EXPECT_EQ(window.log, "[5]");
}

TEST_F(ProcessMessagesTest, EmptyQueueWaitsForTheNextMessage)
{
    SetProcessMessagesClock(nullptr);
    for (std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{1}}) {
        SCOPED_TRACE(int(mode));
        window.log.clear();
        const platform::HWND handle = window.Handle();
        std::thread late([handle] {
            std::this_thread::sleep_for(milliseconds(300));
            platform::PostMessage(handle, kPlain, 9, 0);
        });
        const auto start = steady_clock::now();
        ProcessMessagesFor(10, mode);
        const auto elapsed = steady_clock::now() - start;
        late.join();
        EXPECT_EQ(window.log, "9") << "returned before the next message was handled";
        EXPECT_GE(elapsed, milliseconds(250));
    }
}

// A wait whose peer never answers (a broker that never reports its login) still ends: a step
// with nothing at all to handle gives up after a while instead of holding the wait for good.
TEST_F(ProcessMessagesTest, SilentWaitEndsAfterItsLimit)
{
    SetProcessMessagesClock(nullptr);
    const auto start = steady_clock::now();
    ProcessMessagesFor(100, 0);
    EXPECT_LT(steady_clock::now() - start, seconds(10));
}

TEST_F(ProcessMessagesTest, ReturnsAtOnceWhenTheApplicationIsTerminating)
{
    SetProcessMessagesClock(nullptr);
    platform::SetTerminating(true);
    const auto start = steady_clock::now();
    ProcessMessagesFor(10000, 1);
    ProcessMessagesFor(10000, 0);
    EXPECT_LT(steady_clock::now() - start, seconds(2));
}
