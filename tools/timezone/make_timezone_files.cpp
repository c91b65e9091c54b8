// Writes the rule files of the "TimeZone" folder: one 172-byte time-zone record per file, named
// after the zone, with "[year]" for a rule set that starts in that year.
// Usage: make_timezone_files <output folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/TimeZoneInfo.h"

namespace {

struct Transition {
    int month, weekday, occurrence, hour; // occurrence 5 = last
};

// US daylight-saving rules: 1987-2006, and from 2007 on. The older set has no year so that it
// covers every date before 2007.
struct RuleSet {
    int firstYear;
    Transition daylight, standard;
};
const RuleSet kUsRules[] = {
    {0, {4, 0, 1, 2}, {10, 0, 5, 2}},
    {2007, {3, 0, 2, 2}, {11, 0, 1, 2}},
};

struct Zone {
    const char* name;
    int bias; // minutes, UTC = local + bias
    const char* standardName;
    const char* daylightName;
};
const Zone kZones[] = {
    {"New York", 300, "Eastern Standard Time", "Eastern Daylight Time"},
    {"Chicago", 360, "Central Standard Time", "Central Daylight Time"},
    {"Denver", 420, "Mountain Standard Time", "Mountain Daylight Time"},
    {"Seattle", 480, "Pacific Standard Time", "Pacific Daylight Time"},
};

platform::SYSTEMTIME Relative(const Transition& t)
{
    platform::SYSTEMTIME st;
    st.wMonth = static_cast<std::uint16_t>(t.month);
    st.wDayOfWeek = static_cast<std::uint16_t>(t.weekday);
    st.wDay = static_cast<std::uint16_t>(t.occurrence);
    st.wHour = static_cast<std::uint16_t>(t.hour);
    return st;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (const Zone& zone : kZones) {
        for (const RuleSet& rules : kUsRules) {
            platform::TIME_ZONE_INFORMATION info;
            info.Bias = zone.bias;
            platform::SetZoneName(info.StandardName, zone.standardName);
            platform::SetZoneName(info.DaylightName, zone.daylightName);
            info.DaylightDate = Relative(rules.daylight);
            info.StandardDate = Relative(rules.standard);
            info.StandardBias = 0;
            info.DaylightBias = -60;
            std::string name = zone.name;
            if (rules.firstYear != 0)
                name += " [" + std::to_string(rules.firstYear) + "]";
            const auto bytes = platform::EncodeTimeZoneRecord(info);
            std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            if (!out) {
                std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
                return 1;
            }
        }
    }
    return 0;
}
