/*
 * Loads time-zone rule files from a TimeZone folder into a case-insensitive zone list, resolves
 * four predefined zones and the machine's local zone, and converts local times to UTC using
 * daylight-saving rules. Each zone holds rule sets ordered by first year, newest first; a year or
 * date picks the newest set already begun, else the oldest. InitTimeZones frees everything, scans
 * the folder, resolves the predefined zones, detects the local zone and rebuilds LocalTimeTool,
 * which caches daylight transitions per year. Problems found while loading are collected as notes
 * for TakeTimeZoneNotes.
 */
#include "support/timetoolunit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdlib>

// Owns every listed zone. The zone pointers below point into it or at the unlisted Unknown zone,
// and must be cleared before it is emptied.
TkvZoneList* ZoneList = nullptr;
TkvTimeZoneInformation* NewYorkZone = nullptr;
TkvTimeZoneInformation* ChicagoZone = nullptr;
TkvTimeZoneInformation* DenverZone = nullptr;
TkvTimeZoneInformation* SeattleZone = nullptr;
TkvTimeZoneInformation* LocalZone = nullptr;
// Rebuilt by MakePredefinedZones for LocalZone, and deleted whenever its zone is about to go.
TkvTimeTool* LocalTimeTool = nullptr;

namespace {

// The "Unknown" zone made from the machine's record when no predefined zone matches.
TkvTimeZoneInformation* UnknownZone = nullptr;

// What loading found wrong with rule files, until the program takes it for its log.
std::vector<std::string> ZoneNotes;

// Real zones lie within 14 hours of UTC; a record beyond a day is damaged.
bool PlausibleOffsets(const TIME_ZONE_INFORMATION& info)
{
    // The sums are done in 64 bits so extreme field values cannot overflow. For example, Bias 300
    // with DaylightBias -60 gives 300 and 240 minutes, both within ±1440.
    const std::int64_t bias = info.Bias;
    for (std::int64_t offset : {bias, bias + info.StandardBias, bias + info.DaylightBias})
        if (offset < -1440 || offset > 1440)
            return false;
    return true;
}

// Day numbers of 1 Jan 0001 and of the day after 31 Dec 9999: the range a date can decode in.
const double kFirstDay = -693593.0;
const double kEndDay = 2958466.0;

bool ValidRecord(const TIME_ZONE_INFORMATION& info)
{
    // Both transitions must pass. The month-zero StandardDate, meaning no daylight saving, is
    // tested separately by the callers.
    return ValidTransitionRule(info.StandardDate) && ValidTransitionRule(info.DaylightDate);
}

int CurrentYear()
{
    return dt::DecodeDate(dt::Now()).year;
}

// The rule set that applies to a year: the newest whose first year is at most that year,
// else the oldest.
const TkvTimeZone* RuleSetForYear(const TkvTimeZoneInformation* zone, int year)
{
    // Relies on RuleSets being in descending FirstYear order, as AddRuleSet keeps them. With sets
    // for 2007 and 0, year 2010 gets the 2007 set and year 1990 the 0 set.
    if (zone == nullptr || zone->RuleSets.empty())
        return nullptr;
    if (zone->RuleSets.size() == 1)
        return zone->RuleSets.front().get();
    for (const auto& set : zone->RuleSets)
        if (set->FirstYear <= year)
            return set.get();
    return zone->RuleSets.back().get();
}

int CompareNames(const std::string& a, const std::string& b)
{
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive);
}

TkvTimeZoneInformation* ListedZone(const std::string& name)
{
    if (ZoneList == nullptr || name.empty())
        return nullptr;
    // ZoneNameLess makes this lookup case-insensitive, so "new york" finds "New York".
    auto it = ZoneList->find(name);
    return it == ZoneList->end() ? nullptr : it->second.get();
}

