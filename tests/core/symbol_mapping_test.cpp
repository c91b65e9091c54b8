// Symbol mapping: reading "futureroot.ini", the fallback parse of root + month letter + year
// digit, and Symbol2LCSymbolEx through the proxy's "LookupSymbol".
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>
#include <fstream>
#include <map>
#include <string>

#include "common/ControllerFakes.h"
#include "core/SettingsFile.h"
#include "core/SymbolMapping.h"
#include "platform/DateTime.h"

using controller_fakes::ControllerFixture;
using platform::SafeArray;
using platform::Variant;
using platform::VarType;

namespace {

// Whole-string decimal numbers with optional leading spaces, sign and exponent are read; a tab,
// trailing blank, comma, hex, inf, nan or overflow gives 1, while an underflow such as 1e-400
// gives 0.
TEST(PriceFactor, ReadsDecimalNumbersAndGivesOneForAnythingElse)
{
    const struct {
        const char* text;
        double factor;
    } rows[] = {
        {"50", 50},       {"  2.5", 2.5},   {"+2.5e1", 25}, {"-4", -4},       {"1E2", 100},
        {"5.", 5},        {".25", 0.25},    {"-0", 0},      {"1e-400", 0},    {"", 1},
        {"abc", 1},       {"1e400", 1},     {"-1e400", 1},  {"nan", 1},       {"inf", 1},
        {"1,5", 1},       {"2.5 ", 1},      {"1e", 1},      {"e5", 1},        {".", 1},
        {"0x10", 1},      {"--1", 1},       {"1.2.3", 1},   {"\t5", 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        const double f = symbolmap::ReadPriceFactor(r.text);
        // Whatever the input, the factor is finite.
        EXPECT_TRUE(std::isfinite(f));
        EXPECT_EQ(f, r.factor);
    }
}

// A year digit maps to the one year within seven years back to two years ahead of the current
// year: in 2026 digit 5 gives 2025, but digit 9 gives 2019 because 2029 would be three years
// ahead.
TEST(ContractYear, DigitPicksTheYearFromSevenBackToTwoAhead)
{
    const struct {
        int current, digit, year;
    } rows[] = {
        {2026, 5, 2025}, {2026, 9, 2019}, {2026, 6, 2026}, {2026, 7, 2027}, {2026, 8, 2028},
        {2029, 0, 2030}, {2029, 1, 2031}, {2029, 2, 2022}, {2029, 9, 2029}, {2029, 8, 2028},
        {2030, 0, 2030}, {2030, 2, 2032}, {2030, 3, 2023}, {2030, 9, 2029},
        {2099, 0, 2100}, {2099, 1, 2101}, {2100, 9, 2099}, {2100, 3, 2093},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(symbolmap::ContractYearForDigit(r.current, r.digit), r.year) << r.current << " " << r.digit;
        EXPECT_EQ(symbolmap::YearDigits(r.year), std::to_string(r.year).substr(2));
    }
    EXPECT_EQ(symbolmap::YearDigits(5), "5");
    EXPECT_EQ(symbolmap::YearDigits(-5), "-5");
}

class SymbolMappingTest : public ControllerFixture {
protected:
    void SetUp() override
    {
        ControllerFixture::SetUp();
        // The fake takes four by-reference arguments, the symbol in and root, year and month out,
        // records each symbol it is asked for, and answers false for any symbol not in contracts.
        proxy.On("LookupSymbol", [this](platform::DispArgs& a) {
            EXPECT_EQ(a.size(), 4u);
            for (const auto& arg : a)
                EXPECT_TRUE(arg.byRef);
            asked.push_back(a[0].value);
            auto it = contracts.find(a[0].value.ToString());
            if (it == contracts.end())
                return Variant(false);
            a[1].value = Variant(it->second.root);
            a[2].value = Variant(it->second.year);
            a[3].value = Variant(it->second.month);
            return Variant(true);
        });
    }
    void LoadText(const std::string& text)
    {
        const std::string path = dir.path().toStdString() + "/futureroot.ini";
        std::ofstream(path, std::ios::binary) << text;
        form->LoadFutureRootsFrom(path);
    }
    std::pair<std::string, double> Map(const Variant& symbol)
    {
        // Sentinel values, so a call that leaves either output unset shows up in the result.
        double factor = -1;
        std::string value = "untouched";
        form->Symbol2LCSymbolEx(symbol, factor, value);
        return {value, factor};
    }

    struct Contract {
        std::string root;
        int year, month;
    };
    // Keyed by exact text: case matters here, so "esz5" needs an entry of its own.
    std::map<std::string, Contract> contracts;
    std::vector<Variant> asked;
    QTemporaryDir dir;
};

TEST_F(SymbolMappingTest, RootFileLinesMapBrokerRootsToHostRootsAndFactors)
{
    std::string many;
    // 100,000 lines check that a large file loads and that its last line maps.
    for (int i = 0; i < 100000; ++i)
        many += "R" + std::to_string(i) + ",H" + std::to_string(i) + "," + std::to_string(i) + "\n";
    const struct {
        const char* what;
        std::string file;
        const char* root;
        bool mapped;
        std::string hostRoot;
        double factor;
    } rows[] = {
        {"plain", "ES,ES,50\n", "ES", true, "ES", 50},
        {"roots compare without case", "es,Es,50\r\n", "ES", true, "Es", 50},
        {"first line for a root wins", "ES,ES,50\nES,XE,25\n", "ES", true, "ES", 50},
        {"invalid factor", "ES,ES,abc\n", "ES", true, "ES", 1},
        {"no factor", "ES,ES\n", "ES", true, "ES", 1},
        {"fields are not trimmed", "ES, ES,50\n", "ES", true, " ES", 50},
        {"further commas belong to the factor", "ES,ES,1,5\n", "ES", true, "ES", 1},
        {"line trimmed of blanks and control bytes", "\x01\t ES,ES,50 \x02\r\n", "ES", true, "ES", 50},
        {"CR-only lines", "NQ,NQ,20\rES,ES,50\rCL,CL,1000", "ES", true, "ES", 50},
        {"factor too large", "ES,ES,1e400\n", "ES", true, "ES", 1},
        {"factor nan", "ES,ES,nan\n", "ES", true, "ES", 1},
        {"factor -0", "ES,ES,-0\n", "ES", true, "ES", 0},
        {"binary bytes inside", std::string("E\0S,ES,50\nES,EX,5\n", 18), "ES", true, "EX", 5},
        {"commas only", ",,,\n,\n", "", false, "", 1},
        {"no comma", "ES\n", "ES", false, "", 1},
        {"empty broker root", ",ES,50\n", "ES", false, "", 1},
        {"empty host root", "ES,,50\n", "ES", false, "", 1},
        {"100,000 lines", many, "R99999", true, "H99999", 99999},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        LoadText(r.file);
        std::string host = "";
        double factor = 1;
        // On false, the host root and factor keep the values set above, "" and 1.
        EXPECT_EQ(form->MapFutureRoot(r.root, host, factor), r.mapped);
        EXPECT_EQ(host, r.hostRoot);
        EXPECT_EQ(factor, r.factor);
        // The two maps stay the same size after each load.
        EXPECT_EQ(form->HostRoots.size(), form->PriceFactors.size());
    }
    // A missing file leaves the map empty.
    form->LoadFutureRootsFrom(dir.path().toStdString() + "/missing.ini");
    std::string host;
    double factor = 1;
    EXPECT_FALSE(form->MapFutureRoot("ES", host, factor));
    // Loading a missing file clears the map loaded by the last row.
    EXPECT_TRUE(form->HostRoots.empty());
}

TEST_F(SymbolMappingTest, TheControllerReadsTheFileBesideTheProgram)
{
    std::ofstream(dir.path().toStdString() + "/futureroot.ini") << "ES,XES,50\n";
    settingsfile::SetProgramFile(dir.path().toStdString() + "/CVOrderServerZAD");
    // LoadFutureRoots finds "futureroot.ini" in the program file's folder.
    form->LoadFutureRoots();
    settingsfile::SetProgramFile("");
    std::string host;
    double factor = 0;
    EXPECT_TRUE(form->MapFutureRoot("ES", host, factor));
    EXPECT_EQ(host, "XES");
}

TEST_F(SymbolMappingTest, SymbolsMapThroughTheProxyOrTheFallbackParse)
{
    LoadText("ES,ES,50\nZN,TY,1000\n");
    contracts = {{"ESZ5", {"ES", 2025, 12}}, {"esz5", {"ES", 2025, 12}}, {"ESF5X", {"ES", 5, 1}},
                 {"ZZZ", {"ZZ", 2026, 1}},   {"BADM", {"XX", 2026, 13}}, {"ZEROM", {"XX", 2026, 0}},
                 {"NEGM", {"XX", 2026, -2147483647 - 1}},                {"TYH6", {"ZN", 2026, 3}}};
    // The fallback parse depends on today's year, so yy works out the expected digits the same
    // way.
    const int year = dt::DecodeDate(dt::Now()).year;
    auto yy = [&](int digit) { return symbolmap::YearDigits(symbolmap::ContractYearForDigit(year, digit)); };
    // A one-element string array checks a symbol that is not a single value.
    SafeArray array = SafeArray::Vector(VarType::String, 1);
    const struct {
        const char* what;
        Variant symbol;
        std::string value;
        double factor;
        bool proxyAsked;
    } rows[] = {
        {"known, root in the file", Variant("ESZ5"), "ES25Z", 50, true},
        {"known in lower case: the proxy gets it as sent", Variant("esz5"), "ES25Z", 50, true},
        {"known, broker root mapped to another host root", Variant("TYH6"), "TY26H", 1000, true},
        {"known, root not in the file", Variant("ZZZ"), "ZZ26F", 1, true},
        {"a one-digit year", Variant("ESF5X"), "ES5F", 50, true},
        {"month 13 from the proxy", Variant("BADM"), "BADM", 1, true},
        {"month 0 from the proxy", Variant("ZEROM"), "ZEROM", 1, true},
        {"month INT_MIN from the proxy", Variant("NEGM"), "NEGM", 1, true},
        {"unknown, parsed", Variant("ESH9"), "ES" + yy(9) + "H", 50, true},
        {"unknown, parsed in lower case", Variant("esm0"), "ES" + yy(0) + "M", 50, true},
        {"unknown, any letter", Variant("ES*3"), "ES" + yy(3) + "*", 50, true},
        {"unknown root", Variant("nqz5"), "NQZ5", 1, true},
        {"unknown, no digit", Variant("ESZX"), "ESZX", 1, true},
        {"two characters", Variant("es"), "ES", 1, true},
        {"one character", Variant("e"), "E", 1, true},
        {"not ASCII", Variant("éSZ5"), "éSZ5", 1, true},
        {"a number", Variant(42), "42", 1, true},
        {"1 MB", Variant(std::string(1 << 20, 'x')), std::string(1 << 20, 'X'), 1, true},
        {"empty text", Variant(""), "", 1, false},
        {"Empty", Variant(), "", 1, false},
        {"Null", Variant::Null(), "", 1, false},
        {"an array", Variant(array), "", 1, false},
    };
    // Months 13, 0 and INT_MIN from the proxy give the symbol upper-cased with factor 1; when the
    // proxy answers false a root found in the file is parsed with its letter and year digit,
    // otherwise the symbol comes back upper-cased.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        asked.clear();
        const auto [value, factor] = Map(r.symbol);
        // Long values are cut to their first eight characters and their length, so a mismatch on
        // the 1 MB row does not print a megabyte.
        EXPECT_EQ(value.size() > 64 ? value.substr(0, 8) + "..." + std::to_string(value.size()) : value,
                  r.value.size() > 64 ? r.value.substr(0, 8) + "..." + std::to_string(r.value.size()) : r.value);
        EXPECT_EQ(factor, r.factor);
        ASSERT_EQ(asked.size(), r.proxyAsked ? 1u : 0u);
        if (r.proxyAsked) {
            // The proxy gets the symbol as it was sent, without case changes.
            EXPECT_TRUE(asked[0] == r.symbol);
        }
    }
}

TEST_F(SymbolMappingTest, WithoutTheOptionOrTheProxyNothingIsMapped)
{
    LoadText("ES,ES,50\n");
    contracts = {{"ESZ5", {"ES", 2025, 12}}};
    // With the option off, the value is empty, the factor is 1 and the proxy is never asked.
    form->Settings.UseMarlowindData = false;
    EXPECT_EQ(Map(Variant("ESZ5")), std::make_pair(std::string(), 1.0));
    EXPECT_TRUE(asked.empty());

    form->Settings.UseMarlowindData = true;
    proxy.failing["LookupSymbol"] = "down";
    // A failing proxy gives the symbol upper-cased with factor 1, without the fallback parse that
    // would have given the file's factor 50.
    EXPECT_EQ(Map(Variant("esz5")), std::make_pair(std::string("ESZ5"), 1.0));
    form->BrokerProxy = Variant();
    // With no proxy set the result is the same as with a failing one.
    EXPECT_EQ(Map(Variant("esz5")), std::make_pair(std::string("ESZ5"), 1.0));
}

} // namespace
