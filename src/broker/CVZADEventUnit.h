#pragma once
// The broker event sink. The proxy reports everything through the thirteen members of
// ICVZADEvent; each member turns its texts into the program's text and hands the event to one
// controller handler. Events never run inside the proxy call that caused them: the sink the
// proxy holds (TZADEventQueue) copies every call and delivers it on the main thread.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Messages.h"
#include "platform/Variant.h"

// The controller operations the events lead to. ControllerEventHandlers() forwards to the
// controller; tests put their own in its place.
class IZADEventHandlers {
public:
    virtual ~IZADEventHandlers() = default;
    virtual void HandleStatusUpdate(std::int32_t StatusCode) = 0;
    virtual void HandlePriceUpdate(const std::string& Symbol, double AskPrice, std::int32_t AskSize, double BidPrice,
                                   std::int32_t BidSize, double LastDateTime, double LastPrice, std::int32_t LastSize,
                                   double OpenPrice, double HighPrice, double LowPrice, std::int32_t TotalVol,
                                   std::int32_t OpenInt, double Settlement) = 0;
    virtual void HandleError(const std::string& Text) = 0;
    virtual void HandleSpecUpdate(const std::string& Symbol, double ContractSize, std::int32_t ExpMonth,
                                  std::int32_t ExpYear, std::int32_t PriceMultiplier, double TickSize,
                                  const std::string& Exchange, const std::string& Name) = 0;
    virtual void HandleTickUpdate(const std::string& Symbol, double AskPrice, std::int32_t AskSize, double BidPrice,
                                  std::int32_t BidSize, double LastDateTime, double LastPrice, std::int32_t LastSize,
                                  std::int32_t TotalVol) = 0;
    virtual void HandleDepthUpdate(const std::string& Symbol, const platform::Variant& AskPrices,
                                   const platform::Variant& AskSizes, const platform::Variant& BidPrices,
                                   const platform::Variant& BidSizes) = 0;
    virtual void HandleDailyDataUpdate(const std::string& Symbol, const platform::Variant& Dates,
                                       const platform::Variant& OpenPrices, const platform::Variant& HighPrices,
                                       const platform::Variant& LowPrices, const platform::Variant& ClosePrices,
                                       const platform::Variant& Volumes, const platform::Variant& OpenInts,
                                       std::int32_t NumRec) = 0;
    virtual void HandleMinuteDataUpdate(const std::string& Symbol, const platform::Variant& Dates,
                                        const platform::Variant& OpenPrices, const platform::Variant& HighPrices,
                                        const platform::Variant& LowPrices, const platform::Variant& ClosePrices,
                                        const platform::Variant& Volumes, std::int32_t NumRec) = 0;
    virtual void HandleTickDataUpdate(const std::string& Symbol, const platform::Variant& Dates,
                                      const platform::Variant& Prices, const platform::Variant& Volumes,
                                      const platform::Variant& Types, std::int32_t NumRec) = 0;
    virtual void HandleOrderStatusUpdate(std::int32_t OrderID, const std::string& Account, const std::string& AOrderSymbol,
                                         std::int32_t AOrderType, std::int32_t AOrderMod, std::int32_t AOrderSize,
                                         double AOrderPrice, std::int32_t AOrderTIF, std::int32_t Status,
                                         std::int32_t FilledSize, double AvgFilledPrice) = 0;
    virtual void HandleOrderIDAssigned(std::int32_t OldOrderID, std::int32_t NewOrderID) = 0;
    virtual void HandlePositionStatusUpdate(const std::string& Account, const std::string& Symbol, double PosCost,
                                            std::int32_t PosSize) = 0;
    virtual void HandleStreamUpdate(const std::string& Symbol, double ADateTime, double APrice, std::int32_t ASize,
                                    std::int32_t AType) = 0;
};

IZADEventHandlers& ControllerEventHandlers();