bool Listed(const TkvTimeZoneInformation* zone)
{
    // True only when zone is the very object the list holds under its name; an unlisted zone with
    // the same name does not count.
    return zone != nullptr && ZoneList != nullptr && ListedZone(zone->Name) == zone;
}

// "Name [2007]" -> ("Name", 2007); without a bracketed part the whole name and year 0.
void SplitZoneFileName(const std::string& fileName, std::string& zoneName, int& year)
{
    // Uses the first '[' and the first ']'. "Denver [2007]" gives "Denver" and 2007, while "Denver
    // [x]" gives "Denver" and year 0.
    std::size_t p = fileName.find('[');
    std::size_t q = fileName.find(']');
    if (p == std::string::npos || q == std::string::npos || q <= p) {
        zoneName = fileName;
        year = 0;
        return;
    }
    bool ok = false;
    year = QString::fromStdString(fileName.substr(p + 1, q - p - 1)).trimmed().toInt(&ok);
    if (!ok)
        year = 0;
    zoneName = QString::fromStdString(fileName.substr(0, p)).trimmed().toStdString();
}

} // namespace

bool ZoneNameLess::operator()(const std::string& a, const std::string& b) const
{
    return CompareNames(a, b) < 0;
}

bool ValidTransitionRule(const SYSTEMTIME& rule)
{
    // An absolute rule (wYear set) must name a real date. A recurring rule names a weekday 0..6
    // and an occurrence 1..5, where 5 means the last in the month.
    if (rule.wMonth < 1 || rule.wMonth > 12)
        return false;
    if (rule.wYear != 0)
        return dt::IsValidDate(rule.wYear, rule.wMonth, rule.wDay);
    return rule.wDayOfWeek <= 6 && rule.wDay >= 1 && rule.wDay <= 5;
}

TDateTime TransitionDate(const SYSTEMTIME& rule, unsigned short year)
{
    // An invalid rule yields 0, the same value DaylightStart and StandardStart return for "no
    // transition".
    if (!ValidTransitionRule(rule))
        return 0;
    double day;
    if (rule.wYear != 0) {
        day = dt::EncodeDate(rule.wYear, rule.wMonth, rule.wDay);
    } else {
        if (!dt::IsValidDate(year, rule.wMonth, 1))
            return 0;
        const int weekday = rule.wDayOfWeek; // 0 = Sunday
        if (rule.wDay == 5) {
            double last = dt::EncodeDate(year, rule.wMonth, dt::DaysInMonth(year, rule.wMonth));
            // DayOfWeek counts from 1, so subtracting 1 lines it up with wDayOfWeek. Last Sunday
            // of October 2024: the 31st is a Thursday (4), and going (4 - 0 + 7) % 7 = 4 days back
            // gives the 27th.
            int lastWeekday = dt::DayOfWeek(last) - 1;
            day = last - ((lastWeekday - weekday + 7) % 7);
        } else {
            double first = dt::EncodeDate(year, rule.wMonth, 1);
            int firstWeekday = dt::DayOfWeek(first) - 1;
            // Second Sunday of March 2024: the 1st is a Friday (5), (0 - 5 + 7) % 7 = 2 gives the
            // 3rd, and one more week gives the 10th.
            day = first + ((weekday - firstWeekday + 7) % 7) + (rule.wDay - 1) * 7;
        }
    }
    // The time of day as a fraction of a day: 02:00 is 7,200,000 ms, which is 1/12 of a day.
    double ms = ((rule.wHour * 60.0 + rule.wMinute) * 60.0 + rule.wSecond) * 1000.0 + rule.wMilliseconds;
    return dt::ComposeDateTime(day, ms / dt::MSecsPerDay);
}

// ---------------------------------------------------------------------------------------------

