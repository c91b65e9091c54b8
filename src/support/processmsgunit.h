#pragma once
// A wait for the main thread that keeps the message loop running: messages, automation calls and
// broker calls are handled, re-entrantly, while it waits.
#include <cstdint>
#include <functional>

// Mode 0: pump for 5 ms (each step blocks until a message arrives when none waits), then go on
// only while messages are waiting, until Milliseconds + 5 ms after the call began.
// Other modes: pump until Milliseconds + 5 ms have passed.
// The deadline is tested between steps. Returns early once the application is terminating.
void ProcessMessagesFor(std::uint32_t Milliseconds, std::uint8_t Mode);

// Test seam: the clock ProcessMessagesFor reads (nullptr restores platform::GetTickCount64).
void SetProcessMessagesClock(std::function<std::uint64_t()> clock);
