/*
 * Converts between calendar fields and TDateTime, a double whose whole part counts days from 30
 * Dec 1899 (day 0) and whose fraction is the time of day. The encode functions validate their
 * fields and build values; ComposeDateTime joins a date and a time, subtracting the time when the
 * date is negative so the fraction's magnitude stays the time of day. Split is the shared first
 * step of decoding, turning a value into whole days and rounded milliseconds of the day, and
 * DecodeDate, DecodeTime, DayOfWeek and ToUnixMs build on it. FromUnixMs and ToUnixMs bridge to
 * Unix milliseconds through UnixDateDelta, and Now shifts UTC by the local offset.
 */
#include "platform/DateTime.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace dt {

bool IsLeapYear(int year)
{
    // Gregorian rule: 1900 is not a leap year, 2000 is.
    return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 0;
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool IsValidDate(int year, int month, int day)
{
    // Accepts years 1 to 9999 only, with the day checked against the month's real length.
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month);
}

// Days from 0001-01-01 (day 0) to the given date, proleptic Gregorian.
static int64_t DaysFromCivilStart(int year, int month, int day)
{
    // Counts the full years before the given year plus their leap days; for example, year 2 gives
    // y = 1, which is 365 days.
    int64_t y = year - 1;
    int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
    for (int m = 1; m < month; ++m)
        days += DaysInMonth(year, m);
    return days + day - 1;
}

// The day number of 1899-12-30, so EncodeDate(1899, 12, 30) is 0 and EncodeDate(1900, 1, 1) is 2.
static const int64_t kEpochDays = DaysFromCivilStart(1899, 12, 30);

TDateTime EncodeDate(int year, int month, int day)
{
    if (!IsValidDate(year, month, day))
        throw std::invalid_argument("Invalid argument to date encode");
    return static_cast<double>(DaysFromCivilStart(year, month, day) - kEpochDays);
}

TDateTime EncodeTime(int hour, int minute, int second, int msec)
{
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999)
        throw std::invalid_argument("Invalid argument to time encode");
    return (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / MSecsPerDay;
}

TDateTime ComposeDateTime(TDateTime date, TDateTime time)
{
    // For example, date -1 (29 Dec 1899) with time 0.25 gives -1.25, not -0.75, so the fraction
    // still reads as a quarter day into 29 Dec.
    return date < 0 ? date - time : date + time;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec)
{
    return ComposeDateTime(EncodeDate(year, month, day), EncodeTime(hour, minute, second, msec));
}

// Whole milliseconds of the value, split into a day number and the milliseconds of that day.
static void Split(TDateTime value, int64_t& days, int64_t& msOfDay)
{
    // Beyond this the day number no longer fits the calendar arithmetic (and NaN never does).
    if (!(std::fabs(value) <= 1e11))
        throw std::out_of_range("Date-time value out of range");
    // The whole part truncates toward zero and the fraction is taken as a magnitude, matching
    // ComposeDateTime. Rounding can reach a full day, for example for a value a fraction of a
    // millisecond below 1.0; the carry then moves the day away from zero with 0 ms left.
    double whole = std::trunc(value);
    double frac = std::fabs(value - whole);
    days = static_cast<int64_t>(whole);
    msOfDay = std::llround(frac * MSecsPerDay);
    if (msOfDay >= static_cast<int64_t>(MSecsPerDay)) {
        msOfDay -= static_cast<int64_t>(MSecsPerDay);
        days += value < 0 ? -1 : 1;
    }
}

DateParts DecodeDate(TDateTime value)
{
    int64_t days, ms;
    Split(value, days, ms);
    int64_t n = days + kEpochDays; // days since 0001-01-01
    // Civil-from-days on a 400-year cycle.
    int64_t y400 = n / 146097;
    n %= 146097;
    int64_t y100 = n / 36524;
    if (y100 == 4) y100 = 3;
    n -= y100 * 36524;
    int64_t y4 = n / 1461;
    n %= 1461;
    int64_t y1 = n / 365;
    if (y1 == 4) y1 = 3;
    n -= y1 * 365;
    DateParts p;
    p.year = static_cast<int>(y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1);
    int month = 1;
    // Walks the months of the decoded year, subtracting each length until the remainder falls
    // inside one.
    while (n >= DaysInMonth(p.year, month)) {
        n -= DaysInMonth(p.year, month);
        ++month;
    }
    p.month = month;
    p.day = static_cast<int>(n + 1);
    return p;
}

TimeParts DecodeTime(TDateTime value)
{
    int64_t days, ms;
    Split(value, days, ms);
    TimeParts t;
    // Peels milliseconds, seconds and minutes off the rounded millisecond count; what is left is
    // the hour, at most 23 because Split keeps msOfDay below a full day.
    t.msec = static_cast<int>(ms % 1000);
    ms /= 1000;
    t.second = static_cast<int>(ms % 60);
    ms /= 60;
    t.minute = static_cast<int>(ms % 60);
    t.hour = static_cast<int>(ms / 60);
    return t;
}

int DayOfWeek(TDateTime value)
{
    int64_t days, ms;
    Split(value, days, ms);
    // Day 0 (30 Dec 1899) was a Saturday.
    int64_t w = (days + 6) % 7;
    if (w < 0) w += 7;
    return static_cast<int>(w) + 1;
}

TDateTime DateOf(TDateTime value)
{
    return std::trunc(value);
}

TDateTime TimeOf(TDateTime value)
{
    // Returns the magnitude, so a negative value yields the same time of day that ComposeDateTime
    // added.
    return std::fabs(value - std::trunc(value));
}

TDateTime FromUnixMs(int64_t unixMs)
{
    int64_t msDay = static_cast<int64_t>(MSecsPerDay);
    // Floor division: -1 ms gives days -1 with ms one below a full day, the last millisecond of 31
    // Dec 1969.
    int64_t days = unixMs / msDay;
    int64_t ms = unixMs % msDay;
    if (ms < 0) {
        ms += msDay;
        --days;
    }
    return ComposeDateTime(static_cast<double>(days) + UnixDateDelta, ms / MSecsPerDay);
}

int64_t ToUnixMs(TDateTime value)
{
    int64_t days, ms;
    Split(value, days, ms);
    // Inverse of FromUnixMs, using the rounded milliseconds from Split.
    return (days - static_cast<int64_t>(UnixDateDelta)) * static_cast<int64_t>(MSecsPerDay) + ms;
}

TDateTime NowUtc()
{
    using namespace std::chrono;
    return FromUnixMs(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

TDateTime Now()
{
    using namespace std::chrono;
    auto now = system_clock::now();
    int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    // tm_gmtoff is the local offset from UTC in seconds; adding it makes the result local
    // wall-clock time, not UTC.
    return FromUnixMs(ms + static_cast<int64_t>(tm.tm_gmtoff) * 1000);
}

std::string ToIsoString(TDateTime value)
{
    DateParts d = DecodeDate(value);
    TimeParts t = DecodeTime(value);
    char buf[40];
    // Gives "YYYY-MM-DD HH:MM:SS.mmm" with a space between date and time. Both decodes split the
    // value with the same rounding, so a carry into the next day shows in both date and time.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", d.year, d.month, d.day, t.hour, t.minute,
                  t.second, t.msec);
    return buf;
}

} // namespace dt
