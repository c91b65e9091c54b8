// Broker events reach the controller's handlers through this forwarder.
#include "broker/CVZADEventUnit.h"

namespace {

// Until the controller exists every event is let go.
class NoController final : public IZADEventHandlers {
public:
    void HandleStatusUpdate(std::int32_t) override {}
    void HandlePriceUpdate(const std::string&, double, std::int32_t, double, std::int32_t, double, double, std::int32_t,
                           double, double, double, std::int32_t, std::int32_t, double) override {}
    void HandleError(const std::string&) override {}
    void HandleSpecUpdate(const std::string&, double, std::int32_t, std::int32_t, std::int32_t, double,
                          const std::string&, const std::string&) override {}
    void HandleTickUpdate(const std::string&, double, std::int32_t, double, std::int32_t, double, double, std::int32_t,
                          std::int32_t) override {}
    void HandleDepthUpdate(const std::string&, const platform::Variant&, const platform::Variant&,
                           const platform::Variant&, const platform::Variant&) override {}
    void HandleDailyDataUpdate(const std::string&, const platform::Variant&, const platform::Variant&,
                               const platform::Variant&, const platform::Variant&, const platform::Variant&,
                               const platform::Variant&, const platform::Variant&, std::int32_t) override {}
    void HandleMinuteDataUpdate(const std::string&, const platform::Variant&, const platform::Variant&,
                                const platform::Variant&, const platform::Variant&, const platform::Variant&,
                                const platform::Variant&, std::int32_t) override {}
    void HandleTickDataUpdate(const std::string&, const platform::Variant&, const platform::Variant&,
                              const platform::Variant&, const platform::Variant&, std::int32_t) override {}
    void HandleOrderStatusUpdate(std::int32_t, const std::string&, const std::string&, std::int32_t, std::int32_t,
                                 std::int32_t, double, std::int32_t, std::int32_t, std::int32_t, double) override {}
    void HandleOrderIDAssigned(std::int32_t, std::int32_t) override {}
    void HandlePositionStatusUpdate(const std::string&, const std::string&, double, std::int32_t) override {}
    void HandleStreamUpdate(const std::string&, double, double, std::int32_t, std::int32_t) override {}
};

} // namespace

IZADEventHandlers& ControllerEventHandlers()
{
    static auto* handlers = new NoController;
    return *handlers;
}
