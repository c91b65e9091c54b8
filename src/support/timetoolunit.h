#pragma once
// Time zones from rule files and conversion of local wall-clock times to UTC.
//
// A zone is one or more rule sets (time-zone records), each valid from a first year on. The
// rule files lie in a folder "TimeZone", one record per file; the file name is the zone name,
// optionally followed by the first year in brackets ("New York [2007]"). InitTimeZones loads
// the folder, resolves the four predefined zones, recognises the machine's zone and makes
// LocalTimeTool. Everything is built on the main thread at start-up and only read afterwards.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/DateTime.h"
#include "platform/TimeZoneInfo.h"

using platform::SYSTEMTIME;
using platform::TIME_ZONE_INFORMATION;

// One rule set. UTC = local time + bias.
class TkvTimeZone {
public:
    TkvTimeZone(const TIME_ZONE_INFORMATION& info, int firstYear);

    TIME_ZONE_INFORMATION Info;
    int FirstYear = 0;        // 0: applies from the earliest date on
    int StartDate = 0;        // day number of 1 January of FirstYear, or 0
    double StandardBiasDays = 0;
    double DaylightBiasDays = 0;
    double BiasDays = 0;
    bool HasDaylight = false;
};

// A named zone; its rule sets are ordered newest first.
class TkvTimeZoneInformation {
public:
    explicit TkvTimeZoneInformation(std::string name) : Name(std::move(name)) {}

    std::string Name;
    std::vector<std::unique_ptr<TkvTimeZone>> RuleSets;

    void AddRuleSet(const TIME_ZONE_INFORMATION& info, int firstYear, bool replace);
    bool HasSeveralRuleSets() const { return RuleSets.size() > 1; }
    const TkvTimeZone* FirstRuleSet() const { return RuleSets.empty() ? nullptr : RuleSets.front().get(); }
    const TIME_ZONE_INFORMATION* FirstRuleInfo() const;
    // nullptr only for an empty zone, which the unit never makes.
    const TIME_ZONE_INFORMATION* RuleInfoForYear(int year) const;
    const TkvTimeZone* RuleSetForDate(TDateTime date) const;
    bool HasDaylightSaving() const;
};

// Converter for one zone, with the transition moments of every year up to the current year
// plus 99 computed once.
class TkvTimeTool {
public:
    // The zone is LocalZone at this moment.
    TkvTimeTool();
    explicit TkvTimeTool(const TkvTimeZoneInformation* zone);

    void SetZone(const TkvTimeZoneInformation* zone);
    TDateTime ToUtc(TDateTime localTime) const;
    bool IsDst(TDateTime localTime) const;
    TDateTime DaylightStart(int year) const;
    TDateTime StandardStart(int year) const;

    const TkvTimeZoneInformation* Zone = nullptr;
    bool SeveralRuleSets = false;
    bool HasDaylight = false;
    const TkvTimeZone* FirstRuleSet = nullptr;
    double BiasDays = 0;
    double DaylightBiasDays = 0;
    double StandardBiasDays = 0;
    // Indexed by year: (DaylightStart, StandardStart); entry 0 is (0, 0).
    std::vector<std::pair<TDateTime, TDateTime>> DstTable;
};

// The transition moment of a rule in a year: an absolute date (wYear not 0) or occurrence
// wDay (5 = last) of weekday wDayOfWeek in month wMonth. 0 for a rule that names no valid date.
TDateTime TransitionDate(const SYSTEMTIME& rule, unsigned short year);

// Whether a record's transition fields describe real dates (month 1..12, weekday 0..6,
// occurrence 1..5, or a valid absolute date). Records with daylight saving that fail this are
// taken as having none.
bool ValidTransitionRule(const SYSTEMTIME& rule);

struct ZoneNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using TkvZoneList = std::map<std::string, std::unique_ptr<TkvTimeZoneInformation>, ZoneNameLess>;

// Zone name -> zone, case-insensitive; owns its zones. Null until a load sees a file.
extern TkvZoneList* ZoneList;
extern TkvTimeZoneInformation* NewYorkZone;
extern TkvTimeZoneInformation* ChicagoZone;
extern TkvTimeZoneInformation* DenverZone;
extern TkvTimeZoneInformation* SeattleZone;
// The machine's zone: one of the four, or "Unknown" (owned by the unit, not listed).
extern TkvTimeZoneInformation* LocalZone;
extern TkvTimeTool* LocalTimeTool;

// Loads "TimeZone" below hostConfigDir, or below programFolder when hostConfigDir is empty
// (an empty programFolder means the folder of the running program), then resolves the
// predefined zones, detects the local zone and makes LocalTimeTool. Call once at start-up.
void InitTimeZones(const std::string& hostConfigDir, const std::string& programFolder = {});
// Frees everything InitTimeZones made; InitTimeZones may run again afterwards.
void FreeTimeZones();
// Lines for the log about rule files the loads found unusable or damaged (unreadable, short,
// impossible offsets or daylight-saving dates); taking them empties the list.
std::vector<std::string> TakeTimeZoneNotes();

TkvTimeZoneInformation* FindZone(const std::string& name);
bool ReadZoneFile(const std::string& fileName, TIME_ZONE_INFORMATION& info);
void LoadZoneFiles(const std::vector<std::string>& files);
void ScanZoneFolder(const std::string& baseFolder);
void ClearZoneList();
bool SameZoneInfo(const TIME_ZONE_INFORMATION& a, const TIME_ZONE_INFORMATION& b);
void DetectLocalZone();
void MakePredefinedZones();
