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
// Two lanes keep the queue bounded at any broker rate. Market data (prices, ticks, trades, depth,
// specifications) goes in one; every other event in the priority lane, which is delivered first
// and never dropped: a broker thread that finds it full waits for room, as a cross-apartment call
// waits for the apartment (the main thread itself never waits: it would wait for itself). While
// kMergeFrom or more market-data events wait, a new one replaces the waiting event of the same
// symbol and kind where it stands (a waiting specification is kept instead, since only the first
// is stored), and a symbol's kept events run in the order of their latest arrival; an event that
// finds the lane full with nothing to replace is dropped. Both are counted (THostFeedTally) and
// summed up in the log about once a minute while they go on.
class TZADEventQueue : public platform::IDispatchLike, private platform::WindowTarget {
public:
    // Each lane's bound: the quota of posted messages a window may have waiting, the bound that
    // events delivered as window messages have always had.
    static constexpr std::size_t kLaneQuota = platform::kPostQuota;
    // Market-data events are merged only from this many waiting on, so that a gentle stream is
    // delivered event for event.
    static constexpr std::size_t kMergeFrom = 1000;
    // How long one wake message may deliver events.
    static constexpr std::chrono::microseconds kBatchBudget{4000};
    // At most one summary line a minute while market data is merged or dropped.
    static constexpr std::uint64_t kSummaryMs = 60000;

    // Create on the main thread.
    explicit TZADEventQueue(std::shared_ptr<TCVZADEvent> target);
    ~TZADEventQueue() override;

    platform::Variant Invoke(std::string_view name, platform::DispArgs& args) override;
    // Events waiting in both lanes, and in each.
    std::size_t Waiting() const;
    std::size_t WaitingMarketData() const;
    std::size_t WaitingPriority() const;
    // Market-data events replaced by a later one, and dropped, since the start.
    std::uint64_t MergedMarketData() const { return merged_.load(); }
    std::uint64_t DroppedMarketData() const { return dropped_.load(); }

    // Test seam: the millisecond clock of the summary lines (nullptr: platform::GetTickCount64).
    void SetClock(std::function<std::uint64_t()> clock);

private:
    static constexpr std::size_t kKinds = 5;
    struct Symbol;
    struct MarketEvent {
        std::int32_t dispId;
        TCVZADEvent::BoundCall call;
        std::uint64_t seq;   // arrival number of the event it holds now
        std::uint8_t kind;
        bool raised;         // a merge made it later than events of its symbol behind it
        Symbol* symbol;      // nullptr: no text symbol, never merged
    };
    using Line = std::list<MarketEvent>;
    // A symbol's waiting market-data events, in line order, and the last of each kind.
    struct Symbol {
        std::string key;
        std::deque<Line::iterator> waiting;
        std::array<Line::iterator, kKinds> last{};
        std::array<bool, kKinds> hasLast{};
        std::size_t raised = 0;   // waiting events that are raised
    };
    struct Queued {
        std::int32_t dispId;
        TCVZADEvent::BoundCall call;
    };

    void WndProc(platform::Message& message) override;
    void Wake();
    // Releases the lock, then posts a wake message unless one is already pending.
    void UnlockAndWake(std::unique_lock<std::mutex>& lock);
    // Takes the next event to run (lock held); false when none waits.
    bool TakeNext(Queued& out);
    // Adds a market-data event (lock held); answers the call it displaced, to be freed unlocked.
    TCVZADEvent::BoundCall AddMarketData(std::int32_t dispId, std::uint8_t kind, std::string key,
                                         TCVZADEvent::BoundCall call);
    void ForgetFromSymbol(Line::iterator it);
    void ReportMarketData();
    std::uint64_t Now() const;

    std::shared_ptr<TCVZADEvent> target_;
    platform::HWND window_;
    std::thread::id mainThread_;
    mutable std::mutex lock_;
    std::condition_variable room_;   // the priority lane has room again, or the queue closes
    std::deque<Queued> priority_;
    Line line_;
    std::unordered_map<std::string, Symbol> symbols_;
    std::uint64_t seq_ = 0;
    bool wakePending_ = false;
    bool closing_ = false;
    std::atomic<std::uint64_t> merged_{0}, dropped_{0};

    // The market-data summary (main thread).
    std::function<std::uint64_t()> clock_;
    std::uint64_t reportedMerged_ = 0, reportedDropped_ = 0;
    std::uint64_t summaryAt_ = 0;
    bool congestionReported_ = false;
};
