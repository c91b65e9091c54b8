// Controller operations whose real bodies are not written yet. Each subsystem replaces its
// entries here with definitions in its own source files.
#include "core/CVOrderServerFormUnit.h"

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
void TCVOrderServerForm::HandleStreamUpdate(const std::string&, double, double, std::int32_t, std::int32_t) {}

// Status display, icon messages and menus.
void TCVOrderServerForm::HookMenus() {}
void TCVOrderServerForm::RefreshStatus() {}
void TCVOrderServerForm::HandleTrayIcon(platform::LPARAM) {}
void TCVOrderServerForm::HandleTrayMenu() {}
void TCVOrderServerForm::HandleOrderLink() {}
void TCVOrderServerForm::HandleQuoteLink() {}

// Symbol mapping, market data and history.
void TCVOrderServerForm::QueueStreamMarker() {}
void TCVOrderServerForm::HistoryTimer() {}
void TCVOrderServerForm::DispatchHistory() {}

// Operations behind IOrderServer: until built they answer as a controller with no orders,
// positions, symbols or login would (false, Empty, status 4).
void TCVOrderServerForm::AddSymbol(const platform::Variant&) {}
void TCVOrderServerForm::DeleteSymbol(const platform::Variant&) {}
void TCVOrderServerForm::StopStreaming() { Streaming = false; }
void TCVOrderServerForm::StartStreaming() {}
void TCVOrderServerForm::AddDepthSymbol(const platform::Variant&) {}
void TCVOrderServerForm::DeleteDepthSymbol(const platform::Variant&) {}
void TCVOrderServerForm::RequestHistory(const std::string&, std::int32_t, TDateTime, std::int32_t) {}
void TCVOrderServerForm::CancelRequest(std::int32_t) {}
