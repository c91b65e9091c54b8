#pragma once
// The queue between the broker's threads and the main thread: the late-bound sink the broker
// proxy is given, which copies every call and runs it later through TCVZADEvent.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "broker/CVZADEventUnit.h"
#include "platform/Messages.h"
#include "platform/Variant.h"

// The late-bound sink a broker proxy is given. Callable from any thread: each call is bound at
// once (a malformed event fails in the proxy's own call), queued, and run on the main thread in
// the order of arrival, in batches: one wake message delivers events until none wait or a few
// milliseconds are spent, then wakes again, so controller messages and host calls get their turn.
//
// Two lanes keep the queue bounded at any broker rate, in events and in bytes (each event's size is
// estimated when it is bound). Market data (prices, ticks, trades, depth, contract specifications)
// goes in one; every other event in the priority lane, which is never dropped: a broker thread that
// finds it full waits for room, as a cross-apartment call waits for the apartment. The main thread
// never waits (it would wait for itself), and no broker thread waits while the main thread is
// inside a call to the broker (MarkedBrokerProxy), since the broker may be waiting for that very
// thread to return.
//
// The lanes share the main thread by the time their handlers take: when both have events, the
// one that has used less runs next, and a lane that had nothing to do gains at most kLaneCredit,
// so an order passes a flood of quotes and a quote passes a flood of positions or history.
//
// Market data for symbols nobody subscribed is dropped as it comes (SetSubscribedTest), except
// depth, which the handler passes on for any symbol. While kMergeFrom or more market-data events
// wait, a newer event replaces the waiting event of the same symbol (as the controller matches it,
// without regard to case) and kind where it stands (a waiting contract specification is kept
// instead, since only the first is stored); a depth event replaces the newest of the symbol's last
// kDepthKeys waiting depth events whose levels it all carries, or, when the symbol already has
// kDepthKeys waiting, its oldest. A symbol's kept events run in the order of their latest arrival.
// Every step is a fixed amount of work, whatever waits.
//
// Contract specifications are never dropped: only the first after a subscription is stored, and it
// comes once. They wait in a room of their own in the lane, bounded like the priority lane (a
// broker thread waits for room, with the same exceptions). Prices, ticks, trades and depth are
// bounded hard, by kMarketDataEvents and kMarketDataBytes: with no room left, a waiting event of a
// symbol nobody subscribed goes first, and then the new event is dropped. Merged and dropped events
// are counted (THostFeedTally) and summed up in the log about once a minute while they go on.
class TZADEventQueue : public platform::IDispatchLike, private platform::WindowTarget {
public:
    // The priority lane's bound in events, and the contract specifications' room's: the quota of
    // posted messages a window may have waiting, the bound that events delivered as window messages
    // have always had.
    static constexpr std::size_t kLaneQuota = platform::kPostQuota;
    // The priority lane's bound in bytes: sixteen history events of 4 MB, the largest record the
    // host feed passes on whole, so a download keeps the broker's thread busy, not waiting.
    static constexpr std::size_t kPriorityBytes = std::size_t(64) << 20;
    // Prices, ticks, trades and depth waiting at most: the latest of each of the four kinds for
    // kLaneQuota symbols, so that a host with that many symbols streaming at once loses none of
    // their latest events.
    static constexpr std::size_t kMarketDataEvents = 4 * kLaneQuota;
    // Their bytes: about a hundred times what a full lane of ordinary events takes (10,000 of
    // some 300 bytes), room for a few deep depth events (10,000 levels take some 2 MB) at the
    // height of a flood. A market-data event larger than that is dropped.
    static constexpr std::size_t kMarketDataBytes = std::size_t(32) << 20;
    // The contract specifications' room in bytes; a larger one waits for the room to be empty.
    static constexpr std::size_t kSpecificationBytes = std::size_t(16) << 20;
    // The waiting depth events of one symbol that a new one is compared with, and the most it
    // keeps once merging: a book updated level by level on both sides (ten levels a side, each
    // its own event) merges level with level.
    static constexpr std::size_t kDepthKeys = 32;
    // Market-data events are merged only from this many waiting on, so that a gentle stream is
    // delivered event for event.
    static constexpr std::size_t kMergeFrom = 1000;
    // Symbols the queue keeps an entry for once none of their events waits, so that a steady
    // stream costs no entry per event; the oldest idle entry is reused for a new symbol beyond it.
    // Twice the lane quota: a full lane's symbols and as many more.
    static constexpr std::size_t kSymbolEntries = 2 * kLaneQuota;
    // How long one wake message may deliver events.
    static constexpr std::chrono::microseconds kBatchBudget{4000};
    // The most handler time an idle lane may be ahead by when its events come.
    static constexpr std::chrono::microseconds kLaneCredit{2000};
    // At most one summary line a minute while market data is merged or dropped.
    static constexpr std::uint64_t kSummaryMs = 60000;

