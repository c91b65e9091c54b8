#pragma once
// SIGTERM, SIGINT and SIGHUP (the session going away) turned into a call on the main thread;
// SIGPIPE ignored.
#include <functional>

// Installs the handlers; onSignal runs from the event loop. Returns false when it cannot.
bool InstallTerminationSignals(std::function<void()> onSignal);
