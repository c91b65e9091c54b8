/*
 * Maps futures symbols from the broker's form to the host's form. LoadFutureRootsFrom reads
 * "broker root,host root[,factor]" lines into a lookup table that maps each broker root to an
 * index into the parallel HostRoots and PriceFactors vectors, and MapFutureRoot reads them back.
 * Symbol2LCSymbolEx upper-cases a symbol, asks the broker proxy to decompose it and builds host
 * root + two year digits + month letter. When the broker does not know the symbol, it parses the
 * host's own root + letter + digit form instead. Until a load has run, MapFutureRoot finds
 * nothing.
 */
#include "core/SymbolMapping.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/CVOrderServerFormUnit.h"
#include "core/SettingsFile.h"
#include "platform/DateTime.h"
#include "platform/Variant.h"

using platform::Variant;

namespace symbolmap {

std::vector<std::string> SplitLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A CR LF pair ends one line, as does a lone CR or LF, so "a\r\n\nb" gives "a", "", "b"; a
    // final break adds no empty line.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n')
            continue;
        lines.emplace_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.emplace_back(text.substr(start));
    return lines;
}

std::string TrimLine(std::string_view line)
{
    // The unsigned cast keeps bytes from 0x80 up, such as UTF-8 letters, while removing spaces and
    // all control characters.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    std::size_t b = 0, e = line.size();
    while (b < e && blank(line[b]))
        ++b;
    while (e > b && blank(line[e - 1]))
        --e;
    return std::string(line.substr(b, e - b));
}

double ReadPriceFactor(std::string_view text)
{
    std::size_t i = 0;
    // Only spaces are skipped here; any trailing text, even a blank, makes the factor 1.0.
    while (i < text.size() && text[i] == ' ')
        ++i;
    std::string number;
    // A "+" is accepted and dropped and a "-" kept, so negative factors can be read.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-')
            number += '-';
        ++i;
    }
    auto digits = [&]() {
        std::size_t n = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            number += text[i++];
            ++n;
        }
        return n;
    };
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        number += text[i++];
        mantissa += digits();
    }
    // At least one digit must appear before or after the ".", so "." or "" gives 1.0, while ".5"
    // gives 0.5 and "5." gives 5.
    if (mantissa == 0)
        return 1.0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        number += text[i++];
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            number += text[i++];
        // An exponent needs digits, so "1e" or "1e+" gives 1.0.
        if (digits() == 0)
            return 1.0;
    }
    if (i != text.size())
        return 1.0;
    // The grammar is checked above; strtod in the C locale reads it with "." as the separator.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    const double value = strtod_l(number.c_str(), nullptr, cLocale);
    // Too large for a double is no factor at all; too small rounds toward zero.
    if (!std::isfinite(value))
        return 1.0;
    return value;
}

bool ParseRootLine(std::string_view line, std::string& BrokerRoot, std::string& HostRoot, double& PriceFactor)
{
    // Only the first two commas split; "ES,EP,2,x" gives the factor text "2,x", which reads as
    // 1.0.
    const std::size_t first = line.find(',');
    if (first == std::string_view::npos)
        return false;
    BrokerRoot = std::string(line.substr(0, first));
    const std::string_view rest = line.substr(first + 1);
    const std::size_t second = rest.find(',');
    if (second == std::string_view::npos) {
        HostRoot = std::string(rest);
        PriceFactor = 1.0;
    } else {
        HostRoot = std::string(rest.substr(0, second));
        PriceFactor = ReadPriceFactor(rest.substr(second + 1));
    }
    return true;
}

int ContractYearForDigit(int currentYear, int digit)
{
    // c is the current year's last digit, kept non-negative for negative years, and k counts steps
    // forward from c to the wanted digit. A k of 0..2 means this year or one of the next two;
    // otherwise the result is the latest past year with that digit. With a year Y ending in 8,
    // digit 0 gives k 2 and Y + 2, while digit 1 gives k 3 and Y - 7.
    const int c = ((currentYear % 10) + 10) % 10;
    const int k = ((digit - c) % 10 + 10) % 10;
    return k <= 2 ? currentYear + k : currentYear - 10 + k;
}

std::string YearDigits(int year)
{
    const std::string text = std::to_string(year);
    return text.size() <= 2 ? text : text.substr(text.size() - 2);
}

} // namespace symbolmap

void TCVOrderServerForm::LoadFutureRoots()
{
    LoadFutureRootsFrom(settingsfile::ProgramFolder() + FutureRootFileName);
}

