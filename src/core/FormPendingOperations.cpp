// Controller operations whose real bodies are not written yet. Each subsystem replaces its
// entries here with definitions in its own source files.
#include "core/CVOrderServerFormUnit.h"

// Order intake, tracking, accounts and positions.
void TCVOrderServerForm::ReportPositionInfo(platform::WPARAM) {}
void TCVOrderServerForm::ReportAccountInfo() {}
void TCVOrderServerForm::ReportAccountList() {}
void TCVOrderServerForm::ReportHeartBeat(int) {}

// Broker events of market data, history and positions.
void TCVOrderServerForm::HandlePriceUpdate(const std::string&, double, std::int32_t, double, std::int32_t, double, double,
                                           std::int32_t, double, double, double, std::int32_t, std::int32_t, double) {}
void TCVOrderServerForm::HandleSpecUpdate(const std::string&, double, std::int32_t, std::int32_t, std::int32_t, double,
                                          const std::string&, const std::string&) {}
void TCVOrderServerForm::HandleTickUpdate(const std::string&, double, std::int32_t, double, std::int32_t, double, double,
                                          std::int32_t, std::int32_t) {}
void TCVOrderServerForm::HandleDepthUpdate(const std::string&, const platform::Variant&, const platform::Variant&,
                                           const platform::Variant&, const platform::Variant&) {}
void TCVOrderServerForm::HandleDailyDataUpdate(const std::string&, const platform::Variant&, const platform::Variant&,
                                               const platform::Variant&, const platform::Variant&,
                                               const platform::Variant&, const platform::Variant&,
                                               const platform::Variant&, std::int32_t) {}
void TCVOrderServerForm::HandleMinuteDataUpdate(const std::string&, const platform::Variant&, const platform::Variant&,
                                                const platform::Variant&, const platform::Variant&,
                                                const platform::Variant&, const platform::Variant&, std::int32_t) {}
void TCVOrderServerForm::HandleTickDataUpdate(const std::string&, const platform::Variant&, const platform::Variant&,
                                              const platform::Variant&, const platform::Variant&, std::int32_t) {}
void TCVOrderServerForm::HandlePositionStatusUpdate(const std::string&, const std::string&, double, std::int32_t) {}
void TCVOrderServerForm::HandleStreamUpdate(const std::string&, double, double, std::int32_t, std::int32_t) {}

// Symbol mapping, market data and history.
void TCVOrderServerForm::LoadFutureRoots() {}
void TCVOrderServerForm::QueueStreamMarker() {}
void TCVOrderServerForm::HistoryTimer() {}
void TCVOrderServerForm::DispatchHistory() {}

// Operations behind IOrderServer: until built they answer as a controller with no orders,
// positions, symbols or login would (false, Empty, status 4).
bool TCVOrderServerForm::GetPositionSize(const platform::Variant&, const platform::Variant&, std::int32_t,
                                         const platform::Variant&, std::int32_t&) { return false; }
bool TCVOrderServerForm::GetPositionInfo(const platform::Variant&, const platform::Variant&, std::int32_t,
                                         const platform::Variant&, std::int32_t&, double&) { return false; }
bool TCVOrderServerForm::GetAllPositionSpec(platform::Variant&, platform::Variant&, platform::Variant&,
                                            platform::Variant&, platform::Variant&, platform::Variant&,
                                            platform::Variant&) { return false; }
bool TCVOrderServerForm::GetAccountInfo(platform::Variant&) { return false; }
void TCVOrderServerForm::AddSymbol(const platform::Variant&) {}
void TCVOrderServerForm::DeleteSymbol(const platform::Variant&) {}
void TCVOrderServerForm::StopStreaming() { Streaming = false; }
void TCVOrderServerForm::StartStreaming() {}
void TCVOrderServerForm::Symbol2LCSymbolEx(const platform::Variant&, double& APriceFactor, std::string& Value)
{
    APriceFactor = 1.0;
    Value.clear();
}
void TCVOrderServerForm::AddDepthSymbol(const platform::Variant&) {}
void TCVOrderServerForm::DeleteDepthSymbol(const platform::Variant&) {}
void TCVOrderServerForm::RequestHistory(const std::string&, std::int32_t, TDateTime, std::int32_t) {}
void TCVOrderServerForm::CancelRequest(std::int32_t) {}
void TCVOrderServerForm::HeartBeat(std::int32_t) {}