// ICVZADEvent. The virtual functions are declared in the interface's slot order, which is not
// its DISPID order (OnDepthUpdate, DISPID 2, is the sixth slot).
class TCVZADEvent {
public:
    using HRESULT = platform::HRESULT;
    using Variant = platform::Variant;

    // nullptr: the controller's handlers.
    explicit TCVZADEvent(IZADEventHandlers* handlers = nullptr);
    virtual ~TCVZADEvent() = default;

    virtual HRESULT OnStatusUpdate(std::int32_t StatusCode);
    virtual HRESULT OnPriceUpdate(const std::string& Symbol, double AskPrice, std::int32_t AskSize, double BidPrice,
                                  std::int32_t BidSize, double LastDateTime, double LastPrice, std::int32_t LastSize,
                                  double OpenPrice, double HighPrice, double LowPrice, std::int32_t TotalVol,
                                  std::int32_t OpenInt, double Settlement);
    virtual HRESULT OnError(std::int32_t Code, const std::string& ErrorMessage);
    virtual HRESULT OnSpecUpdate(const std::string& Symbol, double ContractSize, std::int32_t ExpMonth,
                                 std::int32_t ExpYear, std::int32_t PriceMultiplier, double TickSize,
                                 const std::string& Exchange, const std::string& Name);
    virtual HRESULT OnTickUpdate(const std::string& Symbol, double AskPrice, std::int32_t AskSize, double BidPrice,
                                 std::int32_t BidSize, double LastDateTime, double LastPrice, std::int32_t LastSize,
                                 std::int32_t TotalVol);
    virtual HRESULT OnDepthUpdate(const std::string& Symbol, const Variant& AskPrices, const Variant& AskSizes,
                                  const Variant& BidPrices, const Variant& BidSizes);
    virtual HRESULT OnDailyDataUpdate(const std::string& Symbol, const Variant& Dates, const Variant& OpenPrices,
                                      const Variant& HighPrices, const Variant& LowPrices, const Variant& ClosePrices,
                                      const Variant& Volumes, const Variant& OpenInts, std::int32_t NumRec);
    virtual HRESULT OnMinuteDataUpdate(const std::string& Symbol, const Variant& Dates, const Variant& OpenPrices,
                                       const Variant& HighPrices, const Variant& LowPrices, const Variant& ClosePrices,
                                       const Variant& Volumes, std::int32_t NumRec);
    virtual HRESULT OnTickDataUpdate(const std::string& Symbol, const Variant& Dates, const Variant& Prices,
                                     const Variant& Volumes, const Variant& Types, std::int32_t NumRec);
    virtual HRESULT OnOrderStatusUpdate(std::int32_t OrderID, const std::string& Account, const std::string& AOrderSymbol,
                                        std::int32_t AOrderType, std::int32_t AOrderMod, std::int32_t AOrderSize,
                                        double AOrderPrice, std::int32_t AOrderTIF, std::int32_t Status,
                                        std::int32_t FilledSize, double AvgFilledPrice);
    virtual HRESULT OnOrderIDAssigned(std::int32_t OldOrderID, std::int32_t NewOrderID);
    virtual HRESULT OnPositionStatusUpdate(const Variant& Account, const std::string& Symbol, double PosCost,
                                           std::int32_t PosSize);
    virtual HRESULT OnStreamUpdate(const Variant& Symbol, double ADateTime, double APrice, std::int32_t ASize,
                                   std::int32_t AType);

    // The message of the last failure result (the error object's description).
    const std::string& ErrorDescription() const { return errorDescription_; }
    // A queued event's failure result has no caller left to reach: it goes to the log through
    // HandleError instead. A kind of event that keeps failing would fill the log, so each kind is
    // logged once and then counted: about once a minute while it goes on, a line says how many
    // more failed (written by a later failure or by FlushFailureCounts).
    void ReportQueuedFailure(std::int32_t DispId, HRESULT Result);
    // Writes the counts whose minute has passed; a kind that did not fail again in that minute is
    // logged in full the next time. The event queue calls it after each batch (main thread).
    void FlushFailureCounts();
    // One line for the log, through HandleError.
    void LogLine(const std::string& text);
    static constexpr std::uint64_t kFailureSummaryMs = 60000;
    // Test seam: the millisecond clock of the failure counts (nullptr: platform::GetTickCount64).
    void SetClock(std::function<std::uint64_t()> clock) { clock_ = std::move(clock); }
    static const char* MemberName(std::int32_t DispId);

