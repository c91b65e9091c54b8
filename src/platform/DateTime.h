#pragma once
// The date-time value used across the program: days since 30 December 1899 as a double,
// the time of day as the fraction. Before the epoch the integral part counts back and the
// fraction still gives the time of day (as an absolute value), so -1.25 is 29 Dec 1899 06:00.
#include <cstdint>
#include <string>

using TDateTime = double;

namespace dt {

constexpr double MSecsPerDay = 86400000.0;
constexpr double SecsPerDay = 86400.0;
// Days between 30 Dec 1899 and 1 Jan 1970.
constexpr double UnixDateDelta = 25569.0;

struct DateParts { int year = 1899, month = 12, day = 30; };
struct TimeParts { int hour = 0, minute = 0, second = 0, msec = 0; };

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
bool IsValidDate(int year, int month, int day);

// Throws std::invalid_argument for an invalid date or time.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
// Date plus time with the sign convention above (a negative date subtracts the time).
TDateTime ComposeDateTime(TDateTime date, TDateTime time);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);

// The decoders raise std::out_of_range for NaN, the infinities and values too large for the
// calendar (more than 1e11 days from the epoch).
DateParts DecodeDate(TDateTime value);
TimeParts DecodeTime(TDateTime value);
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime value);
// The date part (midnight) and the time-of-day fraction.
TDateTime DateOf(TDateTime value);
TDateTime TimeOf(TDateTime value);

// Local wall-clock time now, with milliseconds.
TDateTime Now();
// UTC now.
TDateTime NowUtc();
// Unix seconds (UTC) <-> TDateTime (UTC).
TDateTime FromUnixMs(int64_t unixMs);
int64_t ToUnixMs(TDateTime value);

// "yyyy-mm-dd hh:nn:ss.zzz", for logs and tests.
std::string ToIsoString(TDateTime value);

} // namespace dt