    // Create on the main thread.
    explicit TZADEventQueue(std::shared_ptr<TCVZADEvent> target);
    ~TZADEventQueue() override;

    platform::Variant Invoke(std::string_view name, platform::DispArgs& args) override;
    // Whether the controller would take a price, tick, trade or contract specification of the
    // symbol (it is subscribed). Called on the broker's threads; set before the broker gets the
    // queue. Without it every symbol counts as subscribed.
    void SetSubscribedTest(std::function<bool(const std::string&)> test) { subscribed_ = std::move(test); }
    // The main thread is inside a call to the broker (nested calls count).
    void EnterBrokerCall();
    void LeaveBrokerCall();

    // Events waiting in both lanes; prices, ticks, trades and depth waiting, and their estimated
    // bytes; contract specifications waiting; events in the priority lane.
    std::size_t Waiting() const;
    std::size_t WaitingMarketData() const;
    std::size_t WaitingMarketDataBytes() const;
    std::size_t WaitingSpecifications() const;
    std::size_t WaitingPriority() const;
    // Symbols the queue holds an entry for (waiting events or idle).
    std::size_t SymbolEntries() const;
    // Market-data events replaced by a later one, dropped, and dropped as unsubscribed, since the
    // start.
    std::uint64_t MergedMarketData() const { return merged_.load(); }
    std::uint64_t DroppedMarketData() const { return dropped_.load(); }
    std::uint64_t UnsubscribedMarketData() const { return unsubscribed_.load(); }

    // Test seams: the millisecond clock of the summary lines, and the microsecond clock that
    // measures batches and the lanes' handler time (nullptr: the platform's clocks).
    void SetClock(std::function<std::uint64_t()> clock);
    void SetMicroClock(std::function<std::int64_t()> clock) { microClock_ = std::move(clock); }

    // The size a bound call with these arguments is estimated to hold.
    static std::size_t EstimateBytes(const platform::DispArgs& args);

private:
    static constexpr std::size_t kKinds = 5;
    // Idle entries are kept only for symbols of up to this many bytes, so that idle entries stay
    // bounded in bytes too.
    static constexpr std::size_t kKeptKeyBytes = 64;
    struct Symbol;
    struct MarketEvent;
    // The depth levels an event carries: the bounds of its price arrays (upper below lower: none).
    struct Levels {
        std::int64_t askLow = 0, askHigh = -1, bidLow = 0, bidHigh = -1;
        bool known = false;   // false: not readable as depth, never merged
        bool Covers(const Levels& other) const;
    };
    // A place in one of the chains an event is in; events are linked in place, so no step
    // allocates or searches.
    struct Link {
        MarketEvent* prev = nullptr;
        MarketEvent* next = nullptr;
    };
    struct MarketEvent {
        std::int32_t dispId = 0;
        TCVZADEvent::BoundCall call;
        std::size_t bytes = 0;
        std::uint8_t kind = 0;
        bool subscribed = true;
        Symbol* symbol = nullptr;
        Levels levels;           // depth only
        Link inLine;             // the lane (or the spare nodes), by the place it took
        Link inSymbol;           // its symbol's events, by latest arrival
        Link inDepth;            // its symbol's depth events, by latest arrival
        Link inUnsubscribed;     // waiting events of symbols nobody subscribed, oldest first
    };
    template <Link MarketEvent::*L>
    struct Chain {
        MarketEvent* first = nullptr;
        MarketEvent* last = nullptr;
        std::size_t size = 0;
        void PushBack(MarketEvent* e);
        void Remove(MarketEvent* e);
        void MoveToBack(MarketEvent* e)
        {
            if (last != e) {
                Remove(e);
                PushBack(e);
            }
        }
    };
    // A symbol's waiting market-data events, and the last of each kind (depth has its own chain).
    // Entries that went idle (none waiting) are listed, oldest first.
    struct Symbol {
        const std::string* key = nullptr;
        Chain<&MarketEvent::inSymbol> order;
        Chain<&MarketEvent::inDepth> depth;
        std::array<MarketEvent*, kKinds> last{};
        Symbol* idleNext = nullptr;
        bool idle = false;
        bool listed = false;
    };
    struct Arrival {
        std::int32_t dispId;
        std::uint8_t kind;
        std::string key;
        bool subscribed;
        std::size_t bytes;
        Levels levels;
        TCVZADEvent::BoundCall call;
    };
    struct Queued {
        std::int32_t dispId;
        TCVZADEvent::BoundCall call;
        std::size_t bytes = 0;
    };
    // What an arrival found: taken (added, merged or dropped), or a contract specification that has
    // to wait for room.
    enum class Added { Done, Wait };

