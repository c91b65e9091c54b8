// Broker events reach the controller's handlers through this forwarder. Without a controller
// (before it is made or after it is gone) an event has nowhere to go and is let go.
#include "broker/CVZADEventUnit.h"
#include "core/CVOrderServerFormUnit.h"

namespace {

using platform::Variant;

// Implements the broker event-handler interface by passing each event, argument for argument and
// unchanged, to the method of the same name on the global controller form CVOrderServerForm. No
// handler keeps state. Each one reads the global pointer at the moment the event arrives, so an
// event that comes before the form is set, or after it is cleared, is ignored rather than queued.
// Every caller shares one instance, which ControllerEventHandlers creates on first use.
class ControllerForwarder final : public IZADEventHandlers {
public:
    // Each handler reads CVOrderServerForm once into a local, so the null test and the call see
    // the same pointer value. A null pointer makes the event a no-op, and no error is reported.
    void HandleStatusUpdate(std::int32_t StatusCode) override
    {
        if (auto* f = CVOrderServerForm)
            f->HandleStatusUpdate(StatusCode);
    }
    // A price snapshot carries fourteen values. Their order must match the form's
    // HandlePriceUpdate parameters, because swapping two neighbouring doubles or ints would still
    // compile.
    void HandlePriceUpdate(const std::string& Symbol, double AskPrice, std::int32_t AskSize, double BidPrice,
                           std::int32_t BidSize, double LastDateTime, double LastPrice, std::int32_t LastSize,
                           double OpenPrice, double HighPrice, double LowPrice, std::int32_t TotalVol, std::int32_t OpenInt,
                           double Settlement) override
    {
        if (auto* f = CVOrderServerForm)
            f->HandlePriceUpdate(Symbol, AskPrice, AskSize, BidPrice, BidSize, LastDateTime, LastPrice, LastSize, OpenPrice,
                                 HighPrice, LowPrice, TotalVol, OpenInt, Settlement);
    }
    void HandleError(const std::string& Text) override
    {
        if (auto* f = CVOrderServerForm)
            f->HandleError(Text);
    }
    void HandleSpecUpdate(const std::string& Symbol, double ContractSize, std::int32_t ExpMonth, std::int32_t ExpYear,
                          std::int32_t PriceMultiplier, double TickSize, const std::string& Exchange,
                          const std::string& Name) override
    {
        if (auto* f = CVOrderServerForm)
            f->HandleSpecUpdate(Symbol, ContractSize, ExpMonth, ExpYear, PriceMultiplier, TickSize, Exchange, Name);
    }
    void HandleTickUpdate(const std::string& Symbol, double AskPrice, std::int32_t AskSize, double BidPrice,
                          std::int32_t BidSize, double LastDateTime, double LastPrice, std::int32_t LastSize,
                          std::int32_t TotalVol) override
    {
        if (auto* f = CVOrderServerForm)
            f->HandleTickUpdate(Symbol, AskPrice, AskSize, BidPrice, BidSize, LastDateTime, LastPrice, LastSize, TotalVol);
    }
    // The depth arrays are handed on with no check here of their shape, or of whether the ask and
    // bid bounds agree.
    void HandleDepthUpdate(const std::string& Symbol, const Variant& AskPrices, const Variant& AskSizes,
                           const Variant& BidPrices, const Variant& BidSizes) override
    {
        if (auto* f = CVOrderServerForm)
            f->HandleDepthUpdate(Symbol, AskPrices, AskSizes, BidPrices, BidSizes);
    }
    // NumRec travels beside the history arrays, but this forwarder never compares it with their
    // lengths, so any mismatch is left to the form.
    void HandleDailyDataUpdate(const std::string& Symbol, const Variant& Dates, const Variant& OpenPrices,
                               const Variant& HighPrices, const Variant& LowPrices, const Variant& ClosePrices,
                               const Variant& Volumes, const Variant& OpenInts, std::int32_t NumRec) override
    {
        if (auto* f = CVOrderServerForm)
            f->HandleDailyDataUpdate(Symbol, Dates, OpenPrices, HighPrices, LowPrices, ClosePrices, Volumes, OpenInts, NumRec);
    }
    void HandleMinuteDataUpdate(const std::string& Symbol, const Variant& Dates, const Variant& OpenPrices,
                                const Variant& HighPrices, const Variant& LowPrices, const Variant& ClosePrices,
                                const Variant& Volumes, std::int32_t NumRec) override
    {
        if (auto* f = CVOrderServerForm)
            f->HandleMinuteDataUpdate(Symbol, Dates, OpenPrices, HighPrices, LowPrices, ClosePrices, Volumes, NumRec);
    }
    void HandleTickDataUpdate(const std::string& Symbol, const Variant& Dates, const Variant& Prices,
                              const Variant& Volumes, const Variant& Types, std::int32_t NumRec) override
    {
        if (auto* f = CVOrderServerForm)
            f->HandleTickDataUpdate(Symbol, Dates, Prices, Volumes, Types, NumRec);
    }
    void HandleOrderStatusUpdate(std::int32_t OrderID, const std::string& Account, const std::string& AOrderSymbol,
                                 std::int32_t AOrderType, std::int32_t AOrderMod, std::int32_t AOrderSize,
                                 double AOrderPrice, std::int32_t AOrderTIF, std::int32_t Status, std::int32_t FilledSize,
                                 double AvgFilledPrice) override
    {
        if (auto* f = CVOrderServerForm)
            f->HandleOrderStatusUpdate(OrderID, Account, AOrderSymbol, AOrderType, AOrderMod, AOrderSize, AOrderPrice,
                                       AOrderTIF, Status, FilledSize, AvgFilledPrice);
    }
    // Old and new IDs go out in that order, and swapping them would still compile because both are
    // int32.
    void HandleOrderIDAssigned(std::int32_t OldOrderID, std::int32_t NewOrderID) override
    {
        if (auto* f = CVOrderServerForm)
            f->HandleOrderIDAssigned(OldOrderID, NewOrderID);
    }
    void HandlePositionStatusUpdate(const std::string& Account, const std::string& Symbol, double PosCost,
                                    std::int32_t PosSize) override
    {
        if (auto* f = CVOrderServerForm)
            f->HandlePositionStatusUpdate(Account, Symbol, PosCost, PosSize);
    }
    void HandleStreamUpdate(const std::string& Symbol, double ADateTime, double APrice, std::int32_t ASize,
                            std::int32_t AType) override
    {
        if (auto* f = CVOrderServerForm)
            f->HandleStreamUpdate(Symbol, ADateTime, APrice, ASize, AType);
    }
};

} // namespace

// Returns the single shared forwarder. The language initialises the function-local static once, on
// the first call, even if several threads call at the same time. The object is never deleted, so
// the reference stays valid to the end of the program, including during static destruction.
IZADEventHandlers& ControllerEventHandlers()
{
    static auto* handlers = new ControllerForwarder;
    return *handlers;
}
