#pragma once
// The machine's time-zone record in the 172-byte little-endian layout that rule files use,
// and the stand-in for asking the system for it: on Linux the record is built from the POSIX
// TZ rule of $TZ or from the footer of the zone file (/etc/localtime).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct SYSTEMTIME {
    std::uint16_t wYear = 0;
    std::uint16_t wMonth = 0;
    std::uint16_t wDayOfWeek = 0;
    std::uint16_t wDay = 0;
    std::uint16_t wHour = 0;
    std::uint16_t wMinute = 0;
    std::uint16_t wSecond = 0;
    std::uint16_t wMilliseconds = 0;
};

struct TIME_ZONE_INFORMATION {
    std::int32_t Bias = 0;
    std::array<char16_t, 32> StandardName{};
    SYSTEMTIME StandardDate;
    std::int32_t StandardBias = 0;
    std::array<char16_t, 32> DaylightName{};
    SYSTEMTIME DaylightDate;
    std::int32_t DaylightBias = 0;
};

constexpr std::size_t kTimeZoneRecordSize = 172;
using TimeZoneRecordBytes = std::array<unsigned char, kTimeZoneRecordSize>;

// Byte layout of a rule file (offsets 0, 4, 68, 84, 88, 152, 168).
TIME_ZONE_INFORMATION DecodeTimeZoneRecord(const unsigned char* bytes);
TimeZoneRecordBytes EncodeTimeZoneRecord(const TIME_ZONE_INFORMATION& info);
// Stores an ASCII/UTF-8 name as UTF-16, cut to 31 code units plus the terminator.
void SetZoneName(std::array<char16_t, 32>& field, const std::string& name);

// Builds a record from a POSIX TZ rule such as "EST5EDT,M3.2.0,M11.1.0". A rule without a
// daylight part, or whose daylight part cannot be written as the record's relative dates
// (Julian days, times outside 0..23 h), gives the standard offset alone. False when even the
// standard name and offset cannot be read.
bool TimeZoneInfoFromPosixRule(const std::string& rule, TIME_ZONE_INFORMATION& info);

// The POSIX rule in the footer of a compiled zone file (format version 2 and later), or "".
std::string PosixRuleFromZoneFile(const std::string& path);

constexpr std::uint32_t TIME_ZONE_ID_UNKNOWN = 0;
constexpr std::uint32_t TIME_ZONE_ID_INVALID = 0xFFFFFFFF;

// The machine's record: from $TZ (a POSIX rule, or a zone name looked up under $TZDIR or
// /usr/share/zoneinfo, optionally prefixed with ':'), else from /etc/localtime, else UTC.
// An empty $TZ means UTC. Returns TIME_ZONE_ID_UNKNOWN, or TIME_ZONE_ID_INVALID when the
// configured zone could not be read (the record is then UTC).
std::uint32_t GetTimeZoneInformation(TIME_ZONE_INFORMATION& info);

} // namespace platform
