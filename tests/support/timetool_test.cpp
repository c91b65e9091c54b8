/*
 * Tests the time zone unit from the rule level up. TransitionDate turns a SYSTEMTIME rule into a
 * date for a year, TkvTimeZoneInformation keeps rule sets keyed by the first year they apply to,
 * and TkvTimeTool uses the set for a date to answer IsDst and ToUtc. InitTimeZones builds the zone
 * list from rule files in a TimeZone folder, records a note for each file it rejects, and picks
 * LocalZone and the city zones from the TZ variable. Zones, the current folder and TZ are
 * process-wide, so the loader tests use a fixture that works in a temporary folder and restores
 * all three.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "support/timetoolunit.h"

namespace {

// TDateTime counts in days, so one millisecond is this fraction of a day. Tolerances are written
// in it, and kOneMs * 60000 is one minute.
constexpr double kOneMs = 1.0 / dt::MSecsPerDay;

TDateTime At(int y, int mo, int d, int h = 0, int mi = 0)
{
    return dt::EncodeDateTime(y, mo, d, h, mi, 0, 0);
}

// Builds a relative rule in which wDay carries the occurrence of the weekday in the month, with 0
// as Sunday. The cases show 5 taken as the last such weekday, even in a month that has only four.
SYSTEMTIME Relative(int month, int weekday, int occurrence, int hour)
{
    SYSTEMTIME st;
    st.wMonth = static_cast<uint16_t>(month);
    st.wDayOfWeek = static_cast<uint16_t>(weekday);
    st.wDay = static_cast<uint16_t>(occurrence);
    st.wHour = static_cast<uint16_t>(hour);
    return st;
}

// Bias and DaylightBias are minutes added to local time to get UTC: with 300, noon becomes 17:00.
// The DaylightBias default takes one hour off during daylight saving.
TIME_ZONE_INFORMATION Record(int bias, SYSTEMTIME daylight, SYSTEMTIME standard, int daylightBias = -60)
{
    TIME_ZONE_INFORMATION info;
    info.Bias = bias;
    info.DaylightDate = daylight;
    info.StandardDate = standard;
    info.DaylightBias = daylightBias;
    return info;
}

// US rules from 2007 and before, as the rule files carry them.
TIME_ZONE_INFORMATION Us2007(int bias) { return Record(bias, Relative(3, 0, 2, 2), Relative(11, 0, 1, 2)); }
// UsOld runs from the first Sunday of April to the last Sunday of October at 2:00. Us2007 runs
// from the second Sunday of March to the first Sunday of November at 2:00.
TIME_ZONE_INFORMATION UsOld(int bias) { return Record(bias, Relative(4, 0, 1, 2), Relative(10, 0, 5, 2)); }

// Keeps the process-wide state of the unit (zones, current folder, TZ) to one test.
class TimeZoneFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The TimeZone subfolder is where the loader looks under the base path. The temporary
        // folder and its files go away with tmp_.
        ASSERT_TRUE(tmp_.isValid());
        savedCwd_ = QDir::currentPath();
        if (const char* tz = std::getenv("TZ"))
            savedTz_ = tz;
        QDir(tmp_.path()).mkdir("TimeZone");
    }
    void TearDown() override
    {
        // FreeTimeZones drops what InitTimeZones built. The current folder must be restored
        // because loading moves it into the TimeZone folder.
        FreeTimeZones();
        QDir::setCurrent(savedCwd_);
        if (savedTz_)
            setenv("TZ", savedTz_->c_str(), 1);
        else
            unsetenv("TZ");
        // tzset makes the C library read TZ again after it was restored or removed.
        tzset();
    }

    std::string Base() const { return tmp_.path().toStdString(); }
    std::string ZonePath(const QString& name) const { return (tmp_.path() + "/TimeZone/" + name).toStdString(); }

    void WriteZone(const QString& name, const TIME_ZONE_INFORMATION& info, int size = 172)
    {
        // The record bytes are cut or padded with 0x7f to the given size, so 171 and 0 give short
        // files and 200 a long one. The notes show 172 bytes as the least the loader accepts.
        auto bytes = platform::EncodeTimeZoneRecord(info);
        QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
        data.resize(size, '\x7f');
        QFile f(QString::fromStdString(ZonePath(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }

    void UseTz(const char* value)
    {
        // tzset applies the new TZ at once, before the next InitTimeZones reads it.
        setenv("TZ", value, 1);
        tzset();
    }

    QTemporaryDir tmp_;
    QString savedCwd_;
    std::optional<std::string> savedTz_;
};

std::string ProgramDir()
{
    // The build sets this to the folder holding the generated rule files. It is empty when unset,
    // which the test that needs it treats as a failure.
    const char* dir = std::getenv("PROGRAM_DIR");
    return dir != nullptr ? dir : "";
}

} // namespace

TEST(TransitionDate, RelativeAbsoluteAndInvalidRules)
{
    SYSTEMTIME absolute;
    absolute.wYear = 2010;
    absolute.wMonth = 3;
    absolute.wDay = 14;
    absolute.wHour = 2;
    absolute.wMinute = 30;
    SYSTEMTIME withSeconds = Relative(6, 6, 4, 23);
    withSeconds.wMinute = 59;
    withSeconds.wSecond = 58;
    withSeconds.wMilliseconds = 500;
    // Weekday 7, month 13 and occurrence 0 each lie just outside their range.
    SYSTEMTIME badWeekday = Relative(3, 7, 2, 2);
    SYSTEMTIME badMonth = Relative(13, 0, 1, 2);
    SYSTEMTIME badOccurrence = Relative(3, 0, 0, 2);

    // In February 2026 the 1st is a Sunday, so its Sundays are the 1st, 8th, 15th and 22nd, and
    // occurrence 5 gives the 22nd. In June 2025 the fourth Saturday is the 28th, and the rule's
    // time of 23:59:58.500 is kept in full.
    struct Case {
        const char* what;
        SYSTEMTIME rule;
        int year;
        TDateTime expected;
    } cases[] = {
        {"second Sunday of March 2007", Relative(3, 0, 2, 2), 2007, At(2007, 3, 11, 2)},
        {"first Sunday of November 2007", Relative(11, 0, 1, 2), 2007, At(2007, 11, 4, 2)},
        {"first Sunday on the 1st", Relative(3, 0, 1, 2), 2026, At(2026, 3, 1, 2)},
        {"last Sunday, five in the month", Relative(3, 0, 5, 2), 2026, At(2026, 3, 29, 2)},
        {"last Sunday, four in the month", Relative(2, 0, 5, 2), 2026, At(2026, 2, 22, 2)},
        {"last Sunday of December", Relative(12, 0, 5, 2), 2026, At(2026, 12, 27, 2)},
        {"last Saturday of a leap February", Relative(2, 6, 5, 0), 2024, At(2024, 2, 24)},
        {"fourth Saturday with seconds", withSeconds, 2025, dt::EncodeDateTime(2025, 6, 28, 23, 59, 58, 500)},
        {"absolute date ignores the year", absolute, 2031, At(2010, 3, 14, 2, 30)},
        {"weekday 7", badWeekday, 2007, 0},
        {"month 13", badMonth, 2007, 0},
        {"occurrence 0", badOccurrence, 2007, 0},
        {"year 0", Relative(3, 0, 2, 2), 0, 0},
    };
    // Half a millisecond of tolerance demands the exact millisecond. 0 is the result for every
    // rule that names no real date and for year 0.
    for (const Case& c : cases)
        EXPECT_NEAR(TransitionDate(c.rule, static_cast<unsigned short>(c.year)), c.expected, kOneMs / 2) << c.what;
}

TEST(TimeTool, IsDstEdges)
{
    TkvTimeZoneInformation newYork("New York");
    newYork.AddRuleSet(UsOld(300), 0, true);
    newYork.AddRuleSet(Us2007(300), 2007, true);

    // Southern hemisphere: daylight from the first Sunday of October to the first Sunday of April.
    TkvTimeZoneInformation sydney("Sydney");
    // The daylight date in October comes after the standard date in April, so daylight time spans
    // the turn of the year. IsDst must be true outside the April-to-October span.
    sydney.AddRuleSet(Record(-600, Relative(10, 0, 1, 2), Relative(4, 0, 1, 3)), 0, true);

    SYSTEMTIME dstOn, dstOff;
    dstOn.wYear = dstOff.wYear = 2010;
    dstOn.wMonth = 3;
    dstOn.wDay = 14;
    dstOn.wHour = 2;
    dstOff.wMonth = 11;
    dstOff.wDay = 7;
    dstOff.wHour = 2;
    TkvTimeZoneInformation fixed("Fixed dates");
    // With wYear 2010 both dates are absolute. The cases and the last two checks show every other
    // year getting the 2010 dates back, so July 2030 falls outside daylight time.
    fixed.AddRuleSet(Record(300, dstOn, dstOff), 0, true);

    TkvTimeTool ny(&newYork), south(&sydney), abs(&fixed);
    struct Case {
        const char* what;
        const TkvTimeTool& tool;
        TDateTime local;
        bool dst;
    } cases[] = {
        {"2007 spring, one minute before", ny, At(2007, 3, 11, 1, 59), false},
        {"2007 spring, at the change", ny, At(2007, 3, 11, 2, 0), true},
        {"2007 autumn, one minute before", ny, At(2007, 11, 4, 1, 59), true},
        {"2007 autumn, at the change", ny, At(2007, 11, 4, 2, 0), false},
        {"2006 uses the older rules: mid March", ny, At(2006, 3, 20, 12), false},
        {"2006 first Sunday of April", ny, At(2006, 4, 2, 2, 0), true},
        {"2006 last Sunday of October", ny, At(2006, 10, 29, 1, 59), true},
        {"southern January", south, At(2025, 1, 15, 12), true},
        {"southern June", south, At(2025, 6, 15, 12), false},
        {"southern December", south, At(2025, 12, 15, 12), true},
        {"southern end of daylight", south, At(2025, 4, 6, 3, 0), false},
        {"southern start of daylight", south, At(2025, 10, 5, 2, 0), true},
        {"absolute dates, their own year", abs, At(2010, 7, 1), true},
        {"absolute dates, another year", abs, At(2030, 7, 1), false},
        {"undecodable date", ny, 1e12, false},
    };
    // At the exact minute of a rule the new state already applies: 2:00 on a spring change is
    // daylight time, and 2:00 on an autumn change is standard time. 1e12 days lies beyond any date
    // that decodes and must count as standard time.
    for (const Case& c : cases)
        EXPECT_EQ(c.tool.IsDst(c.local), c.dst) << c.what;

    // DaylightStart and StandardStart return the 2010 dates whatever year is asked for.
    EXPECT_DOUBLE_EQ(abs.DaylightStart(1999), abs.DaylightStart(2030));
    EXPECT_DOUBLE_EQ(abs.StandardStart(1999), At(2010, 11, 7, 2));
}

TEST(TimeTool, YearsBeyondTheTableMatchTheTable)
{
    TkvTimeZoneInformation zone("New York");
    zone.AddRuleSet(Us2007(300), 0, true);
    TkvTimeTool tool(&zone);
    // DstTable is indexed by year, so its last index is also the last year it holds. It must reach
    // at least 99 years past the current one.
    const int last = static_cast<int>(tool.DstTable.size()) - 1;
    ASSERT_GE(last, dt::DecodeDate(dt::Now()).year + 99);
    EXPECT_DOUBLE_EQ(tool.DstTable[last].first, tool.DaylightStart(last));
    EXPECT_DOUBLE_EQ(tool.DstTable[last].second, tool.StandardStart(last));
    // At the last table year and beyond it, the computed boundaries must behave like the table's.
    // One minute before a start is still standard time, the start itself is daylight time, and the
    // reverse holds at the standard start.
    for (int year : {last, last + 1, last + 50}) {
        TDateTime start = tool.DaylightStart(year);
        EXPECT_FALSE(tool.IsDst(start - kOneMs * 60000)) << year;
        EXPECT_TRUE(tool.IsDst(start)) << year;
        EXPECT_TRUE(tool.IsDst(tool.StandardStart(year) - kOneMs * 60000)) << year;
        EXPECT_FALSE(tool.IsDst(tool.StandardStart(year))) << year;
    }
}

TEST(TimeTool, ToUtcBiasRules)
{
    // Without daylight saving only Bias counts, never StandardBias.
    TkvTimeZoneInformation plain("Plain");
    TIME_ZONE_INFORMATION noDst;
    noDst.Bias = 300;
    noDst.StandardBias = 60;
    plain.AddRuleSet(noDst, 0, true);
    // 12:00 plus 300 minutes gives 17:00, even though StandardBias is 60.
    EXPECT_NEAR(TkvTimeTool(&plain).ToUtc(At(2025, 5, 1, 12)), At(2025, 5, 1, 17), kOneMs);

    // A rule that names no real date (weekday 7, month 13) is taken as no daylight saving.
    for (TIME_ZONE_INFORMATION broken : {Record(300, Relative(3, 7, 2, 2), Relative(11, 0, 1, 2)),
                                         Record(300, Relative(3, 0, 2, 2), Relative(13, 0, 1, 2))}) {
        TkvTimeZoneInformation zone("Broken");
        zone.AddRuleSet(broken, 0, true);
        TkvTimeTool tool(&zone);
        EXPECT_FALSE(tool.HasDaylight);
        EXPECT_TRUE(tool.DstTable.empty());
        EXPECT_FALSE(tool.IsDst(At(2025, 7, 1)));
        EXPECT_NEAR(tool.ToUtc(At(2025, 7, 1, 12)), At(2025, 7, 1, 17), kOneMs);
    }

    // Mixed sets: a year whose set has no daylight saving keeps standard time.
    TkvTimeZoneInformation mixed("Mixed");
    mixed.AddRuleSet(noDst, 0, true);
    mixed.AddRuleSet(Us2007(300), 2007, true);
    TkvTimeTool tool(&mixed);
    // In this zone the year-0 set counts its StandardBias: 300 + 60 = 360 minutes, so 12:00
    // becomes 18:00, unlike the zone that has no daylight saving at all.
    EXPECT_FALSE(tool.IsDst(At(2006, 7, 1)));
    EXPECT_NEAR(tool.ToUtc(At(2006, 7, 1, 12)), At(2006, 7, 1, 18), kOneMs); // Bias + StandardBias
    // 2007 has daylight saving in July: 300 - 60 = 240 minutes, so 12:00 becomes 16:00.
    EXPECT_NEAR(tool.ToUtc(At(2007, 7, 1, 12)), At(2007, 7, 1, 16), kOneMs);
}

TEST(ZoneRuleSets, OrderAndReplacement)
{
    TkvTimeZoneInformation zone("Z");
    auto withBias = [](int bias) {
        TIME_ZONE_INFORMATION info;
        info.Bias = bias;
        return info;
    };
    zone.AddRuleSet(withBias(1), 0, true);
    zone.AddRuleSet(withBias(2), 0, true); // dropped: the zone already has a set
    zone.AddRuleSet(withBias(3), 2007, true);
    zone.AddRuleSet(withBias(4), 1990, true);
    zone.AddRuleSet(withBias(5), 2020, true);
    zone.AddRuleSet(withBias(6), 2007, true);  // replaces
    zone.AddRuleSet(withBias(7), 2007, false); // goes in front
    // The expected order is by FirstYear, newest first, with the last 2007 set in front of the one
    // it did not replace.
    std::vector<std::pair<int, int>> got;
    for (const auto& set : zone.RuleSets)
        got.emplace_back(set->FirstYear, set->Info.Bias);
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{2020, 5}, {2007, 7}, {2007, 6}, {1990, 4}, {0, 1}}));
    // The expected values show lookup taking the first set in that order whose FirstYear is not
    // after the year. 2019 finds the front 2007 set, and 1989 falls through to the year-0 set.
    EXPECT_EQ(zone.RuleInfoForYear(2019)->Bias, 7);
    EXPECT_EQ(zone.RuleInfoForYear(1989)->Bias, 1);
    // Sets change at midnight on 1 January, so the last minute of 2006 still uses the 1990 set.
    EXPECT_EQ(zone.RuleSetForDate(At(2006, 12, 31, 23, 59))->Info.Bias, 4);
    EXPECT_EQ(zone.RuleSetForDate(At(2007, 1, 1))->Info.Bias, 7);
}

TEST_F(TimeZoneFixture, LoaderFileNameRules)
{
    WriteZone("Eastern", UsOld(300));
    WriteZone("Eastern [2007]", Us2007(300));
    WriteZone("Eastern [abc]", Us2007(1)); // year 0 into a zone that has its base set: dropped
    WriteZone("Alone [abc]", Us2007(2));   // alone: the base set
    WriteZone("eastern [2020]", Us2007(10));
    WriteZone("Eastern [2020].tzi", Us2007(11)); // same zone and year, later in sorted order: wins
    WriteZone("Pacific.tzi", Us2007(480));
    WriteZone("  Spaced  [1999]", Us2007(3));
    WriteZone("Short", Us2007(4), 171);
    WriteZone("Long", Us2007(5), 200);
    WriteZone(".Hidden", Us2007(6));
    // A folder named like a rule file is not read as one. Neither is the hidden file, and Short at
    // 171 bytes is rejected while Long at 200 is used.
    QDir(tmp_.path() + "/TimeZone").mkdir("Folder [2001]");
    UseTz("UTC0");

    // Names come out sorted. Each zone name is the file name with outer spaces trimmed and
    // everything from the bracketed year on removed, while a plain .tzi ending stays part of the
    // name.
    InitTimeZones(Base());
    ASSERT_NE(ZoneList, nullptr);
    std::vector<std::string> names;
    for (const auto& [name, zone] : *ZoneList)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alone", "Eastern", "Long", "Pacific.tzi", "Spaced"}));

    // FindZone ignores case, and eastern [2020] joined the same zone as Eastern.
    TkvTimeZoneInformation* eastern = FindZone("EASTERN");
    ASSERT_NE(eastern, nullptr);
    // The three sets are 2020 from the .tzi file, 2007, and the yearless base with bias 300. The
    // [abc] file for this zone was dropped.
    ASSERT_EQ(eastern->RuleSets.size(), 3u);
    EXPECT_EQ(eastern->RuleSets[0]->FirstYear, 2020);
    EXPECT_EQ(eastern->RuleSets[0]->Info.Bias, 11);
    EXPECT_EQ(eastern->RuleSets[1]->FirstYear, 2007);
    EXPECT_EQ(eastern->RuleSets[2]->FirstYear, 0);
    EXPECT_EQ(eastern->RuleSets[2]->Info.Bias, 300);
    EXPECT_EQ(FindZone("Alone")->FirstRuleInfo()->Bias, 2);
    EXPECT_EQ(FindZone("Spaced")->RuleSets[0]->FirstYear, 1999);
    EXPECT_EQ(FindZone("Long")->FirstRuleInfo()->Bias, 5);

    // Dates in 2006 use the yearless file, dates from 1 January 2007 the dated one.
    TkvTimeTool tool(eastern);
    // Under the older rules, 20 March 2006 is standard time, 5 hours behind UTC. In 2007 daylight
    // saving began on 11 March, so the same day is 4 hours behind.
    EXPECT_NEAR(tool.ToUtc(At(2006, 3, 20, 12)), At(2006, 3, 20, 17), kOneMs);
    EXPECT_NEAR(tool.ToUtc(At(2007, 3, 20, 12)), At(2007, 3, 20, 16), kOneMs);

    // The folder became the current directory; unknown names fall back to the local zone.
    EXPECT_EQ(QDir::current().canonicalPath(), QDir(tmp_.path() + "/TimeZone").canonicalPath());
    EXPECT_EQ(FindZone("Short"), LocalZone);
    EXPECT_EQ(FindZone(""), LocalZone);
}

// A year no date can reach must not become the newest set of every date.
TEST_F(TimeZoneFixture, RuleFileYearOutsideTheCalendarNeverApplies)
{
    WriteZone("New York [2007]", Us2007(300));
    WriteZone("New York [10000]", Us2007(0));
    WriteZone("New York [-3]", Us2007(60));
    WriteZone("Chicago [2007]", Us2007(360));
    // This TZ string gives bias 300 with the US 2007 rules, and the local zone is expected to
    // resolve to New York.
    UseTz("EST5EDT,M3.2.0,M11.1.0");

    InitTimeZones(Base());
    ASSERT_NE(NewYorkZone, nullptr);
    // Only the 2007 file remains: years outside 0..9999 are rejected with one note each.
    ASSERT_EQ(NewYorkZone->RuleSets.size(), 1u);
    EXPECT_EQ(NewYorkZone->RuleSets[0]->FirstYear, 2007);
    EXPECT_EQ(LocalZone, NewYorkZone);
    TkvTimeTool tool(NewYorkZone);
    // July 2025 is daylight time under the 2007 set, so 12:00 becomes 16:00.
    EXPECT_NEAR(tool.ToUtc(At(2025, 7, 1, 12)), At(2025, 7, 1, 16), kOneMs);
    EXPECT_EQ(TakeTimeZoneNotes(), (std::vector<std::string>{
        "Time zone file New York [-3] names a year outside 0..9999; it is not used",
        "Time zone file New York [10000] names a year outside 0..9999; it is not used",
    }));
}

TEST_F(TimeZoneFixture, DamagedRuleFilesAreReported)
{
    WriteZone("Good", Us2007(300));
    WriteZone("Short", Us2007(300), 171);
    WriteZone("Empty", Us2007(300), 0);
    WriteZone("Far Away", Us2007(1441));
    // Bias 0 with DaylightBias -5000 is rejected as an offset of more than 24 hours, the same note
    // a bias of 1441 minutes gets, one more than 24 × 60.
    WriteZone("Far Daylight", Record(0, Relative(3, 0, 2, 2), Relative(11, 0, 1, 2), -5000));
    WriteZone("Month Thirteen", Record(300, Relative(13, 0, 2, 2), Relative(11, 0, 1, 2)));
    UseTz("UTC0");
    InitTimeZones(Base());

    std::vector<std::string> names;
    for (const auto& [name, zone] : *ZoneList)
        names.push_back(name);
    // Impossible offsets are not used; impossible dates leave the zone without daylight saving.
    EXPECT_EQ(names, (std::vector<std::string>{"Good", "Month Thirteen"}));
    EXPECT_FALSE(FindZone("Month Thirteen")->RuleSets[0]->HasDaylight);
    EXPECT_EQ(TakeTimeZoneNotes(), (std::vector<std::string>{
        "Time zone file Empty is shorter than 172 bytes; it is not used",
        "Time zone file Far Away is damaged (an offset from UTC of more than 24 hours); it is not used",
        "Time zone file Far Daylight is damaged (an offset from UTC of more than 24 hours); it is not used",
        "Time zone file Month Thirteen has impossible daylight-saving dates; its zone is used without daylight saving",
        "Time zone file Short is shorter than 172 bytes; it is not used",
    }));
    // Taking the notes clears them, so a second call returns none.
    EXPECT_TRUE(TakeTimeZoneNotes().empty());
}

TEST_F(TimeZoneFixture, MissingFolderStillGivesUsableZones)
{
    UseTz("EST5EDT,M3.2.0,M11.1.0");
    // A base with no TimeZone folder leaves ZoneList null. LocalZone, the four city zones and
    // LocalTimeTool are still set, all to one zone named Unknown.
    InitTimeZones(Base() + "/nowhere");
    EXPECT_EQ(ZoneList, nullptr);
    ASSERT_NE(LocalZone, nullptr);
    EXPECT_EQ(LocalZone->Name, "Unknown");
    for (TkvTimeZoneInformation* zone : {NewYorkZone, ChicagoZone, DenverZone, SeattleZone})
        EXPECT_EQ(zone, LocalZone);
    ASSERT_NE(LocalTimeTool, nullptr);
    // Under EST5EDT, 12:00 local in July is 16:00 UTC.
    EXPECT_NEAR(LocalTimeTool->ToUtc(At(2025, 7, 1, 12)), At(2025, 7, 1, 16), kOneMs);
}

TEST_F(TimeZoneFixture, PartialFolderResolvesMissingZonesToTheLocalOne)
{
    WriteZone("Chicago", Us2007(360));
    UseTz("CST6CDT,M3.2.0,M11.1.0");
    InitTimeZones(Base());
    // With Chicago as the only file, a matching TZ makes it the local zone, and the cities without
    // files resolve to it too.
    EXPECT_EQ(LocalZone, FindZone("Chicago"));
    EXPECT_EQ(ChicagoZone, LocalZone);
    EXPECT_EQ(NewYorkZone, LocalZone);
    EXPECT_EQ(SeattleZone, LocalZone);
}

// Rows from the IANA zone database (tests/support/make_timezone_iana_rows.py) against the rule
// files the build generates beside the program.
TEST_F(TimeZoneFixture, GeneratedRuleFilesMatchTheZoneDatabase)
{
    ASSERT_FALSE(ProgramDir().empty());
    UseTz("UTC0");
    // The second argument is the program folder holding the generated files, and each city must
    // have two sets from them. With UTC0 the local zone is Unknown.
    InitTimeZones("", ProgramDir());
    for (TkvTimeZoneInformation* zone : {NewYorkZone, ChicagoZone, DenverZone, SeattleZone}) {
        ASSERT_NE(zone, nullptr);
        EXPECT_EQ(zone->RuleSets.size(), 2u) << zone->Name;
    }
    EXPECT_EQ(LocalZone->Name, "Unknown");

    struct Row {
        const char* zone;
        int y, mo, d, h, mi;
        int uy, umo, ud, uh, umi;
    } rows[] = {
#include "support/timezone_iana_rows.inc"
    };
    for (const Row& r : rows) {
        // Asserting the name catches a row whose zone was not found, since FindZone would then
        // give the local zone instead.
        TkvTimeTool tool(FindZone(r.zone));
        ASSERT_EQ(tool.Zone->Name, r.zone);
        TDateTime local = At(r.y, r.mo, r.d, r.h, r.mi);
        // Each row gives a local wall time and the UTC time expected for it.
        EXPECT_NEAR(tool.ToUtc(local), At(r.uy, r.umo, r.ud, r.uh, r.umi), kOneMs)
            << r.zone << " " << dt::ToIsoString(local);
    }
}

TEST_F(TimeZoneFixture, DetectsTheMachineZoneFromTz)
{
    WriteZone("New York", UsOld(300));
    WriteZone("New York [2007]", Us2007(300));
    WriteZone("Chicago [2007]", Us2007(360));
    WriteZone("Denver [2007]", Us2007(420));
    WriteZone("Seattle [2007]", Us2007(480));

    struct Case {
        const char* tz;
        const char* zone;
        int bias;
        int daylightBias;
        int daylightMonth; // 0: no daylight saving in the machine's record
    } cases[] = {
        {"EST5EDT,M3.2.0,M11.1.0", "New York", 300, -60, 3},
        {"CST6CDT", "Chicago", 360, -60, 3}, // no rule: the US default
        {"America/Denver", "Denver", 420, -60, 3},
        {":America/Los_Angeles", "Seattle", 480, -60, 3},
        {"PST8PDT,M3.2.0/2:00:00,M11.1.0/2", "Seattle", 480, -60, 3},
        {"EST5EDT,M3.2.0/3,M11.1.0", "Unknown", 300, -60, 3},
        {"Europe/Berlin", "Unknown", -60, -60, 3},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "Unknown", -600, -60, 10},
        {"<+0330>-3:30", "Unknown", -210, 0, 0},
        {"EST5EDT,J60,J300", "Unknown", 300, 0, 0},          // Julian days: not expressible
        {"IST-2IDT,M3.4.4/26,M10.5.0", "Unknown", -120, 0, 0}, // hour 26: not expressible
        {"", "Unknown", 0, 0, 0},
    };
    // TZ maps to a city only when its offset and rules match that city's file. EST5 gives 5 × 60 =
    // 300 minutes, a rule-less CST6CDT takes the US default, and names like America/Denver are
    // recognised with or without a leading colon. Moving the spring change to 3:00, or any zone
    // outside the four cities, gives Unknown. The Julian-day and hour-26 rules cannot be written
    // as a SYSTEMTIME, so those records carry no daylight saving.
    for (const Case& c : cases) {
        UseTz(c.tz);
        // InitTimeZones runs again for each TZ value, replacing the zones of the previous case.
        InitTimeZones(Base());
        ASSERT_NE(LocalZone, nullptr) << c.tz;
        EXPECT_EQ(LocalZone->Name, c.zone) << c.tz;
        const TIME_ZONE_INFORMATION* info = LocalZone->FirstRuleInfo();
        EXPECT_EQ(info->Bias, c.bias) << c.tz;
        EXPECT_EQ(info->DaylightBias, c.daylightBias) << c.tz;
        EXPECT_EQ(info->DaylightDate.wMonth, c.daylightMonth) << c.tz;
        ASSERT_NE(LocalTimeTool, nullptr);
        EXPECT_EQ(LocalTimeTool->Zone, LocalZone);
    }

    // The record of "Europe/Berlin" in full: last Sunday of March 2:00 to last Sunday of October 3:00.
    UseTz("Europe/Berlin");
    TIME_ZONE_INFORMATION berlin;
    // GetTimeZoneInformation fills the record for the TZ just set, and SameZoneInfo then compares
    // it in full.
    platform::GetTimeZoneInformation(berlin);
    EXPECT_TRUE(SameZoneInfo(berlin, Record(-60, Relative(3, 0, 5, 2), Relative(10, 0, 5, 3))));
}
