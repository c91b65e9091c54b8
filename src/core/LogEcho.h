#pragma once
// Without a window nobody can see the Log page, so its lines also go to standard error, and so do
// the program's traces. A thread of its own writes them: a terminal or pipe that is not being read
// never holds up the thread that logs or traces (often the main thread). While the writer waits,
// at most kLogEchoBytes of lines wait with it; further lines are counted, and the count is written
// once the writer moves again.
#include <cstddef>
#include <string>

inline constexpr std::size_t kLogEchoBytes = 1u << 20;
inline constexpr const char* kLogEchoPrefix = "CVOrderServerZAD log: ";

// From now on every log line is also written to standard error.
void StartLogEcho();
// Gives the writer up to timeoutMs to write what waits, then stops taking lines of either kind. A
// writer still blocked after that is left to the end of the process.
void StopLogEcho(int timeoutMs);
// Queues one log line for standard error; does nothing unless the echo runs. Any thread.
void EchoLogLine(const std::string& line);
// Queues one line for standard error as it is, whether or not log lines are echoed, starting the
// writer if need be; does nothing once it has stopped. Any thread.
void EchoStandardErrorLine(const std::string& line);
