// The queue between the broker's threads and the main thread: delivery on the main thread only,
// in order and never inside the caller's own call; the two lanes, their bounds and their turns;
// market data merged and dropped under pressure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "broker/ZADEventQueue.h"
#include "common/BrokerTestSupport.h"
#include "common/TestWaits.h"

using brokertest::Args;
using brokertest::Only;
using brokertest::RecordingHandlers;
using brokertest::Without;
using platform::DispArgs;
using platform::SafeArray;
using platform::Variant;

namespace {

// Pumps until the queue has handed every event to its handlers, for as long as its depth changes.
bool Drained(TZADEventQueue& queue)
{
    return brokertest::PumpWhileMoving([&] { return queue.Waiting() == 0; },
                                       [&] { return static_cast<long long>(queue.Waiting()); });
}

// Nobody reads a queued member's result: what matters is that a failing handler stays inside its
// member, so it neither reaches the application's exception handler nor stops later events.
TEST(EventQueue, AHandlerFailureStaysInsideItsEvent)
{
    RecordingHandlers handlers;
    int failures = 0;
    handlers.onCall = [&] {
        if (failures++ == 0)
            throw std::runtime_error("table broken");
    };
    int escaped = 0;
    platform::SetExceptionHandler([&](std::exception_ptr) { ++escaped; });
    auto sink = std::make_shared<TCVZADEvent>(&handlers);
    TZADEventQueue queue(sink);
    DispArgs first = Args({Variant(1), Variant(2)});
    queue.Invoke("OnOrderIDAssigned", first);
    DispArgs second = Args({Variant(1)});
    queue.Invoke("OnStatusUpdate", second);
    // The failing handler, the log line of its failure, then the next event.
    EXPECT_TRUE(brokertest::PumpUntil([&] { return handlers.Calls().size() == 3; }));
    platform::SetExceptionHandler(nullptr);
    EXPECT_EQ(escaped, 0);
    EXPECT_EQ(handlers.Calls().back(), "HandleStatusUpdate(1)");
    EXPECT_EQ(sink->ErrorDescription(), "table broken");
}

TEST(EventQueue, DeliversOnTheMainThreadInOrderAndNeverInsideTheCall)
{
    auto handlers = std::make_shared<RecordingHandlers>();
    const auto mainThread = std::this_thread::get_id();
    bool offThread = false;
    handlers->onCall = [&] { offThread |= std::this_thread::get_id() != mainThread; };
    auto queue = std::make_shared<TZADEventQueue>(std::make_shared<TCVZADEvent>(handlers.get()));

    // A call from the main thread returns before its event runs.
    DispArgs first = Args({Variant(0)});
    queue->Invoke("OnStatusUpdate", first);
    EXPECT_TRUE(handlers->Calls().empty());

    std::thread plugin([&] {
        for (int k = 1; k <= 200; ++k) {
            DispArgs args = Args({Variant(k), Variant(k + 1)});
            queue->Invoke("OnOrderIDAssigned", args);
        }
    });
    plugin.join();
    ASSERT_TRUE(brokertest::PumpUntil([&] { return handlers->Calls().size() == 201; }));
    const auto calls = handlers->Calls();
    EXPECT_EQ(calls[0], "HandleStatusUpdate(0)");
    for (int k = 1; k <= 200; ++k)
        ASSERT_EQ(calls[k], "HandleOrderIDAssigned(" + std::to_string(k) + ", " + std::to_string(k + 1) + ")");
    EXPECT_FALSE(offThread);
    EXPECT_EQ(queue->Waiting(), 0u);
}

// A queued event has no caller left to take its failure result: the failure is logged.
TEST(EventQueue, AHandlerFailureIsLogged)
{
    auto handlers = std::make_shared<RecordingHandlers>();
    bool failOnce = true;
    handlers->onCall = [&] {
        if (std::exchange(failOnce, false))
            throw std::runtime_error("table broken");
    };
    TZADEventQueue queue(std::make_shared<TCVZADEvent>(handlers.get()));
    DispArgs args = Args({Variant(1001), Variant(500001)});
    queue.Invoke("OnOrderIDAssigned", args);
    ASSERT_TRUE(brokertest::PumpUntil([&] { return handlers->Calls().size() == 2; }));
    EXPECT_EQ(handlers->Calls()[1], "HandleError(\"Broker event OnOrderIDAssigned failed (8000FFFF): table broken\")");
}

TEST(EventQueue, MalformedEventFailsInTheCallersOwnCall)
{
    RecordingHandlers handlers;
    TZADEventQueue queue(std::make_shared<TCVZADEvent>(&handlers));
    DispArgs args = Args({Variant::Null()});
    EXPECT_THROW(queue.Invoke("OnStatusUpdate", args), platform::OleError);
    EXPECT_EQ(queue.Waiting(), 0u);
}

// ---- market data under pressure -------------------------------------------------------------

DispArgs TickArgs(const std::string& symbol, int totalVol)
{
    return Args({Variant(symbol), Variant(1.5), Variant(2), Variant(1.25), Variant(3), Variant(45000.0),
                 Variant(1.0 + totalVol), Variant(1), Variant(totalVol)});
}

DispArgs TradeArgs(const std::string& symbol, double price)
{
    return Args({Variant(symbol), Variant(45000.0), Variant(price), Variant(1), Variant(0)});
}

DispArgs SpecArgs(const std::string& symbol, double tick)
{
    return Args({Variant(symbol), Variant(50.0), Variant(12), Variant(2025), Variant(1), Variant(tick), Variant("X"),
                 Variant("N")});
}

std::string TickCall(const std::string& symbol, int totalVol)
{
    return "HandleTickUpdate(\"" + symbol + "\", 1.5, 2, 1.25, 3, 45000, " + std::to_string(1 + totalVol) + ", 1, " +
           std::to_string(totalVol) + ")";
}

void Send(TZADEventQueue& queue, const char* member, DispArgs args)
{
    queue.Invoke(member, args);
}

// A broker that streams quotes for 500 symbols faster than the handlers can take them: the queue
// stays bounded, and an order event sent in the middle is handled at once, not behind the quotes.
// Quotes cost the main thread 20 us each (50,000 a second at most); the time the first order
// event is handled is noted.
class SlowQuoteHandlers : public RecordingHandlers {
public:
    std::atomic<std::int64_t> orderHandledAt{0};
    std::function<std::int64_t()> clock;

