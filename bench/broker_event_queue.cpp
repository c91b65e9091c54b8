// The broker's market-data events through the event queue (TZADEventQueue: bound, queued, woken,
// delivered on the main thread) beside the same events bound and run at once, in the same run,
// interleaved in blocks of 500 so that both see the same load. For a stream over 500 symbols and
// over 15,000 it prints the queue's time per event over the direct one (median and range over
// the repetitions) and the heap allocations each path makes per event: the queue's extra ones
// show whether it makes and frees anything of its own per event (a symbol entry, a node).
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
    return 0;
}
