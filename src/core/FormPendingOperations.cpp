// Controller operations whose real bodies are not written yet. Each subsystem replaces its
// entries here with definitions in its own source files.
#include "core/CVOrderServerFormUnit.h"

// Broker events of market data, history and positions.
void TCVOrderServerForm::HandleDailyDataUpdate(const std::string&, const platform::Variant&, const platform::Variant&,
                                               const platform::Variant&, const platform::Variant&,
                                               const platform::Variant&, const platform::Variant&,
                                               const platform::Variant&, std::int32_t) {}
void TCVOrderServerForm::HandleMinuteDataUpdate(const std::string&, const platform::Variant&, const platform::Variant&,
                                                const platform::Variant&, const platform::Variant&,
                                                const platform::Variant&, const platform::Variant&, std::int32_t) {}
void TCVOrderServerForm::HandleTickDataUpdate(const std::string&, const platform::Variant&, const platform::Variant&,
                                              const platform::Variant&, const platform::Variant&, std::int32_t) {}

// Symbol mapping, market data and history.
void TCVOrderServerForm::HistoryTimer() {}
void TCVOrderServerForm::DispatchHistory() {}

// Operations behind IOrderServer: until built they answer as a controller with no orders,
// positions, symbols or login would (false, Empty, status 4).
void TCVOrderServerForm::RequestHistory(const std::string&, std::int32_t, TDateTime, std::int32_t) {}
void TCVOrderServerForm::CancelRequest(std::int32_t) {}