    // Late binding. A bound call holds the member and its arguments, coerced to the declared
    // types; binding raises OleError for an unknown name or DISPID, a wrong argument count or an
    // argument that cannot take its type.
    using BoundCall = std::function<HRESULT(TCVZADEvent&)>;
    static BoundCall Bind(std::string_view name, const platform::DispArgs& args);
    static BoundCall BindDispId(std::int32_t dispId, const platform::DispArgs& args);
    static std::int32_t DispIdOf(std::string_view name); // -1 when unknown

private:
    template <class Body>
    HRESULT Frame(Body&& body);

    struct FailureCount {
        bool active = false;      // logged in full; later failures are counted
        std::uint64_t since = 0;  // when the full line or the last count was written
        std::uint64_t more = 0;   // failures since then
        std::string last;         // the latest one's code and message
    };
    std::uint64_t Now() const;
    void FlushFailureCounts(std::uint64_t now);

    IZADEventHandlers& handlers_;
    std::string errorDescription_;
    std::function<std::uint64_t()> clock_;
    std::array<FailureCount, 14> failures_{};   // by DISPID (1 .. 13)
};

// The late-bound sink a broker proxy is given. Callable from any thread: each call is bound at
// once (a malformed event fails in the proxy's own call), queued, and run on the main thread in
// the order of arrival, in batches: one wake message delivers events until none wait or a few
// milliseconds are spent, then wakes again, so controller messages and host calls get their turn.
//
// Two lanes keep the queue bounded at any broker rate, in events and in bytes (each event's size
// is estimated when it is bound). Market data (prices, ticks, trades, depth, specifications) goes
// in one; every other event in the priority lane, which is never dropped: a broker thread that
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
// wait, a newer event replaces the waiting event of the same symbol (as the controller matches
// it, without regard to case) and kind where it stands (a waiting specification is kept instead,
// since only the first is stored); a depth event replaces only a waiting one whose levels it all
// carries. A symbol's kept events run in the order of their latest arrival. So what waits is
// bounded by the (symbol, kind, depth levels) keys, not by the rate, and the latest event of each
// key always reaches its handler: with the lane full, a subscribed symbol's event of ordinary size
// that replaces nothing is taken over the bound. Only what that leaves (an unsubscribed symbol's
// depth, an oversized event) is dropped. Merged and dropped events are counted (THostFeedTally)
// and summed up in the log about once a minute while they go on.
class TZADEventQueue : public platform::IDispatchLike, private platform::WindowTarget {
public:
    // Each lane's bound in events: the quota of posted messages a window may have waiting, the
    // bound that events delivered as window messages have always had.
    static constexpr std::size_t kLaneQuota = platform::kPostQuota;
    // The priority lane's bound in bytes: sixteen history events of 4 MB, the largest record the
    // host feed passes on whole, so a download keeps the broker's thread busy, not waiting.
    static constexpr std::size_t kPriorityBytes = std::size_t(64) << 20;
    // The market-data lane's: about a hundred times what a full lane of ordinary events takes
    // (10,000 of some 300 bytes), room for a few deep depth events (10,000 levels take some 2 MB)
    // at the height of a flood. A market-data event larger than that is dropped.
    static constexpr std::size_t kMarketDataBytes = std::size_t(32) << 20;
    // Beyond either bound the lane takes a subscribed symbol's event that replaces nothing only up
    // to this size: what can go over is one ordinary event per key.
    static constexpr std::size_t kOverBoundEventBytes = std::size_t(64) << 10;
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
    // Whether the controller would take a price, tick, trade or specification of the symbol (it is
    // subscribed). Called on the broker's threads; set before the broker gets the queue. Without
    // it every symbol counts as subscribed.
    void SetSubscribedTest(std::function<bool(const std::string&)> test) { subscribed_ = std::move(test); }
    // The main thread is inside a call to the broker (nested calls count).
    void EnterBrokerCall();
    void LeaveBrokerCall();