TkvTimeZone::TkvTimeZone(const TIME_ZONE_INFORMATION& info, int firstYear) : Info(info), FirstYear(firstYear)
{
    // A set with a first year outside 1..9999, including a year-0 set, leaves StartDate unassigned
    // here.
    if (FirstYear >= 1 && FirstYear <= 9999)
        StartDate = static_cast<int>(dt::EncodeDate(FirstYear, 1, 1));
    // The biases are minutes that ToUtc adds to local time, converted to days. Bias 300 with
    // DaylightBias -60 gives 240 / 1440 ≈ 0.1667 days in summer.
    StandardBiasDays = (static_cast<double>(Info.Bias) + Info.StandardBias) / 1440.0;
    DaylightBiasDays = (static_cast<double>(Info.Bias) + Info.DaylightBias) / 1440.0;
    BiasDays = Info.Bias / 1440.0;
    // A transition that names no real date would leave the zone without a defined daylight
    // period (and the date search without an end): such a set keeps standard time all year.
    HasDaylight = Info.StandardDate.wMonth != 0 && ValidRecord(Info);
}

void TkvTimeZoneInformation::AddRuleSet(const TIME_ZONE_INFORMATION& info, int firstYear, bool replace)
{
    auto set = std::make_unique<TkvTimeZone>(info, firstYear);
    // A year-0 set is only a fallback. It is kept when no set exists yet, and otherwise dropped
    // even with replace; dated sets added later insert ahead of it, so it ends up last.
    if (firstYear == 0) {
        if (RuleSets.empty())
            RuleSets.push_back(std::move(set));
        return;
    }
    for (auto it = RuleSets.begin(); it != RuleSets.end(); ++it) {
        // Inserting before the first older set keeps descending FirstYear order: adding 2010 to
        // [2015, 2007] gives [2015, 2010, 2007].
        if ((*it)->FirstYear < firstYear) {
            RuleSets.insert(it, std::move(set));
            return;
        }
        if ((*it)->FirstYear == firstYear) {
            // The same first year either replaces the existing set or sits just before it.
            if (replace)
                *it = std::move(set);
            else
                RuleSets.insert(it, std::move(set));
            return;
        }
    }
    RuleSets.push_back(std::move(set));
}

const TIME_ZONE_INFORMATION* TkvTimeZoneInformation::FirstRuleInfo() const
{
    // The front set is the one with the newest first year.
    return RuleSets.empty() ? nullptr : &RuleSets.front()->Info;
}

const TIME_ZONE_INFORMATION* TkvTimeZoneInformation::RuleInfoForYear(int year) const
{
    const TkvTimeZone* set = RuleSetForYear(this, year);
    return set == nullptr ? nullptr : &set->Info;
}

const TkvTimeZone* TkvTimeZoneInformation::RuleSetForDate(TDateTime date) const
{
    if (RuleSets.empty())
        return nullptr;
    if (RuleSets.size() == 1)
        return RuleSets.front().get();
    // StartDate is 1 January of the set's first year, so the first set starting on or before the
    // date is the newest one in force.
    for (const auto& set : RuleSets)
        if (set->StartDate <= date)
            return set.get();
    return RuleSets.back().get();
}

bool TkvTimeZoneInformation::HasDaylightSaving() const
{
    return std::any_of(RuleSets.begin(), RuleSets.end(), [](const auto& set) { return set->HasDaylight; });
}

// ---------------------------------------------------------------------------------------------

TkvTimeTool::TkvTimeTool()
{
    SetZone(nullptr);
}

TkvTimeTool::TkvTimeTool(const TkvTimeZoneInformation* zone)
{
    SetZone(zone);
}

