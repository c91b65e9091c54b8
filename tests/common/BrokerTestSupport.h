#pragma once
// Helpers for the broker-link tests: the test "ZAD API" folder, the simulator's control entry,
// recorders for broker events, and a bounded wait that keeps messages flowing.
#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "broker/CVZADEventUnit.h"
#include "platform/Variant.h"

namespace brokertest {

// Arguments of a broker event, each passed by value.
inline platform::DispArgs Args(std::initializer_list<platform::Variant> values)
{
    platform::DispArgs args;
    for (const auto& v : values)
        args.push_back({v, true});
    return args;
}

// The calls that do not start with prefix (Without), or only those that do (Only), in order.
inline std::vector<std::string> Filtered(const std::vector<std::string>& calls, const std::string& prefix, bool keep)
{
    std::vector<std::string> out;
    for (const auto& c : calls)
        if ((c.rfind(prefix, 0) == 0) == keep)
            out.push_back(c);
    return out;
}

inline std::vector<std::string> Without(const std::vector<std::string>& calls, const std::string& prefix)
{
    return Filtered(calls, prefix, false);
}

inline std::vector<std::string> Only(const std::vector<std::string>& calls, const std::string& prefix)
{
    return Filtered(calls, prefix, true);
}

// "<test program folder>/ZAD API": the simulator only.
std::string ZadApiFolder();
// A second program folder whose "ZAD API" holds broken plugins and the simulator at two depths.
std::string BrokerProgramFolder();
std::string SimulatorLibrary();
// Sends one command to the simulated broker library (loading it when needed) and returns its answer.
std::string SimControl(const std::string& command);
// Resets the simulator to a quiet, deterministic script: no price walk, short delays.
void ResetSimulator();
// The simulator's call log, one "Method(args)" per entry.
std::vector<std::string> SimCalls();

// Pumps messages until done() or the deadline; returns done().
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Pumps messages until done(), giving up only once progress() (a count, a queue's depth) has not
// changed for `still` (common/TestWaits.h, WaitWhileMoving); returns done().
bool PumpWhileMoving(const std::function<bool()>& done, const std::function<long long()>& progress,
                     std::chrono::milliseconds still = std::chrono::seconds(20));

// Text of a value as the recorders write it: 42, 1.5, "text", Null, Empty, [1,2].
std::string Show(const platform::Variant& v);

// Records every handler call as "HandleX(arg, arg, ...)".
class RecordingHandlers : public IZADEventHandlers {
public:
    std::vector<std::string> Calls() const;
    void Clear();
    bool Has(const std::string& prefix) const;

    void HandleStatusUpdate(std::int32_t StatusCode) override;
    void HandlePriceUpdate(const std::string& Symbol, double AskPrice, std::int32_t AskSize, double BidPrice,
                           std::int32_t BidSize, double LastDateTime, double LastPrice, std::int32_t LastSize,
                           double OpenPrice, double HighPrice, double LowPrice, std::int32_t TotalVol,
                           std::int32_t OpenInt, double Settlement) override;
    void HandleError(const std::string& Text) override;
    void HandleSpecUpdate(const std::string& Symbol, double ContractSize, std::int32_t ExpMonth, std::int32_t ExpYear,
                          std::int32_t PriceMultiplier, double TickSize, const std::string& Exchange,
                          const std::string& Name) override;
    void HandleTickUpdate(const std::string& Symbol, double AskPrice, std::int32_t AskSize, double BidPrice,
                          std::int32_t BidSize, double LastDateTime, double LastPrice, std::int32_t LastSize,
                          std::int32_t TotalVol) override;
    void HandleDepthUpdate(const std::string& Symbol, const platform::Variant& AskPrices,
                           const platform::Variant& AskSizes, const platform::Variant& BidPrices,
                           const platform::Variant& BidSizes) override;
    void HandleDailyDataUpdate(const std::string& Symbol, const platform::Variant& Dates,
                               const platform::Variant& OpenPrices, const platform::Variant& HighPrices,
                               const platform::Variant& LowPrices, const platform::Variant& ClosePrices,
                               const platform::Variant& Volumes, const platform::Variant& OpenInts,
                               std::int32_t NumRec) override;
    void HandleMinuteDataUpdate(const std::string& Symbol, const platform::Variant& Dates,
                                const platform::Variant& OpenPrices, const platform::Variant& HighPrices,
                                const platform::Variant& LowPrices, const platform::Variant& ClosePrices,
                                const platform::Variant& Volumes, std::int32_t NumRec) override;
    void HandleTickDataUpdate(const std::string& Symbol, const platform::Variant& Dates, const platform::Variant& Prices,
                              const platform::Variant& Volumes, const platform::Variant& Types,
                              std::int32_t NumRec) override;
    void HandleOrderStatusUpdate(std::int32_t OrderID, const std::string& Account, const std::string& AOrderSymbol,
                                 std::int32_t AOrderType, std::int32_t AOrderMod, std::int32_t AOrderSize,
                                 double AOrderPrice, std::int32_t AOrderTIF, std::int32_t Status,
                                 std::int32_t FilledSize, double AvgFilledPrice) override;
    void HandleOrderIDAssigned(std::int32_t OldOrderID, std::int32_t NewOrderID) override;
    void HandlePositionStatusUpdate(const std::string& Account, const std::string& Symbol, double PosCost,
                                    std::int32_t PosSize) override;
    void HandleStreamUpdate(const std::string& Symbol, double ADateTime, double APrice, std::int32_t ASize,
                            std::int32_t AType) override;

    // Runs inside every handler call (e.g. to throw).
    std::function<void()> onCall;

private:
    void Add(std::string line);
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

// A late-bound sink for raw plugin tests: records "Name(args)" from any thread.
class RecordingSink : public platform::IDispatchLike {
public:
    platform::Variant Invoke(std::string_view name, platform::DispArgs& args) override;
    std::vector<std::string> Events() const;
    bool Has(const std::string& prefix) const;
    void Clear();

private:
    mutable std::mutex lock_;
    std::vector<std::string> events_;
};

} // namespace brokertest
