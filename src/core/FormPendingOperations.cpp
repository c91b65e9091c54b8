// Controller operations whose real bodies are not written yet. Each subsystem replaces its
// entries here with definitions in its own source files.
#include "core/CVOrderServerFormUnit.h"

// Order intake, tracking, accounts and positions.
void TCVOrderServerForm::ReportPositionInfo(platform::WPARAM) {}
void TCVOrderServerForm::ReportAccountInfo() {}
void TCVOrderServerForm::ReportAccountList() {}
void TCVOrderServerForm::ReportHeartBeat(int) {}

// Broker events of market data, history and positions.
void TCVOrderServerForm::HandlePositionStatusUpdate(const std::string&, const std::string&, double, std::int32_t) {}

// Status display, icon messages and menus.
void TCVOrderServerForm::HookMenus() {}
void TCVOrderServerForm::RefreshStatus() {}
void TCVOrderServerForm::HandleTrayIcon(platform::LPARAM) {}
void TCVOrderServerForm::HandleTrayMenu() {}
void TCVOrderServerForm::HandleOrderLink() {}
void TCVOrderServerForm::HandleQuoteLink() {}

// Symbol mapping, market data and history.
void TCVOrderServerForm::LoadFutureRoots() {}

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
void TCVOrderServerForm::Symbol2LCSymbolEx(const platform::Variant&, double& APriceFactor, std::string& Value)
{
    APriceFactor = 1.0;
    Value.clear();
}
void TCVOrderServerForm::HeartBeat(std::int32_t) {}
