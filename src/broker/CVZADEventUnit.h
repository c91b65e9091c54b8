#pragma once
// The broker event sink. The proxy reports everything through the thirteen members of
// ICVZADEvent; each member turns its texts into the program's text and hands the event to one
// controller handler. Events never run inside the proxy call that caused them: the sink the
// proxy holds (TZADEventQueue, ZADEventQueue.h) copies every call and delivers it on the main
// thread.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Messages.h"
#include "platform/Variant.h"
#include "support/LogThenCountUnit.h"

// An event argument as the sink takes it as text; none for Null, arrays and objects.
std::optional<std::string> EventArgumentText(const platform::Variant& value);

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

    std::uint64_t Now() const;
    void FlushFailureCounts(std::uint64_t now);

    IZADEventHandlers& handlers_;
    std::string errorDescription_;
    std::function<std::uint64_t()> clock_;
    std::array<TLogThenCount, 14> failures_;   // by DISPID (1 .. 13)
};