void TkvTimeTool::SetZone(const TkvTimeZoneInformation* zone)
{
    Zone = zone != nullptr ? zone : LocalZone;
    // A null zone with no LocalZone leaves every bias at 0 and no daylight saving, so ToUtc
    // returns its input unchanged.
    SeveralRuleSets = Zone != nullptr && Zone->HasSeveralRuleSets();
    HasDaylight = Zone != nullptr && Zone->HasDaylightSaving();
    FirstRuleSet = Zone != nullptr ? Zone->FirstRuleSet() : nullptr;
    BiasDays = FirstRuleSet != nullptr ? FirstRuleSet->BiasDays : 0;
    DaylightBiasDays = FirstRuleSet != nullptr ? FirstRuleSet->DaylightBiasDays : 0;
    StandardBiasDays = FirstRuleSet != nullptr ? FirstRuleSet->StandardBiasDays : 0;

    DstTable.clear();
    if (!HasDaylight)
        return;
    // Years from 1 to 99 past the current year are precomputed. Index 0 stays (0, 0), and later
    // years are worked out on each IsDst call.
    const int length = CurrentYear() + 100;
    DstTable.resize(length, {0.0, 0.0});
    for (int y = 1; y < length; ++y)
        DstTable[y] = {DaylightStart(y), StandardStart(y)};
}

// A year whose rule set has no daylight saving gets (0, 0): standard time all year.
TDateTime TkvTimeTool::DaylightStart(int year) const
{
    const TkvTimeZone* set = RuleSetForYear(Zone, year);
    // Years outside the unsigned short range cannot be passed to TransitionDate and count as
    // having no transition.
    if (set == nullptr || !set->HasDaylight || year < 0 || year > 0xFFFF)
        return 0;
    return TransitionDate(set->Info.DaylightDate, static_cast<unsigned short>(year));
}

TDateTime TkvTimeTool::StandardStart(int year) const
{
    const TkvTimeZone* set = RuleSetForYear(Zone, year);
    if (set == nullptr || !set->HasDaylight || year < 0 || year > 0xFFFF)
        return 0;
    return TransitionDate(set->Info.StandardDate, static_cast<unsigned short>(year));
}

bool TkvTimeTool::IsDst(TDateTime localTime) const
{
    // Non-finite values and dates outside the decodable range count as standard time instead of
    // being decoded.
    if (!std::isfinite(localTime) || localTime <= kFirstDay - 1 || localTime >= kEndDay)
        return false;
    const int year = dt::DecodeDate(localTime).year;
    if (year < 1 || year > 9999)
        return false;
    TDateTime daylight, standard;
    if (year < static_cast<int>(DstTable.size())) {
        daylight = DstTable[year].first;
        standard = DstTable[year].second;
    } else {
        daylight = DaylightStart(year);
        standard = StandardStart(year);
    }
    // When daylight comes before standard (northern hemisphere), DST runs from the daylight start
    // up to the standard start. A year without daylight saving has both at 0, so this range is
    // empty.
    if (daylight <= standard)
        return daylight <= localTime && localTime < standard;
    // Otherwise the daylight period spans the year end (southern hemisphere): it covers times
    // before the standard start or from the daylight start on.
    return localTime < standard || localTime >= daylight;
}

TDateTime TkvTimeTool::ToUtc(TDateTime localTime) const
{
    // UTC equals local time plus the bias in days: Bias 300 at 12:00 local gives 17:00 UTC.
    if (!HasDaylight)
        return localTime + BiasDays;
    if (!SeveralRuleSets)
        return localTime + (IsDst(localTime) ? DaylightBiasDays : StandardBiasDays);
    // set cannot be null here, because HasDaylight needs at least one rule set. The biases come
    // from the set in force on that date, while IsDst uses the set for the year.
    const TkvTimeZone* set = Zone->RuleSetForDate(localTime);
    return localTime + (IsDst(localTime) ? set->DaylightBiasDays : set->StandardBiasDays);
}

// ---------------------------------------------------------------------------------------------

TkvTimeZoneInformation* FindZone(const std::string& name)
{
    TkvTimeZoneInformation* zone = ListedZone(name);
    // Unknown or empty names fall back to the local zone, which may itself be null.
    return zone != nullptr ? zone : LocalZone;
}