    void WndProc(platform::Message& message) override;
    void Wake();
    // Releases the lock, then posts a wake message unless one is already pending.
    void UnlockAndWake(std::unique_lock<std::mutex>& lock);
    // Takes the next event to run (lock held); false when none waits.
    bool TakeNext(Queued& out, bool& marketData);
    Queued TakeMarketData();
    // Adds a market-data event (lock held). A call it displaces or drops is left in `a`, and those
    // of the events it drops to make room go to `freed`: both are freed unlocked. A contract
    // specification may wait for room only when mayWait.
    Added AddMarketData(Arrival& a, bool mayWait, std::vector<TCVZADEvent::BoundCall>& freed);
    // The waiting event a new one of the symbol would replace, or nullptr.
    MarketEvent* MergeTarget(Symbol& symbol, const Arrival& a) const;
    // Whether the bounds take `bytes` more (a new slot when `slot`); they never take contract
    // specifications.
    bool Fits(std::size_t bytes, bool slot) const;
    // Drops waiting events of symbols nobody subscribed, oldest first (never `keep`), until `bytes`
    // more fit.
    void MakeRoom(std::size_t bytes, bool slot, const MarketEvent* keep, std::vector<TCVZADEvent::BoundCall>& freed);
    void Replace(MarketEvent& e, Arrival& a);
    // Takes the event out of the lane and its chains; its node goes back to the spare ones.
    void Remove(MarketEvent& e);
    void Count(MarketEvent& e, bool in);
    Symbol& SymbolFor(std::string key);
    void MakeIdle(Symbol& symbol);
    // Takes the oldest idle entry out of the list, or nullptr.
    Symbol* OldestIdle();
    bool MayWait() const;
    void CountDropped();
    void ReportMarketData();
    std::uint64_t Now() const;
    std::int64_t MicroNow() const;

    std::shared_ptr<TCVZADEvent> target_;
    platform::HWND window_;
    std::thread::id mainThread_;
    std::function<bool(const std::string&)> subscribed_;
    mutable std::mutex lock_;
    // The priority lane or the contract specifications' room has room, the main thread calls the
    // broker, or the queue closes.
    std::condition_variable room_;
    std::deque<Queued> priority_;
    std::size_t priorityBytes_ = 0;
    Chain<&MarketEvent::inLine> line_;
    Chain<&MarketEvent::inLine> spare_;   // nodes of delivered events, for the next ones
    Chain<&MarketEvent::inUnsubscribed> unsubscribedLine_;
    std::size_t marketEvents_ = 0, marketBytes_ = 0;   // prices, ticks, trades and depth
    std::size_t specEvents_ = 0, specBytes_ = 0;
    std::unordered_map<std::string, Symbol> symbols_;
    Symbol* idleFirst_ = nullptr;
    Symbol* idleLast_ = nullptr;
    bool wakePending_ = false;
    bool closing_ = false;
    int brokerCalls_ = 0;            // main thread's calls into the broker under way
    std::atomic<std::uint64_t> merged_{0}, dropped_{0}, unsubscribed_{0};

    // Main thread: the handler time each lane has used, and the clocks.
    std::int64_t priorityUsed_ = 0, marketUsed_ = 0;
    std::function<std::int64_t()> microClock_;

    // The market-data summary (main thread).
    std::function<std::uint64_t()> clock_;
    std::uint64_t reportedMerged_ = 0, reportedDropped_ = 0;
    std::uint64_t summaryAt_ = 0;
    bool congestionReported_ = false;
};

// The broker proxy as the controller calls it: each call is marked on the queue (EnterBrokerCall),
// so that no broker thread waits for room while the main thread waits for the broker.
platform::DispatchPtr MarkedBrokerProxy(platform::DispatchPtr proxy, std::shared_ptr<TZADEventQueue> queue);
