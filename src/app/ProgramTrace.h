#pragma once
// Lifecycle events on stderr ("trace: <event>") when CVORDERSERVER_TRACE is set, so that scripts
// and tests can follow a running program from outside.
void ProgramTrace(const char* event);
