#pragma once
// A fault that happens once tends to happen over and over (a broker that sends one malformed
// event sends a stream of them). Such a series is logged in full once and then counted: about once
// a period while it goes on, one line says how many more there were and names the last. A period
// without one ends the series, and the next one is logged in full again. Not locked: callers on
// several threads hold a lock of their own around it.
#include <cstdint>
#include <optional>
#include <string>

class TLogThenCount {
public:
    static constexpr std::uint64_t kPeriodMs = 60000;

    struct Count {
        std::uint64_t more;      // occurrences since the last line
        std::uint64_t seconds;   // since that line
        std::string last;        // what the latest one named
    };

    TLogThenCount() = default;
    explicit TLogThenCount(std::uint64_t periodMs) : periodMs_(periodMs) {}

    // One occurrence at `now` (milliseconds); `detail` names it for a later count line. True: it
    // is news and is to be logged in full; otherwise it is counted (see Due).
    bool Occur(std::uint64_t now, std::string detail);
    // The count line due at `now`, once a period has passed since the last line; a quiet period
    // ends the series instead.
    std::optional<Count> Due(std::uint64_t now);

private:
    std::uint64_t periodMs_ = kPeriodMs;
    bool active_ = false;      // logged in full; later occurrences are counted
    std::uint64_t since_ = 0;  // when the full line or the last count was written
    std::uint64_t more_ = 0;
    std::string last_;
};