    static void Spend()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    void HandlePriceUpdate(const std::string&, double, std::int32_t, double, std::int32_t, double, double, std::int32_t,
                           double, double, double, std::int32_t, std::int32_t, double) override { Spend(); }
    void HandleTickUpdate(const std::string&, double, std::int32_t, double, std::int32_t, double, double, std::int32_t,
                          std::int32_t) override { Spend(); }
    void HandleStreamUpdate(const std::string&, double, double, std::int32_t, std::int32_t) override { Spend(); }
    void HandleOrderStatusUpdate(std::int32_t, const std::string&, const std::string&, std::int32_t, std::int32_t,
                                 std::int32_t, double, std::int32_t, std::int32_t, std::int32_t, double) override
    {
        if (orderHandledAt == 0)
            orderHandledAt = clock();
    }
};

TEST(EventQueue, AMarketDataFloodStaysBoundedAndOrderEventsGoFirst)
{
    auto handlers = std::make_shared<SlowQuoteHandlers>();
    const auto since = [start = std::chrono::steady_clock::now()]() -> std::int64_t {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    };
    handlers->clock = since;
    auto& orderHandledAt = handlers->orderHandledAt;
    auto queue = std::make_shared<TZADEventQueue>(std::make_shared<TCVZADEvent>(handlers.get()));

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> maxWaiting{0};
    std::atomic<long> sent{0};
    std::thread flood([&] {
        const char* members[] = {"OnTickUpdate", "OnStreamUpdate", "OnTickUpdate", "OnPriceUpdate"};
        for (long n = 0; !stop; ++n) {
            const std::string symbol = "S" + std::to_string(n % 500);
            const int step = static_cast<int>((n / 500) % 4);
            DispArgs args = step == 1   ? TradeArgs(symbol, 100.0 + n)
                            : step == 3 ? Args({Variant(symbol), Variant(1.0), Variant(1), Variant(1.0), Variant(1),
                                                Variant(1.0), Variant(1.0), Variant(1), Variant(1.0), Variant(1.0),
                                                Variant(1.0), Variant(int(n)), Variant(0), Variant(1.0)})
                                        : TickArgs(symbol, static_cast<int>(n));
            queue->Invoke(members[step], args);
            ++sent;
            if (n % 256 == 0)
                maxWaiting = std::max(maxWaiting.load(), queue->Waiting());
        }
    });
    std::int64_t orderSentAt = 0;
    std::thread order([&] {
        // Behind a good many quotes: 100,000, or as many as a slow (sanitized) flood sends in 3 s.
        while (sent < 100000 && since() < 3'000'000 && !stop)
            std::this_thread::yield();
        orderSentAt = since();
        DispArgs args = Args({Variant(500001), Variant("SIM-1"), Variant("ESZ5"), Variant(0), Variant(0), Variant(1),
                              Variant(0.0), Variant(0), Variant(1), Variant(1), Variant(99.5)});
        queue->Invoke("OnOrderStatusUpdate", args);
    });
    const bool handled = brokertest::PumpUntil([&] { return orderHandledAt != 0; }, Scaled(std::chrono::seconds(20)));
    // The flood goes on a while longer, so that an unbounded queue shows.
    brokertest::PumpUntil([&] { return sent >= 300000; }, Scaled(std::chrono::seconds(5)));
    stop = true;
    flood.join();
    order.join();
    ASSERT_TRUE(handled) << "the order event was not handled within 20 s; waiting " << queue->Waiting();
    EXPECT_LT(orderHandledAt - orderSentAt, ScaledMs(1000) * 1000LL)
        << "the order event waited behind " << sent << " quotes";
    EXPECT_LE(maxWaiting.load(), 10000u) << "of " << sent << " events sent";
}

// While 1000 or more quotes wait, a symbol's newer event replaces its waiting one of the same kind
// where it stands; the symbol's events then run in the order of their latest arrival, and a
// waiting contract specification is kept rather than replaced. Below 1000 every event runs.
TEST(EventQueue, CongestedMarketDataMergesInPlaceInArrivalOrder)
{
    RecordingHandlers handlers;
    auto sink = std::make_shared<TCVZADEvent>(&handlers);
    TZADEventQueue queue(sink);
    std::uint64_t now = 1000;
    queue.SetClock([&] { return now; });

    std::vector<std::string> expected;
    for (int k = 0; k < 1000; ++k) {   // one symbol, not merged: the line was not yet congested
        Send(queue, "OnTickUpdate", TickArgs("F", k));
        expected.push_back(TickCall("F", k));
    }
    Send(queue, "OnTickUpdate", TickArgs("A", 10));
    Send(queue, "OnStreamUpdate", TradeArgs("A", 7.5));
    Send(queue, "OnTickUpdate", TickArgs("B", 1));
    Send(queue, "OnSpecUpdate", SpecArgs("A", 0.25));
    Send(queue, "OnTickUpdate", TickArgs("A", 12));    // replaces A's tick, after A's trade
    Send(queue, "OnSpecUpdate", SpecArgs("A", 0.5));   // the waiting contract specification stays
    Send(queue, "OnTickUpdate", TickArgs("F", 5000));  // F's last waiting tick takes it
    EXPECT_EQ(queue.WaitingMarketData(), 1003u);
    EXPECT_EQ(queue.WaitingSpecifications(), 1u);
    EXPECT_EQ(queue.MergedMarketData(), 3u);
    for (int k = 0; k < 999; ++k)
        expected[k] = TickCall("F", k);
    expected[999] = TickCall("F", 5000);
    // A's place is that of its first waiting event; its events run as they last arrived.
    expected.push_back("HandleStreamUpdate(\"A\", 45000, 7.5, 1, 0)");
    expected.push_back("HandleSpecUpdate(\"A\", 50, 12, 2025, 1, 0.25, \"X\", \"N\")");
    expected.push_back(TickCall("A", 12));
    expected.push_back(TickCall("B", 1));
    ASSERT_TRUE(Drained(queue));
    EXPECT_EQ(Without(handlers.Calls(), "HandleError"), expected);

    // Told once, then counted about once a minute.
    auto told = [&] { return Only(handlers.Calls(), "HandleError"); };
    ASSERT_EQ(told().size(), 1u);
    EXPECT_NE(told()[0].find("Market data comes faster"), std::string::npos) << told()[0];
    now += 61000;
    Send(queue, "OnTickUpdate", TickArgs("C", 1));
    ASSERT_TRUE(brokertest::PumpUntil([&] { return told().size() == 2; }, Scaled(std::chrono::seconds(10))));
    EXPECT_EQ(told()[1], "HandleError(\"Market data: 3 events replaced by newer ones, 0 dropped (no room) in 61 s\")");
}

DispArgs PriceArgs(const std::string& symbol, double bid)
{
    return Args({Variant(symbol), Variant(1.0), Variant(1), Variant(bid), Variant(1), Variant(0.0), Variant(1.0),
                 Variant(1), Variant(1.0), Variant(1.0), Variant(1.0), Variant(1), Variant(0), Variant(1.0)});
}

// Depth of one level on each side, at `level`, both priced `price`.
DispArgs DepthArgs(const std::string& symbol, std::int32_t level, double price)
{
    auto side = [&](double value) {
        auto a = SafeArray::Vector(platform::VarType::Double, 1, level);
        a.PutFlat(0, Variant(value));
        return Variant(std::move(a));
    };
    return Args({Variant(symbol), side(price), side(1.0), side(price), side(1.0)});
}

// A queue whose controller subscribed the symbols that do not start with "X".
struct SubscribedQueue {
    RecordingHandlers handlers;
    TZADEventQueue queue{std::make_shared<TCVZADEvent>(&handlers)};
    SubscribedQueue()
    {
        queue.SetSubscribedTest([](const std::string& symbol) { return symbol.rfind('X', 0) != 0; });
    }
    // Congests the market-data lane with `n` ticks of symbols of their own.
    void Fill(std::size_t n)
    {
        for (std::size_t k = 0; k < n; ++k)
            Send(queue, "OnTickUpdate", TickArgs("S" + std::to_string(k), 1));
    }
    std::vector<std::string> Drain()
    {
        EXPECT_TRUE(Drained(queue));
        return Without(handlers.Calls(), "HandleError");
    }
};

// With no room left for prices, ticks, trades and depth, a waiting event of a symbol nobody
// subscribed goes first (its depth, which the handler would pass on all the same), then a
// subscribed symbol's new event that replaces nothing is dropped. A price of an unsubscribed symbol
// is dropped at once; a contract specification is never dropped: it has a room of its own. Other
// events still go in, and go first.
TEST(EventQueue, AFullMarketDataLaneDropsUnsubscribedFirstAndNeverASpecification)
{
    SubscribedQueue q;
    q.Fill(TZADEventQueue::kMarketDataEvents - 2);
    Send(q.queue, "OnDepthUpdate", DepthArgs("XONE", 0, 1.0));
    Send(q.queue, "OnDepthUpdate", DepthArgs("XTWO", 0, 1.0));   // the lane is full
    Send(q.queue, "OnSpecUpdate", SpecArgs("NEW", 0.25));
    Send(q.queue, "OnTickUpdate", TickArgs("QUIET", 7));         // takes XONE's place
    Send(q.queue, "OnTickUpdate", TickArgs("S7", 2));            // merged
    Send(q.queue, "OnPriceUpdate", PriceArgs("XOTHER", 1.0));    // unsubscribed
    Send(q.queue, "OnTickUpdate", TickArgs("QUIET2", 8));        // takes XTWO's place
    Send(q.queue, "OnTickUpdate", TickArgs("LOST", 9));          // no room
    Send(q.queue, "OnDepthUpdate", DepthArgs("XTHREE", 0, 1.0)); // no room
    Send(q.queue, "OnOrderIDAssigned", Args({Variant(1), Variant(2)}));
    EXPECT_EQ(q.queue.WaitingMarketData(), TZADEventQueue::kMarketDataEvents);
    EXPECT_EQ(q.queue.WaitingSpecifications(), 1u);
    EXPECT_EQ(q.queue.MergedMarketData(), 1u);
    EXPECT_EQ(q.queue.DroppedMarketData(), 4u);
    EXPECT_EQ(q.queue.UnsubscribedMarketData(), 1u);
    const auto calls = q.Drain();
    ASSERT_EQ(calls.size(), TZADEventQueue::kMarketDataEvents + 2);
    EXPECT_EQ(calls[0], "HandleOrderIDAssigned(1, 2)");
    EXPECT_EQ(calls[8], TickCall("S7", 2));
    EXPECT_EQ(calls[calls.size() - 3], "HandleSpecUpdate(\"NEW\", 50, 12, 2025, 1, 0.25, \"X\", \"N\")");
    EXPECT_EQ(calls[calls.size() - 2], TickCall("QUIET", 7));
    EXPECT_EQ(calls.back(), TickCall("QUIET2", 8));
    EXPECT_FALSE(q.handlers.Has("HandleDepthUpdate"));
    EXPECT_FALSE(q.handlers.Has("HandleTickUpdate(\"LOST\""));
    EXPECT_FALSE(q.handlers.Has("HandlePriceUpdate(\"XOTHER\""));
}

// The room a subscribed event needs may come from its own symbol's waiting depth, taken while
// nobody subscribed it: the symbol's entry goes with that event, and the new one gets another.
TEST(EventQueue, ARoomMadeFromTheSymbolsOwnDepthKeepsItsNewEvent)
{
    RecordingHandlers handlers;
    TZADEventQueue queue(std::make_shared<TCVZADEvent>(&handlers));
    const std::string longName(100, 'Y');
    std::atomic<bool> longSubscribed{false};
    queue.SetSubscribedTest([&](const std::string& symbol) { return symbol != longName || longSubscribed; });
    Send(queue, "OnDepthUpdate", DepthArgs(longName, 0, 1.0));
    for (std::size_t k = 1; k < TZADEventQueue::kMarketDataEvents; ++k)
        Send(queue, "OnTickUpdate", TickArgs("S" + std::to_string(k), 1));
    longSubscribed = true;
    Send(queue, "OnTickUpdate", TickArgs(longName, 5));
    EXPECT_EQ(queue.DroppedMarketData(), 1u);
    ASSERT_TRUE(Drained(queue));
    EXPECT_EQ(handlers.Calls().back(), TickCall(longName, 5));
    EXPECT_FALSE(handlers.Has("HandleDepthUpdate"));
}

// Depth of levels first..first+2 on both sides.
DispArgs MovingDepthArgs(const std::string& symbol, std::int32_t first)
{
    auto side = [&](double base) {
        auto a = SafeArray::Vector(platform::VarType::Double, 3, first);
        for (std::size_t k = 0; k < 3; ++k)
            a.PutFlat(k, Variant(base + first + double(k)));
        return Variant(std::move(a));
    };
    return Args({Variant(symbol), side(100.0), side(1.0), side(50.0), side(1.0)});
}

// Both bounds of prices, ticks, trades and depth hold after every event, whatever the broker
// sends and however long the main thread is away: depth whose levels move on with every update
// (none covers another), more subscribed symbols than the lane has room for, symbols that take
// the bytes first, and deep depth. Depth that moves keeps its newest levels.
TEST(EventQueue, EveryBoundHoldsForAnySequenceOfMarketData)
{
    const auto bigDepth = [](const std::string& symbol) {
        auto side = [] {
            auto a = SafeArray::Vector(platform::VarType::Double, 20000);
            return Variant(std::move(a));
        };
        return Args({Variant(symbol), side(), side(), side(), side()});
    };
    const struct {
        const char* what;
        int events;
        std::function<void(TZADEventQueue&, int)> send;
    } cases[] = {
        {"depth levels that move", 50000,
         [](TZADEventQueue& queue, int k) { Send(queue, "OnDepthUpdate", MovingDepthArgs("D", k)); }},
        {"a tick of each of more symbols than there is room for",
         int(TZADEventQueue::kMarketDataEvents) * 2,
         [](TZADEventQueue& queue, int k) { Send(queue, "OnTickUpdate", TickArgs("T" + std::to_string(k), 1)); }},
        {"long symbols", 12000,
         [](TZADEventQueue& queue, int k) {
             Send(queue, "OnTickUpdate", TickArgs(std::string(4000, 'L') + std::to_string(k), 1));
         }},
        {"deep depth", 200,
         [&](TZADEventQueue& queue, int k) { Send(queue, "OnDepthUpdate", bigDepth("B" + std::to_string(k))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SubscribedQueue q;
        q.Fill(TZADEventQueue::kMergeFrom);
        std::size_t mostEvents = 0, mostBytes = 0;
        for (int k = 0; k < c.events; ++k) {
            c.send(q.queue, k);
            mostEvents = std::max(mostEvents, q.queue.WaitingMarketData());
            mostBytes = std::max(mostBytes, q.queue.WaitingMarketDataBytes());
        }
        EXPECT_LE(mostEvents, TZADEventQueue::kMarketDataEvents);
        EXPECT_LE(mostBytes, TZADEventQueue::kMarketDataBytes);
        const auto calls = q.Drain();
        if (std::string(c.what) == "depth levels that move") {
            EXPECT_LE(mostEvents, TZADEventQueue::kMergeFrom + TZADEventQueue::kDepthKeys);
            EXPECT_EQ(calls.back(), "HandleDepthUpdate(\"D\", [50099,50100,50101], [50000,50001,50002], "
                                    "[50049,50050,50051], [50000,50001,50002])");
        }
    }
}

// The controller matches symbols without regard to case: spellings merge as one symbol, and the
// latest event is the one that stays, whichever spelling it came in.
TEST(EventQueue, SpellingsOfOneSymbolMergeAsOneInOrder)
{
    SubscribedQueue q;
    q.Fill(TZADEventQueue::kMergeFrom);
    Send(q.queue, "OnPriceUpdate", PriceArgs("ES", 1.0));
    Send(q.queue, "OnPriceUpdate", PriceArgs("es", 2.0));
    Send(q.queue, "OnPriceUpdate", PriceArgs("ES", 3.0));
    Send(q.queue, "OnPriceUpdate", PriceArgs("\xC3\xA9S", 4.0));   // "éS" and "ÉS" are one symbol too
    Send(q.queue, "OnPriceUpdate", PriceArgs("\xC3\x89S", 5.0));
    EXPECT_EQ(q.queue.MergedMarketData(), 3u);
    const auto prices = Only(q.Drain(), "HandlePriceUpdate");
    ASSERT_EQ(prices.size(), 2u);
    EXPECT_NE(prices[0].find("\"ES\", 1, 1, 3,"), std::string::npos) << prices[0];
    EXPECT_NE(prices[1].find("\"\xC3\x89S\", 1, 1, 5,"), std::string::npos) << prices[1];
}

// A depth event carries only the levels of its arrays' bounds: one replaces a waiting one only
// when it carries all of that one's levels, so every level ends on its latest update.
TEST(EventQueue, DepthMergesOnlyWhatReplacesTheSameLevels)
{
    SubscribedQueue q;
    q.Fill(TZADEventQueue::kMergeFrom);
    Send(q.queue, "OnDepthUpdate", DepthArgs("D", 0, 10.0));
    Send(q.queue, "OnDepthUpdate", DepthArgs("D", 1, 11.0));
    Send(q.queue, "OnDepthUpdate", DepthArgs("D", 0, 12.0));   // replaces the first
    Send(q.queue, "OnDepthUpdate", DepthArgs("D", 1, 13.0));   // replaces the second
    EXPECT_EQ(q.queue.MergedMarketData(), 2u);
    EXPECT_EQ(Only(q.Drain(), "HandleDepthUpdate"),
              (std::vector<std::string>{"HandleDepthUpdate(\"D\", [12], [1], [12], [1])",
                                        "HandleDepthUpdate(\"D\", [13], [1], [13], [1])"}));
}

// Positions and history share the priority lane with orders; a stream of them must not hold
// market data back: the lanes share the main thread by the handlers' time.
TEST(EventQueue, APriorityFloodDoesNotStarveMarketData)
{
    struct Handlers : RecordingHandlers {
        int positions = 0, positionsBeforeTick = -1;
        void HandlePositionStatusUpdate(const std::string&, const std::string&, double, std::int32_t) override
        {
            ++positions;
            SlowQuoteHandlers::Spend();   // 20 us each
        }
        void HandleTickUpdate(const std::string&, double, std::int32_t, double, std::int32_t, double, double,
                              std::int32_t, std::int32_t) override
        {
            positionsBeforeTick = positions;
        }
    } handlers;
    TZADEventQueue queue(std::make_shared<TCVZADEvent>(&handlers));
    for (int k = 0; k < 5000; ++k)
        Send(queue, "OnPositionStatusUpdate", Args({Variant("SIM-1"), Variant("ESZ5"), Variant(1.0), Variant(k)}));
    Send(queue, "OnTickUpdate", TickArgs("ESZ5", 1));
    ASSERT_TRUE(Drained(queue));
    EXPECT_EQ(handlers.positions, 5000);
    // Its turn comes after at most a few milliseconds of positions (100 of them), not all 5000.
    EXPECT_GE(handlers.positionsBeforeTick, 0);
    EXPECT_LE(handlers.positionsBeforeTick, 100);
}

// A broker whose call from the main thread waits for one of its own threads, which waits for room
// in a full priority lane, would never return: once the main thread is inside a call to the
// broker, no broker thread waits.
TEST(EventQueue, AWaitingBrokerThreadGoesOnWhenTheMainThreadCallsTheBroker)
{
    RecordingHandlers handlers;
    auto queue = std::make_shared<TZADEventQueue>(std::make_shared<TCVZADEvent>(&handlers));
    const int total = static_cast<int>(TZADEventQueue::kLaneQuota) + 10;
    std::atomic<int> sent{0};
    std::thread brokerThread([&] {
        for (int k = 1; k <= total; ++k) {
            DispArgs args = Args({Variant(k), Variant(k)});
            queue->Invoke("OnOrderIDAssigned", args);
            ++sent;
        }
    });
    // The broker's call waits for its thread to have sent everything (or gives up).
    auto broker = std::make_shared<platform::DispatchTable>();
    broker->Add("SubmitOrder", [&](DispArgs&) {
        const auto until = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(10));
        while (sent < total && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Variant(sent.load());
    });
    while (sent < static_cast<int>(TZADEventQueue::kLaneQuota))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    DispArgs none;
    const Variant answer = MarkedBrokerProxy(broker, queue)->Invoke("SubmitOrder", none);
    brokerThread.join();
    EXPECT_EQ(answer.ToInteger(), total) << "the broker's thread still waited for room";
    EXPECT_EQ(queue->WaitingPriority(), std::size_t(total));
    ASSERT_TRUE(Drained(*queue));
    EXPECT_EQ(handlers.Calls().size(), std::size_t(total));
}

// A broker streaming symbols nobody subscribed, with names of any length: prices go at once,
// depth takes the lane's room in bytes at most, and the queue's symbol entries stay bounded.
TEST(EventQueue, UnsubscribedSymbolsKeepMemoryBounded)
{
    struct Counting : RecordingHandlers {
        int depth = 0;
        void HandleDepthUpdate(const std::string&, const Variant&, const Variant&, const Variant&,
                               const Variant&) override { ++depth; }
    } handlers;
    TZADEventQueue queue(std::make_shared<TCVZADEvent>(&handlers));
    queue.SetSubscribedTest([](const std::string&) { return false; });
    std::size_t mostBytes = 0, mostEntries = 0;
    int symbols = 0;
    // Names of 4 kB fill the lane's bytes first; short ones its count, and many symbols in turn
    // (even one round of each passes more symbols than the queue keeps entries for).
    const int rounds = Workload(3, 1);
    for (const std::string& stem : {std::string(4000, 'X'), std::string("X")}) {
        for (int round = 0; round < rounds; ++round) {
            for (int k = 0; k < 12000; ++k) {
                const std::string symbol = stem + std::to_string(++symbols);
                Send(queue, "OnTickUpdate", TickArgs(symbol, 1));
                Send(queue, "OnDepthUpdate", DepthArgs(symbol, 0, 1.0));
            }
            mostBytes = std::max(mostBytes, queue.WaitingMarketDataBytes());
            ASSERT_TRUE(Drained(queue));
            mostEntries = std::max(mostEntries, queue.SymbolEntries());
        }
    }
    static_assert(2 * 12000 > TZADEventQueue::kSymbolEntries);
    EXPECT_EQ(queue.UnsubscribedMarketData(), std::uint64_t(symbols));
    EXPECT_LE(mostBytes, TZADEventQueue::kMarketDataBytes);
    EXPECT_LT(handlers.depth, symbols) << "the depth of all " << symbols << " symbols waited at once";
    EXPECT_GT(handlers.depth, 0);
    EXPECT_LE(mostEntries, TZADEventQueue::kSymbolEntries);
}

// The priority lane, and the market-data lane's room for contract specifications, are bounded by
// holding the broker's thread while they are full; the main thread is never held (it would wait for
// itself) and nothing is dropped.
TEST(EventQueue, AFullRoomHoldsTheBrokerThreadButNeverTheMainThread)
{
    const struct {
        const char* what;
        std::function<void(TZADEventQueue&, int)> send;
        std::function<std::string(int)> call;
        std::size_t (TZADEventQueue::*waiting)() const;
    } cases[] = {
        {"priority lane", [](TZADEventQueue& queue, int k) { Send(queue, "OnOrderIDAssigned", Args({Variant(k), Variant(k)})); },
         [](int k) { return "HandleOrderIDAssigned(" + std::to_string(k) + ", " + std::to_string(k) + ")"; },
         &TZADEventQueue::WaitingPriority},
        {"specifications", [](TZADEventQueue& queue, int k) { Send(queue, "OnSpecUpdate", SpecArgs("P" + std::to_string(k), 0.25)); },
         [](int k) { return "HandleSpecUpdate(\"P" + std::to_string(k) + "\", 50, 12, 2025, 1, 0.25, \"X\", \"N\")"; },
         &TZADEventQueue::WaitingSpecifications},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingHandlers handlers;
        TZADEventQueue queue(std::make_shared<TCVZADEvent>(&handlers));
        const int total = static_cast<int>(TZADEventQueue::kLaneQuota) + 50;
        std::atomic<int> sent{0};
        std::thread broker([&] {
            for (int k = 1; k <= total; ++k) {
                c.send(queue, k);
                ++sent;
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(20));
        while ((queue.*c.waiting)() < TZADEventQueue::kLaneQuota && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(sent.load(), static_cast<int>(TZADEventQueue::kLaneQuota)) << "the broker's thread was not held";
        c.send(queue, 0);   // from the main thread: taken over the bound
        EXPECT_EQ((queue.*c.waiting)(), TZADEventQueue::kLaneQuota + 1);
        ASSERT_TRUE(brokertest::PumpWhileMoving([&] { return handlers.Calls().size() == std::size_t(total) + 1; },
                                                [&] { return static_cast<long long>(handlers.Calls().size()); }));
        broker.join();
        const auto calls = handlers.Calls();
        int next = 1;
        for (const auto& call : calls) {
            if (call == c.call(0))
                continue;
            ASSERT_EQ(call, c.call(next));
            ++next;
        }
        EXPECT_EQ(next, total + 1);
    }
}

// One wake message delivers a batch of events, not one.
TEST(EventQueue, OneWakeDeliversManyEvents)
{
    RecordingHandlers handlers;
    TZADEventQueue queue(std::make_shared<TCVZADEvent>(&handlers));
    platform::PumpAll();
    for (int k = 0; k < 20; ++k)
        Send(queue, "OnOrderIDAssigned", Args({Variant(k), Variant(k)}));
    platform::PumpOne();
    platform::PumpOne();   // the first step may go to the loop's other events
    EXPECT_EQ(handlers.Calls().size(), 20u);
}

// A handler that pumps messages (a nested loop inside a host call) lets the next events run inside
// it: each runs once, in order, also those that arrive meanwhile.
TEST(EventQueue, ANestedLoopGoesOnInOrderAndRunsNothingTwice)
{
    auto handlers = std::make_shared<RecordingHandlers>();
    auto queue = std::make_shared<TZADEventQueue>(std::make_shared<TCVZADEvent>(handlers.get()));
    bool nested = false;
    handlers->onCall = [&] {
        if (!nested && handlers->Calls().size() == 3) {
            nested = true;
            brokertest::PumpUntil([&] { return handlers->Calls().size() >= 100; }, Scaled(std::chrono::seconds(10)));
        }
    };
    std::thread plugin([&] {
        for (int k = 1; k <= 300; ++k) {
            DispArgs args = Args({Variant(k), Variant(k)});
            queue->Invoke("OnOrderIDAssigned", args);
            if (k % 50 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ASSERT_TRUE(brokertest::PumpWhileMoving([&] { return handlers->Calls().size() >= 300; },
                                            [&] { return static_cast<long long>(handlers->Calls().size()); }));
    plugin.join();
    brokertest::PumpUntil([] { return false; }, std::chrono::milliseconds(50));
    const auto calls = handlers->Calls();
    ASSERT_EQ(calls.size(), 300u);
    for (int k = 1; k <= 300; ++k)
        ASSERT_EQ(calls[k - 1], "HandleOrderIDAssigned(" + std::to_string(k) + ", " + std::to_string(k) + ")");
    EXPECT_TRUE(nested);
}

// A kind of event that keeps failing is logged once, then counted about once a minute while it
// goes on; after a quiet minute it is logged in full again. Other kinds are told apart.

} // namespace
