// The broker's market-data events through the event queue (TZADEventQueue: bound, queued, woken,
// delivered on the main thread) beside the same events bound and run at once, in the same run,
// interleaved in blocks of 500 so that both see the same load. For a stream over 500 symbols and
// over 15,000 it prints the queue's time per event over the direct one (median and range over
// the repetitions) and the heap allocations each path makes per event: the queue's extra ones
// show whether it makes and frees anything of its own per event (a symbol entry, a node).
//
// Then the cost of one depth event handed to a congested queue (1000 ticks wait, the main thread
// away): depth of one symbol whose levels move on with every update (k..k+2 for k = 0, 1, 2, ...,
// so none covers another) against depth whose levels stay (0..2, each replacing the one before),
// over sequences of 5,000 and 50,000 events, the two taking turns. The ratio moving/steady stays
// near 1 when the cost per event is flat; it grows with the sequence when each event looks at
// every waiting one of its symbol. The queue is then drained, untimed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "broker/ZADEventQueue.h"
#include "platform/Application.h"
#include "platform/Messages.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
} // namespace

void* operator new(std::size_t n)
{
    ++g_allocations;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using platform::DispArgs;
using platform::Variant;
using Clock = std::chrono::steady_clock;

struct NullHandlers : IZADEventHandlers {
    std::uint64_t ticks = 0;
    void HandleStatusUpdate(std::int32_t) override {}
    void HandlePriceUpdate(const std::string&, double, std::int32_t, double, std::int32_t, double, double, std::int32_t,
                           double, double, double, std::int32_t, std::int32_t, double) override {}
    void HandleError(const std::string&) override {}
    void HandleSpecUpdate(const std::string&, double, std::int32_t, std::int32_t, std::int32_t, double,
                          const std::string&, const std::string&) override {}
    void HandleTickUpdate(const std::string&, double, std::int32_t, double, std::int32_t, double, double, std::int32_t,
                          std::int32_t) override { ++ticks; }
    void HandleDepthUpdate(const std::string&, const Variant&, const Variant&, const Variant&, const Variant&) override {}
    void HandleDailyDataUpdate(const std::string&, const Variant&, const Variant&, const Variant&, const Variant&,
                               const Variant&, const Variant&, const Variant&, std::int32_t) override {}
    void HandleMinuteDataUpdate(const std::string&, const Variant&, const Variant&, const Variant&, const Variant&,
                                const Variant&, const Variant&, std::int32_t) override {}
    void HandleTickDataUpdate(const std::string&, const Variant&, const Variant&, const Variant&, const Variant&,
                              std::int32_t) override {}
    void HandleOrderStatusUpdate(std::int32_t, const std::string&, const std::string&, std::int32_t, std::int32_t,
                                 std::int32_t, double, std::int32_t, std::int32_t, std::int32_t, double) override {}
    void HandleOrderIDAssigned(std::int32_t, std::int32_t) override {}
    void HandlePositionStatusUpdate(const std::string&, const std::string&, double, std::int32_t) override {}
    void HandleStreamUpdate(const std::string&, double, double, std::int32_t, std::int32_t) override {}
};

DispArgs TickArgs(const std::string& symbol, int n)
{
    DispArgs args;
    for (const Variant& v : {Variant(symbol), Variant(1.5), Variant(2), Variant(1.25), Variant(3), Variant(45000.0),
                             Variant(1.0 + n), Variant(1), Variant(n)})
        args.push_back({v, true});
    return args;
}

constexpr int kBlock = 500;
constexpr int kBlocksPerRep = 40;
constexpr int kReps = 15;

struct Figures {
    double ns = 0;
    std::uint64_t allocations = 0, events = 0;
};

// One block of kBlock events from `next` on, bound and run at once.
void DirectBlock(TCVZADEvent& sink, std::vector<DispArgs>& args, std::size_t& next, Figures& f)
{
    const std::uint64_t a0 = g_allocations;
    const auto t0 = Clock::now();
    for (int k = 0; k < kBlock; ++k) {
        TCVZADEvent::BoundCall call = TCVZADEvent::Bind("OnTickUpdate", args[next++ % args.size()]);
        call(sink);
    }
    f.ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    f.allocations += g_allocations - a0;
    f.events += kBlock;
}

// The same through the queue: posted, then delivered by the main thread's loop.
void QueuedBlock(TZADEventQueue& queue, std::vector<DispArgs>& args, std::size_t& next, Figures& f)
{
    const std::uint64_t a0 = g_allocations;
    const auto t0 = Clock::now();
    for (int k = 0; k < kBlock; ++k)
        queue.Invoke("OnTickUpdate", args[next++ % args.size()]);
    while (queue.Waiting() > 0)
        platform::PumpAll();
    f.ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    f.allocations += g_allocations - a0;
    f.events += kBlock;
}

void Run(int symbols)
{
    NullHandlers handlers;
    TCVZADEvent sink(&handlers);
    TZADEventQueue queue(std::make_shared<TCVZADEvent>(&handlers));
    std::vector<DispArgs> args;
    for (int s = 0; s < symbols; ++s)
        args.push_back(TickArgs("SYM" + std::to_string(s), s));
    std::size_t nextDirect = 0, nextQueued = 0;
    // Warm up: every symbol once through both.
    for (Figures f; f.events < std::uint64_t(symbols);) {
        DirectBlock(sink, args, nextDirect, f);
        QueuedBlock(queue, args, nextQueued, f);
    }
    std::vector<double> ratios;
    Figures direct, queued;
    for (int rep = 0; rep < kReps; ++rep) {
        Figures d, q;
        for (int b = 0; b < kBlocksPerRep; ++b) {
            if (b % 2) {
                DirectBlock(sink, args, nextDirect, d);
                QueuedBlock(queue, args, nextQueued, q);
            } else {
                QueuedBlock(queue, args, nextQueued, q);
                DirectBlock(sink, args, nextDirect, d);
            }
        }
        ratios.push_back((q.ns / q.events) / (d.ns / d.events));
        direct.ns += d.ns, direct.events += d.events, direct.allocations += d.allocations;
        queued.ns += q.ns, queued.events += q.events, queued.allocations += q.allocations;
    }
    std::sort(ratios.begin(), ratios.end());
    const double directAllocs = double(direct.allocations) / double(direct.events);
    const double queuedAllocs = double(queued.allocations) / double(queued.events);
    std::printf("%6d symbols: direct %.0f ns/event, queued %.0f ns/event; queued/direct %.2f (%.2f-%.2f over %d "
                "repetitions); allocations per event: direct %.2f, queued %.2f (%.2f of the queue's own)\n",
                symbols, direct.ns / double(direct.events), queued.ns / double(queued.events), ratios[ratios.size() / 2],
                ratios.front(), ratios.back(), kReps, directAllocs, queuedAllocs, queuedAllocs - directAllocs);
}

DispArgs DepthArgs(const std::string& symbol, std::int32_t first)
{
    auto side = [&](double base) {
        auto a = platform::SafeArray::Vector(platform::VarType::Double, 3, first);
        for (std::size_t k = 0; k < 3; ++k)
            a.PutFlat(k, Variant(base + double(k)));
        return Variant(std::move(a));
    };
    DispArgs args;
    for (const Variant& v : {Variant(symbol), side(100.0), side(1.0), side(99.0), side(1.0)})
        args.push_back({v, true});
    return args;
}

// Nanoseconds per depth event handed to a freshly congested queue, levels moving or not.
double DepthSequence(int events, bool moving)
{
    NullHandlers handlers;
    TZADEventQueue queue(std::make_shared<TCVZADEvent>(&handlers));
    std::vector<DispArgs> ticks;
    for (int s = 0; s < 1000; ++s)
        ticks.push_back(TickArgs("SYM" + std::to_string(s), s));
    for (DispArgs& args : ticks)
        queue.Invoke("OnTickUpdate", args);
    std::vector<DispArgs> depth;
    depth.reserve(std::size_t(events));
    for (int k = 0; k < events; ++k)
        depth.push_back(DepthArgs("DEPTH", moving ? k : 0));
    const auto t0 = Clock::now();
    for (DispArgs& args : depth)
        queue.Invoke("OnDepthUpdate", args);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / events;
    while (queue.Waiting() > 0)
        platform::PumpAll();
    return ns;
}

void RunDepth(int events, int reps)
{
    std::vector<double> ratios;
    double steadyNs = 0, movingNs = 0;
    for (int rep = 0; rep < reps; ++rep) {
        double steady, moving;
        if (rep % 2) {
            steady = DepthSequence(events, false);
            moving = DepthSequence(events, true);
        } else {
            moving = DepthSequence(events, true);
            steady = DepthSequence(events, false);
        }
        ratios.push_back(moving / steady);
        steadyNs += steady / reps;
        movingNs += moving / reps;
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%6d depth events: levels that stay %.0f ns/event, levels that move %.0f ns/event; moving/steady "
                "%.2f (%.2f-%.2f over %d repetitions)\n",
                events, steadyNs, movingNs, ratios[ratios.size() / 2], ratios.front(), ratios.back(), reps);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    platform::Application app(argc, argv);
    std::printf("broker tick events, bound and run at once (direct) against through the event queue (queued), "
                "blocks of %d interleaved:\n", kBlock);
    Run(500);
    Run(15000);
    std::printf("depth events of one symbol into a congested queue, levels that move against levels that stay, "
                "taking turns:\n");
    RunDepth(5000, 9);
    RunDepth(50000, 5);
    return 0;
}