// The table and both vectors are reset before the file is opened, so a missing or unreadable file
// leaves no mapping rather than the previous one.
void TCVOrderServerForm::LoadFutureRootsFrom(const std::string& path)
{
    FutureRootTable = std::make_unique<TkvFastLookupTable>(FutureRootBuckets);
    HostRoots.clear();
    PriceFactors.clear();
    std::string text;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return;
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad())
            return;
    } catch (...) {
        return;
    }
    // Fields are not trimmed, so "ES ,EP" maps the broker root "ES " with its blank; lines without
    // a comma or with an empty root are skipped.
    for (const std::string& raw : symbolmap::SplitLines(text)) {
        const std::string line = symbolmap::TrimLine(raw);
        if (line.empty())
            continue;
        std::string brokerRoot, hostRoot;
        double factor = 1.0;
        if (!symbolmap::ParseRootLine(line, brokerRoot, hostRoot, factor) || brokerRoot.empty() || hostRoot.empty())
            continue;
        // Each accepted line's position in HostRoots is its index, which keeps the table and both
        // vectors in step.
        const auto index = static_cast<std::int32_t>(HostRoots.size());
        HostRoots.push_back(hostRoot);
        PriceFactors.push_back(factor);
        FutureRootTable->Add(brokerRoot, index);
    }
}

bool TCVOrderServerForm::MapFutureRoot(const std::string& Root, std::string& HostRoot, double& PriceFactor) const
{
    std::int32_t index = -1;
    // The index is checked against HostRoots, so a table entry with no vector item counts as
    // unmapped.
    if (!FutureRootTable || !FutureRootTable->Lookup(Root, index) || index < 0 ||
        static_cast<std::size_t>(index) >= HostRoots.size())
        return false;
    HostRoot = HostRoots[static_cast<std::size_t>(index)];
    PriceFactor = PriceFactors[static_cast<std::size_t>(index)];
    return true;
}

void TCVOrderServerForm::Symbol2LCSymbolEx(const Variant& ASymbol, double& APriceFactor, std::string& Value)
{
    // With UseMarlowindData off, or when the symbol cannot be read as text, Value stays empty and
    // the factor 1.0.
    Value.clear();
    APriceFactor = 1.0;
    if (!Settings.UseMarlowindData)
        return;
    std::string s;
    try {
        s = ASymbol.ToString();
    } catch (...) {
        return;
    }
    // Only ASCII letters are upper-cased.
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    if (s.empty())
        return;

    bool known = false;
    std::string root;
    std::int32_t year = 0, month = 0;
    try {
        platform::DispatchPtr proxy = BrokerProxy.ToDispatch();
        if (!proxy)
            throw platform::OleError(platform::E_UNEXPECTED, "No broker proxy");
        // The last three arguments start as empty text and zeros and are read back after the call
        // as the symbol's root, year and month.
        platform::DispArgs args{{ASymbol}, {Variant(std::string())}, {Variant(std::int32_t(0))}, {Variant(std::int32_t(0))}};
        known = proxy->Invoke("LookupSymbol", args).ToBoolean();
        if (known) {
            root = args[1].value.ToString();
            year = args[2].value.ToInteger();
            month = args[3].value.ToInteger();
        }
    } catch (...) {
        // Any failure of the proxy call, including a missing proxy, gives the upper-cased symbol
        // unchanged.
        Value = s;
        return;
    }

    if (known) {
        // A month the letters do not cover leaves the symbol unmapped.
        if (month < 1 || month > 12) {
            Value = s;
            return;
        }
        // A root absent from the table keeps the broker's root with the same year digits and
        // letter, and a factor of 1.0.
        const std::string yy = symbolmap::YearDigits(year);
        const char letter = MonthLetters[static_cast<std::size_t>(month - 1)];
        std::string hostRoot;
        double factor = 1.0;
        if (MapFutureRoot(root, hostRoot, factor)) {
            Value = hostRoot + yy + letter;
            APriceFactor = factor;
        } else {
            Value = root + yy + letter;
        }
        return;
    }

    // The host's own form root + month letter + one year digit.
    Value = s;
    // Anything that does not fit the host form keeps the upper-cased symbol: two characters or
    // fewer, a last character that is not a digit, or a root not in the table.
    if (s.size() <= 2)
        return;
    // "ESZ5" gives root "ES", letter 'Z' and digit 5; the letter is copied as it stands and the
    // digit is expanded by ContractYearForDigit to a full year, whose last two digits are used.
    const std::string ownRoot = s.substr(0, s.size() - 2);
    const char letter = s[s.size() - 2];
    const char digit = s.back();
    if (digit < '0' || digit > '9')
        return;
    std::string hostRoot;
    double factor = 1.0;
    if (!MapFutureRoot(ownRoot, hostRoot, factor))
        return;
    const int currentYear = dt::DecodeDate(dt::Now()).year;
    Value = hostRoot + symbolmap::YearDigits(symbolmap::ContractYearForDigit(currentYear, digit - '0')) + letter;
    APriceFactor = factor;
}