bool ReadZoneFile(const std::string& fileName, TIME_ZONE_INFORMATION& info)
{
    QFile file(QString::fromStdString(fileName));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Only the first kTimeZoneRecordSize bytes are read. A shorter file fails; the rest of a
    // longer file is ignored.
    QByteArray bytes = file.read(platform::kTimeZoneRecordSize);
    if (bytes.size() < static_cast<qsizetype>(platform::kTimeZoneRecordSize))
        return false;
    info = platform::DecodeTimeZoneRecord(reinterpret_cast<const unsigned char*>(bytes.constData()));
    return true;
}

void ClearZoneList()
{
    // The first call creates the list instead of clearing it.
    if (ZoneList == nullptr) {
        ZoneList = new TkvZoneList;
        return;
    }
    // Nothing may keep pointing into the zones that go.
    if (LocalTimeTool != nullptr && Listed(LocalTimeTool->Zone)) {
        delete LocalTimeTool;
        LocalTimeTool = nullptr;
    }
    for (TkvTimeZoneInformation** zone : {&NewYorkZone, &ChicagoZone, &DenverZone, &SeattleZone, &LocalZone})
        if (Listed(*zone))
            *zone = nullptr;
    ZoneList->clear();
}

void LoadZoneFiles(const std::vector<std::string>& files)
{
    // An empty file list keeps the current zones instead of clearing them.
    if (files.empty())
        return;
    ClearZoneList();
    for (const std::string& path : files) {
        QFileInfo fi(QString::fromStdString(path));
        TIME_ZONE_INFORMATION info;
        if (!fi.exists())
            continue;
        const std::string file = fi.fileName().toStdString();
        if (!ReadZoneFile(path, info)) {
            ZoneNotes.push_back("Time zone file " + file +
                                (fi.size() < static_cast<qint64>(platform::kTimeZoneRecordSize)
                                     ? " is shorter than " + std::to_string(platform::kTimeZoneRecordSize) + " bytes"
                                     : std::string(" cannot be read")) +
                                "; it is not used");
            continue;
        }
        if (!PlausibleOffsets(info)) {
            ZoneNotes.push_back("Time zone file " + file + " is damaged (an offset from UTC of more than 24 hours); it is not used");
            continue;
        }
        // The zone is still loaded; its TkvTimeZone sets HasDaylight false, so it keeps standard
        // time all year.
        if (info.StandardDate.wMonth != 0 && !ValidRecord(info))
            ZoneNotes.push_back("Time zone file " + file +
                                " has impossible daylight-saving dates; its zone is used without daylight saving");
        std::string zoneName;
        int year = 0;
        SplitZoneFileName(fi.fileName().toStdString(), zoneName, year);
        // A year no date can fall in would leave the set without a start date, making it the
        // newest set for every date and for local-zone detection: such a file never applies.
        if (year < 0 || year > 9999) {
            ZoneNotes.push_back("Time zone file " + file + " names a year outside 0..9999; it is not used");
            continue;
        }
        // Names that differ only in case or in spaces around the bracket land in the same zone.
        // With replace true, a later file for the same year overrides an earlier one, so the
        // sorted order decides.
        auto& slot = (*ZoneList)[zoneName];
        if (!slot)
            slot = std::make_unique<TkvTimeZoneInformation>(zoneName);
        slot->AddRuleSet(info, year, true);
    }
}

void ScanZoneFolder(const std::string& baseFolder)
{
    QDir base(QString::fromStdString(baseFolder));
    if (baseFolder.empty() || !base.exists() || !base.exists(QStringLiteral("TimeZone")))
        return;
    QDir folder(base.filePath(QStringLiteral("TimeZone")));
    if (!QFileInfo(folder.path()).isDir())
        return;
    // This also makes the zone folder the process's current directory.
    QDir::setCurrent(folder.absolutePath());
    std::vector<std::string> files;
    for (const QFileInfo& fi : folder.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort))
        files.push_back(fi.absoluteFilePath().toStdString());
    // A case-insensitive sort of the full paths fixes the order in which same-year files replace
    // each other.
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) { return CompareNames(a, b) < 0; });
    LoadZoneFiles(files);
}