    // Events waiting in both lanes, and in each; the market-data lane's estimated bytes.
    std::size_t Waiting() const;
    std::size_t WaitingMarketData() const;
    std::size_t WaitingPriority() const;
    std::size_t WaitingMarketDataBytes() const;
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
    // The depth levels an event carries: the bounds of its price arrays (upper below lower: none).
    struct Levels {
        std::int64_t askLow = 0, askHigh = -1, bidLow = 0, bidHigh = -1;
        bool known = false;   // false: not readable as depth, never merged
        bool Covers(const Levels& other) const;
    };
    struct MarketEvent {
        std::int32_t dispId;
        TCVZADEvent::BoundCall call;
        std::uint64_t seq;   // arrival number of the event it holds now
        std::size_t bytes;
        std::uint8_t kind;
        bool raised;         // a merge made it later than events of its symbol behind it
        Symbol* symbol;      // nullptr: no text symbol, never merged
        Levels levels;       // depth only
    };
    using Line = std::list<MarketEvent>;
    // A symbol's waiting market-data events, in line order, and the last of each kind (depth is
    // looked up by its levels). Entries that went idle (none waiting) are listed, oldest first.
    struct Symbol {
        const std::string* key = nullptr;
        std::vector<Line::iterator> waiting;
        std::array<Line::iterator, kKinds> last{};
        std::array<bool, kKinds> hasLast{};
        std::size_t raised = 0;   // waiting events that are raised
        Symbol* idleNext = nullptr;
        bool idle = false;
        bool listed = false;
    };
    struct Arrival {
        std::int32_t dispId;
        std::uint8_t kind;
        std::string key;      // empty: no text symbol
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

    void WndProc(platform::Message& message) override;
    void Wake();
    // Releases the lock, then posts a wake message unless one is already pending.
    void UnlockAndWake(std::unique_lock<std::mutex>& lock);
    // Takes the next event to run (lock held); false when none waits.
    bool TakeNext(Queued& out, bool& marketData);
    Queued TakeMarketData();
    // Adds a market-data event (lock held); answers the call it displaced, to be freed unlocked.
    TCVZADEvent::BoundCall AddMarketData(Arrival& a);
    // The waiting event a new one of the symbol would replace, or the line's end.
    Line::iterator MergeTarget(Symbol& symbol, const Arrival& a);
    Symbol& SymbolFor(std::string key);
    void MakeIdle(Symbol& symbol);
    // Takes the oldest idle entry out of the list, or nullptr.
    Symbol* OldestIdle();
    void ForgetFromSymbol(Line::iterator it);
    void CountDropped();
    void ReportMarketData();
    std::uint64_t Now() const;
    std::int64_t MicroNow() const;

    std::shared_ptr<TCVZADEvent> target_;
    platform::HWND window_;
    std::thread::id mainThread_;
    std::function<bool(const std::string&)> subscribed_;
    mutable std::mutex lock_;
    std::condition_variable room_;   // the priority lane has room, the main thread calls the broker, or the queue closes
    std::deque<Queued> priority_;
    std::size_t priorityBytes_ = 0;
    Line line_;
    Line spare_;                     // nodes of delivered events, for the next ones
    std::size_t marketBytes_ = 0;
    std::unordered_map<std::string, Symbol> symbols_;
    Symbol* idleFirst_ = nullptr;
    Symbol* idleLast_ = nullptr;
    std::uint64_t seq_ = 0;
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
