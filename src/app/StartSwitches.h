#pragma once
// The program's command line is the automation server's: its start switches (register,
// unregister, started by the bus) are handled here before any window exists.

// Returns whether the program goes on to create its window; when not, exitCode is the process's.
bool HandleStartSwitches(int argc, char** argv, int& exitCode);
