/*
 * Runs the timed message pump on a clock that can be swapped: Now reads the installed function, or
 * the platform tick count when none is set.
 */
#include "support/processmsgunit.h"

#include "platform/Messages.h"

namespace {

// Main-thread only, like ProcessMessagesFor itself.
std::function<std::uint64_t()> g_clock;

std::uint64_t Now()
{
    return g_clock ? g_clock() : platform::GetTickCount64();
}

} // namespace

void SetProcessMessagesClock(std::function<std::uint64_t()> clock)
{
    g_clock = std::move(clock);
}

void ProcessMessagesFor(std::uint32_t Milliseconds, std::uint8_t Mode)
{
    try {
        std::uint64_t deadline = Now() + 5;
        if (Mode == 0) {
            while (Now() < deadline && !platform::Terminating())
                platform::PumpOne();
            // In mode 0 the deadline is only extended after the 5 ms phase, so the second loop
            // ends at start + 5 + Milliseconds or as soon as no message waits.
            deadline += Milliseconds;
            while (Now() < deadline && platform::MessagesWaiting() && !platform::Terminating())
                platform::PumpOne();
        } else {
            deadline += Milliseconds;
            while (Now() < deadline && !platform::Terminating())
                platform::PumpOne();
        }
    } catch (...) {
        // the wait simply ends
    }
}
