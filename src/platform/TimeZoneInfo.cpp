/*
 * Builds Windows-style TIME_ZONE_INFORMATION records from the POSIX zone setting and converts them
 * to and from a fixed little-endian byte layout. GetTimeZoneInformation takes the rule either from
 * TZ itself or from the footer line of a TZif file, and TimeZoneInfoFromPosixRule parses it with
 * RuleReader and ReadTransition. A rule whose daylight transitions cannot be written as
 * month/week/day dates keeps only its standard part.
 */
#include "platform/TimeZoneInfo.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace platform {

namespace {

// Every record field is little-endian. Get32 rebuilds the unsigned bits and then reinterprets
// them, so negative biases survive a round trip.
std::uint16_t Get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::int32_t Get32(const unsigned char* p)
{
    std::uint32_t v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                      (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    return static_cast<std::int32_t>(v);
}

void Put16(unsigned char* p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void Put32(unsigned char* p, std::int32_t value)
{
    auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

SYSTEMTIME GetSystemTime(const unsigned char* p)
{
    SYSTEMTIME st;
    st.wYear = Get16(p);
    st.wMonth = Get16(p + 2);
    st.wDayOfWeek = Get16(p + 4);
    st.wDay = Get16(p + 6);
    st.wHour = Get16(p + 8);
    st.wMinute = Get16(p + 10);
    st.wSecond = Get16(p + 12);
    st.wMilliseconds = Get16(p + 14);
    return st;
}

void PutSystemTime(unsigned char* p, const SYSTEMTIME& st)
{
    const std::uint16_t words[8] = {st.wYear, st.wMonth, st.wDayOfWeek, st.wDay,
                                    st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
    for (int i = 0; i < 8; ++i)
        Put16(p + 2 * i, words[i]);
}

void GetName(const unsigned char* p, std::array<char16_t, 32>& name)
{
    for (std::size_t i = 0; i < name.size(); ++i)
        name[i] = static_cast<char16_t>(Get16(p + 2 * i));
}

void PutName(unsigned char* p, const std::array<char16_t, 32>& name)
{
    for (std::size_t i = 0; i < name.size(); ++i)
        Put16(p + 2 * i, static_cast<std::uint16_t>(name[i]));
}

// A small reader for POSIX TZ rules (see tzset(3)).
class RuleReader {
public:
    // Works on its own copy of the text with one forward-only cursor; Peek gives '\0' past the
    // end, so callers need no separate bounds checks.
    explicit RuleReader(const std::string& text) : s_(text) {}

    bool AtEnd() const { return pos_ >= s_.size(); }
    char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
    bool Accept(char c)
    {
        if (Peek() != c)
            return false;
        ++pos_;
        return true;
    }

    // "EST" (three or more letters) or "<+0330>" (quoted).
    bool Name(std::string& out)
    {
        out.clear();
        if (Accept('<')) {
            while (!AtEnd() && Peek() != '>')
                out += s_[pos_++];
            // A quoted name such as <+0330> may contain signs and digits; it fails without a
            // closing '>' or with fewer than three characters.
            return Accept('>') && out.size() >= 3;
        }
        while (!AtEnd() && std::isalpha(static_cast<unsigned char>(Peek())))
            out += s_[pos_++];
        return out.size() >= 3;
    }

    bool Number(int& out, int maxDigits)
    {
        int digits = 0;
        out = 0;
        // Stops at maxDigits or at the first non-digit, and fails only when no digit was read, so
        // a sign is never taken here.
        while (digits < maxDigits && std::isdigit(static_cast<unsigned char>(Peek()))) {
            out = out * 10 + (s_[pos_++] - '0');
            ++digits;
        }
        return digits > 0;
    }

    // [+|-]hh[:mm[:ss]] in seconds.
    bool Offset(long& seconds)
    {
        int sign = 1;
        if (Accept('-'))
            sign = -1;
        else
            Accept('+');
        int h = 0, m = 0, sec = 0;
        if (!Number(h, 3))
            return false;
        if (Accept(':')) {
            if (!Number(m, 2))
                return false;
            if (Accept(':') && !Number(sec, 2))
                return false;
        }
        // POSIX offsets count west of Greenwich, so EST5 gives +18000, the same sign as a bias
        // (UTC minus local). The sign covers the whole value: -3:30 gives -12600.
        seconds = sign * (h * 3600L + m * 60L + sec);
        return true;
    }

private:
    std::string s_;
    std::size_t pos_ = 0;
};

// "Mm.w.d[/time]" as a relative SYSTEMTIME; false for forms the record cannot hold.
bool ReadTransition(RuleReader& r, SYSTEMTIME& st)
{
    if (!r.Accept('M'))
        return false; // Julian-day forms have no relative equivalent
    int month = 0, week = 0, day = 0;
    if (!r.Number(month, 2) || !r.Accept('.') || !r.Number(week, 1) || !r.Accept('.') || !r.Number(day, 1))
        return false;
    // Week 5 means the last such weekday of the month, and day 0 is Sunday; the digit reads
    // already exclude negative values.
    if (month < 1 || month > 12 || week < 1 || week > 5 || day > 6)
        return false;
    long at = 2 * 3600;
    if (r.Accept('/') && !r.Offset(at))
        return false;
    // The record holds only a clock time, so times outside one day are refused. For example,
    // M3.2.0/3 gives month 3, week 2 (kept in wDay), Sunday, 03:00:00; without /time the default
    // is 02:00.
    if (at < 0 || at >= 24 * 3600)
        return false;
    st = SYSTEMTIME{};
    st.wMonth = static_cast<std::uint16_t>(month);
    st.wDayOfWeek = static_cast<std::uint16_t>(day);
    st.wDay = static_cast<std::uint16_t>(week);
    st.wHour = static_cast<std::uint16_t>(at / 3600);
    st.wMinute = static_cast<std::uint16_t>(at / 60 % 60);
    st.wSecond = static_cast<std::uint16_t>(at % 60);
    return true;
}

// GetTimeZoneInformation starts from this record and falls back to it on failure.
TIME_ZONE_INFORMATION UtcRecord()
{
    TIME_ZONE_INFORMATION info;
    SetZoneName(info.StandardName, "UTC");
    return info;
}

} // namespace

// The offsets are: bias 0, standard name 4 (64 bytes), standard date 68 (16 bytes), standard bias
// 84, daylight name 88, daylight date 152 and daylight bias 168, which is 172 bytes in all.
TIME_ZONE_INFORMATION DecodeTimeZoneRecord(const unsigned char* bytes)
{
    TIME_ZONE_INFORMATION info;
    info.Bias = Get32(bytes);
    GetName(bytes + 4, info.StandardName);
    info.StandardDate = GetSystemTime(bytes + 68);
    info.StandardBias = Get32(bytes + 84);
    GetName(bytes + 88, info.DaylightName);
    info.DaylightDate = GetSystemTime(bytes + 152);
    info.DaylightBias = Get32(bytes + 168);
    return info;
}

TimeZoneRecordBytes EncodeTimeZoneRecord(const TIME_ZONE_INFORMATION& info)
{
    TimeZoneRecordBytes bytes{};
    Put32(bytes.data(), info.Bias);
    PutName(bytes.data() + 4, info.StandardName);
    PutSystemTime(bytes.data() + 68, info.StandardDate);
    Put32(bytes.data() + 84, info.StandardBias);
    PutName(bytes.data() + 88, info.DaylightName);
    PutSystemTime(bytes.data() + 152, info.DaylightDate);
    Put32(bytes.data() + 168, info.DaylightBias);
    return bytes;
}

void SetZoneName(std::array<char16_t, 32>& field, const std::string& name)
{
    field.fill(0);
    // Copies at most 31 characters so the last unit stays zero. Each byte is widened on its own,
    // so multibyte UTF-8 text becomes one unit per byte.
    for (std::size_t i = 0; i < name.size() && i + 1 < field.size(); ++i)
        field[i] = static_cast<char16_t>(static_cast<unsigned char>(name[i]));
}

bool TimeZoneInfoFromPosixRule(const std::string& rule, TIME_ZONE_INFORMATION& info)
{
    RuleReader r(rule);
    std::string stdName, dstName;
    long stdOffset = 0;
    if (!r.Name(stdName) || !r.Offset(stdOffset))
        return false;
    TIME_ZONE_INFORMATION out;
    // Bias is in minutes. For EST5EDT,M3.2.0,M11.1.0 this gives Bias 300, a daylight offset that
    // defaults to 14400 s (one hour less), and DaylightBias (14400 - 18000) / 60 = -60.
    out.Bias = static_cast<std::int32_t>(stdOffset / 60);
    SetZoneName(out.StandardName, stdName);
    if (r.AtEnd()) {
        info = out;
        return true;
    }
    if (!r.Name(dstName))
        return false;
    long dstOffset = stdOffset - 3600;
    // Anything after the standard offset must start a daylight name, and a daylight offset is read
    // only when something other than the comma follows that name.
    if (!r.AtEnd() && r.Peek() != ',' && !r.Offset(dstOffset))
        return false;
    SYSTEMTIME start, end;
    bool expressible;
    if (r.AtEnd()) {
        // No rule given: the C library's default is the US rule.
        RuleReader def("M3.2.0,M11.1.0");
        expressible = ReadTransition(def, start) && def.Accept(',') && ReadTransition(def, end);
    } else {
        expressible = r.Accept(',') && ReadTransition(r, start) && r.Accept(',') && ReadTransition(r, end) &&
                      r.AtEnd();
    }
    // Julian-day forms, times outside one day and trailing text still count as success, but the
    // daylight fields stay unset, so the zone has standard time only.
    if (expressible) {
        SetZoneName(out.DaylightName, dstName);
        out.DaylightDate = start;
        out.StandardDate = end;
        out.DaylightBias = static_cast<std::int32_t>((dstOffset - stdOffset) / 60);
    }
    info = out;
    return true;
}

std::string PosixRuleFromZoneFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only version 2 and later files carry the rule footer; version 1 files have a zero version
    // byte and are refused here.
    if (data.size() < 6 || data.compare(0, 4, "TZif") != 0 || data[4] < '2')
        return {};
    if (data.back() != '\n')
        return {};
    // The footer lies between the last two newlines. Searching from size - 2 skips the final
    // newline and finds the one before the rule, and the substring then leaves out the final
    // newline. An empty footer gives "", which the caller treats as failure.
    std::size_t start = data.rfind('\n', data.size() - 2);
    if (start == std::string::npos)
        return {};
    return data.substr(start + 1, data.size() - start - 2);
}

std::uint32_t GetTimeZoneInformation(TIME_ZONE_INFORMATION& info)
{
    info = UtcRecord();
    std::string rule;
    // If TZ is unset, /etc/localtime is used; an empty TZ means UTC; a leading colon names a file
    // only; any other value is tried first as a rule and then as a zone name or path.
    const char* tz = std::getenv("TZ");
    if (tz == nullptr) {
        std::ifstream probe("/etc/localtime");
        if (!probe)
            return TIME_ZONE_ID_UNKNOWN; // no zone configured: the C library uses UTC as well
        rule = PosixRuleFromZoneFile("/etc/localtime");
    } else {
        std::string value = tz;
        if (value.empty())
            return TIME_ZONE_ID_UNKNOWN;
        bool fileOnly = value[0] == ':';
        if (fileOnly)
            value.erase(0, 1);
        if (!fileOnly && TimeZoneInfoFromPosixRule(value, info))
            return TIME_ZONE_ID_UNKNOWN;
        std::string path = value;
        if (path.empty() || path[0] != '/') {
            // A zone name stays inside the zone database folder.
            if (path.find("..") != std::string::npos)
                return TIME_ZONE_ID_INVALID;
            const char* dir = std::getenv("TZDIR");
            // For example, Europe/Paris becomes /usr/share/zoneinfo/Europe/Paris unless TZDIR is
            // set and non-empty.
            path = std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + path;
        }
        rule = PosixRuleFromZoneFile(path);
    }
    // A missing or version 1 file, an empty footer and a rejected rule all end here as
    // TIME_ZONE_ID_INVALID with the UTC record.
    if (rule.empty() || !TimeZoneInfoFromPosixRule(rule, info)) {
        info = UtcRecord();
        return TIME_ZONE_ID_INVALID;
    }
    return TIME_ZONE_ID_UNKNOWN;
}

} // namespace platform
