// Controller operations whose real bodies are not written yet. Each subsystem replaces its
// entries here with definitions in its own source files.
#include "core/CVOrderServerFormUnit.h"

// Status display, icon messages and menus.
void TCVOrderServerForm::HookMenus() {}
void TCVOrderServerForm::RefreshStatus() {}
void TCVOrderServerForm::HandleTrayIcon(platform::LPARAM) {}
void TCVOrderServerForm::HandleTrayMenu() {}
void TCVOrderServerForm::HandleOrderLink() {}
void TCVOrderServerForm::HandleQuoteLink() {}
