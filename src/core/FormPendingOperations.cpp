// Controller operations whose real bodies are not written yet. Each subsystem replaces its
// entries here with definitions in its own source files.
#include "core/CVOrderServerFormUnit.h"

// Order intake, tracking, accounts and positions.
void TCVOrderServerForm::ReportPositionInfo(platform::WPARAM) {}
void TCVOrderServerForm::ReportAccountInfo() {}
void TCVOrderServerForm::ReportAccountList() {}
void TCVOrderServerForm::ReportHeartBeat(int) {}

// Broker link.
void TCVOrderServerForm::CreateBrokerProxy() {}
void TCVOrderServerForm::TryConnect() {}

// Status display, icon messages and menus.
void TCVOrderServerForm::HookMenus() {}
void TCVOrderServerForm::RefreshStatus() {}
void TCVOrderServerForm::HandleTrayIcon(platform::LPARAM) {}
void TCVOrderServerForm::HandleTrayMenu() {}
void TCVOrderServerForm::HandleOrderLink() {}
void TCVOrderServerForm::HandleQuoteLink() {}

// Symbol mapping, market data and history.
void TCVOrderServerForm::LoadFutureRoots() {}
void TCVOrderServerForm::QueueStreamMarker() {}
void TCVOrderServerForm::HistoryTimer() {}
void TCVOrderServerForm::DispatchHistory() {}