bool SameZoneInfo(const TIME_ZONE_INFORMATION& a, const TIME_ZONE_INFORMATION& b)
{
    auto same = [](const SYSTEMTIME& x, const SYSTEMTIME& y) {
        return x.wYear == y.wYear && x.wMonth == y.wMonth && x.wDayOfWeek == y.wDayOfWeek && x.wDay == y.wDay &&
               x.wHour == y.wHour && x.wMinute == y.wMinute && x.wSecond == y.wSecond &&
               x.wMilliseconds == y.wMilliseconds;
    };
    // Compares the bias and both transition rules with their biases, field by field; no other
    // field of the record is compared.
    return a.Bias == b.Bias && same(a.StandardDate, b.StandardDate) && a.StandardBias == b.StandardBias &&
           same(a.DaylightDate, b.DaylightDate) && a.DaylightBias == b.DaylightBias;
}

void DetectLocalZone()
{
    TIME_ZONE_INFORMATION machine;
    platform::GetTimeZoneInformation(machine);
    // Order decides ties: the first predefined zone whose newest rule set equals the machine
    // record wins.
    for (TkvTimeZoneInformation* zone : {NewYorkZone, ChicagoZone, DenverZone, SeattleZone}) {
        // A predefined zone without a rule file takes no part in the comparison.
        if (zone != nullptr && zone != UnknownZone && zone->FirstRuleInfo() != nullptr &&
            SameZoneInfo(machine, *zone->FirstRuleInfo())) {
            LocalZone = zone;
            return;
        }
    }
    if (UnknownZone == nullptr)
        UnknownZone = new TkvTimeZoneInformation("Unknown");
    // The Unknown zone is reused across calls and refilled with the machine record as its only,
    // year-0 rule set.
    UnknownZone->RuleSets.clear();
    UnknownZone->AddRuleSet(machine, 0, true);
    LocalZone = UnknownZone;
}

void MakePredefinedZones()
{
    NewYorkZone = ListedZone("New York");
    ChicagoZone = ListedZone("Chicago");
    SeattleZone = ListedZone("Seattle");
    DenverZone = ListedZone("Denver");
    DetectLocalZone();
    // A predefined zone without a rule file stands for the machine's zone rather than nothing.
    for (TkvTimeZoneInformation** zone : {&NewYorkZone, &ChicagoZone, &SeattleZone, &DenverZone})
        if (*zone == nullptr)
            *zone = LocalZone;
    // The old tool is replaced, since LocalZone may just have changed.
    delete LocalTimeTool;
    LocalTimeTool = new TkvTimeTool(LocalZone);
}

void InitTimeZones(const std::string& hostConfigDir, const std::string& programFolder)
{
    // Everything is freed first, so a second call reloads all zones from scratch.
    FreeTimeZones();
    std::string base = hostConfigDir;
    if (base.empty())
        base = programFolder;
    // The base folder is the host configuration folder, else the program folder, else the
    // application's own folder.
    if (base.empty() && QCoreApplication::instance() != nullptr)
        base = QCoreApplication::applicationDirPath().toStdString();
    ScanZoneFolder(base);
    MakePredefinedZones();
}

std::vector<std::string> TakeTimeZoneNotes()
{
    std::vector<std::string> notes;
    // Swapping hands the notes over and leaves the list empty, so each note is taken only once.
    notes.swap(ZoneNotes);
    return notes;
}

void FreeTimeZones()
{
    ZoneNotes.clear();
    delete LocalTimeTool;
    LocalTimeTool = nullptr;
    NewYorkZone = ChicagoZone = DenverZone = SeattleZone = LocalZone = nullptr;
    delete ZoneList;
    ZoneList = nullptr;
    // The Unknown zone is not in ZoneList, so it is deleted on its own, after LocalZone no longer
    // points at it.
    delete UnknownZone;
    UnknownZone = nullptr;
}
