// The symbol root file "futureroot.ini": any bytes split into lines without line breaks, trimmed
// lines without blanks at either end, root lines whose fields hold no separator they were split
// at and whose factor is finite. The controller reads the same bytes from the file beside the
// program and maps each broker root to the first line naming it (roots compare without ASCII
// case); futures symbols the proxy reports map through those roots to host root + YY + month.
#include <QApplication>
#include <QTemporaryDir>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "FuzzInput.h"
#include "core/CVOrderServerFormUnit.h"
#include "core/SettingsFile.h"
#include "core/SymbolMapping.h"
#include "platform/DateTime.h"
#include "platform/Variant.h"

using platform::DispArgs;
using platform::Variant;

namespace {

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "futureroot_fuzz: %s\n", what);
    std::abort();
}

std::string Folded(const std::string& s)
{
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// What the proxy's "LookupSymbol" answers for the next symbol.
struct Answer {
    bool known = false;
    std::string root;
    std::int32_t year = 0;
    std::int32_t month = 0;
};

struct Setup {
    QTemporaryDir dir;
    std::string file;
    std::shared_ptr<platform::DispatchTable> proxy = std::make_shared<platform::DispatchTable>();
    Answer answer;
    TCVOrderServerForm* form = nullptr;
};

Setup* S = nullptr;

void CheckPureParsing(const std::string& text)
{
    for (const std::string& raw : symbolmap::SplitLines(text)) {
        if (raw.find_first_of("\r\n") != std::string::npos)
            Fail("a line holds a line break");
        const std::string line = symbolmap::TrimLine(raw);
        if (!line.empty() && (static_cast<unsigned char>(line.front()) <= ' ' ||
                              static_cast<unsigned char>(line.back()) <= ' '))
            Fail("a trimmed line keeps a blank at one end");
        if (raw.find(line) == std::string::npos)
            Fail("a trimmed line is not part of its line");
        std::string broker = "unset", host = "unset";
        double factor = 12345;
        const bool parsed = symbolmap::ParseRootLine(line, broker, host, factor);
        if (parsed != (line.find(',') != std::string::npos))
            Fail("a line parses exactly when it has a comma");
        if (!parsed)
            continue;
        if (broker.find(',') != std::string::npos || host.find(',') != std::string::npos)
            Fail("a root holds a comma");
        if (line.compare(0, broker.size() + 1 + host.size(), broker + "," + host) != 0)
            Fail("the roots are not the line's first two fields");
        if (!std::isfinite(factor))
            Fail("a price factor is not finite");
    }
}

} // namespace

// The font library keeps caches it never frees, made when the window first lays out text.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig\n";
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Never destroyed: the controller outlives every input and the process ends without tearing down.
    new QApplication(*argc, *argv);
    S = new Setup;
    // The controller reads its files beside the program: here an empty folder of our own.
    settingsfile::SetProgramFile(S->dir.path().toStdString() + "/CVOrderServerZAD");
    S->file = S->dir.path().toStdString() + "/" + FutureRootFileName;
    S->form = new TCVOrderServerForm;
    S->form->Settings.UseMarlowindData = true;
    S->proxy->Add("LookupSymbol", [](DispArgs& a) {
        if (!S->answer.known)
            return Variant(false);
        a.at(1).value = Variant(S->answer.root);
        a.at(2).value = Variant(S->answer.year);
        a.at(3).value = Variant(S->answer.month);
        return Variant(true);
    });
    S->form->BrokerProxy = Variant(platform::DispatchPtr(S->proxy));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput in(data, size);
    // The first bytes steer the symbol lookups; the rest is the file.
    const std::uint8_t lookups = in.Byte() % 8;
    std::vector<std::pair<std::uint8_t, Answer>> asks;
    for (int i = 0; i < lookups; ++i) {
        Answer a;
        const std::uint8_t pick = in.Byte();
        a.known = pick & 1;
        a.year = in.Take<std::int32_t>();
        a.month = in.Byte() % 15 - 1;
        asks.push_back({pick, a});
    }
    const std::string text = in.Rest();
    CheckPureParsing(text);

    // The file as the controller reads it, and what it should map.
    std::ofstream(S->file, std::ios::binary | std::ios::trunc) << text;
    TCVOrderServerForm& form = *S->form;
    form.LoadFutureRoots();
    std::map<std::string, std::pair<std::string, double>> expected;
    std::vector<std::string> roots;
    for (const std::string& raw : symbolmap::SplitLines(text)) {
        std::string broker, host;
        double factor = 1.0;
        if (!symbolmap::ParseRootLine(symbolmap::TrimLine(raw), broker, host, factor) || broker.empty() || host.empty())
            continue;
        expected.emplace(Folded(broker), std::make_pair(host, factor));
        roots.push_back(broker);
    }
    if (form.HostRoots.size() != roots.size() || form.PriceFactors.size() != roots.size())
        Fail("the tables do not hold one entry per root line");
    for (const std::string& root : roots) {
        std::string host;
        double factor = 0;
        if (!form.MapFutureRoot(root, host, factor))
            Fail("a root of the file is not mapped");
        const auto& want = expected.at(Folded(root));
        if (host != want.first || factor != want.second)
            Fail("a root maps to another line than the first naming it");
    }

    // Symbols the proxy knows (month from the input, root from the file or not) and symbols in
    // the host's own form root + letter + digit.
    for (auto& [pick, answer] : asks) {
        const std::string root = roots.empty() || (pick & 2) ? std::string("ZZ") : roots[pick % roots.size()];
        answer.root = root;
        S->answer = answer;
        std::string symbol = (pick & 4) ? root + static_cast<char>('A' + pick % 26) + static_cast<char>('0' + pick % 10)
                                        : std::string("SYM");
        double factor = -1;
        std::string value;
        form.Symbol2LCSymbolEx(Variant(symbol), factor, value);
        if (!std::isfinite(factor))
            Fail("a mapped symbol has no finite factor");
        std::string host;
        double rootFactor = 1;
        if (answer.known && answer.month >= 1 && answer.month <= 12 && form.MapFutureRoot(root, host, rootFactor)) {
            const std::string want = host + symbolmap::YearDigits(answer.year) + MonthLetters[answer.month - 1];
            if (value != want || factor != rootFactor)
                Fail("a known contract of a mapped root is not host root + year + month");
        } else if (!answer.known && (pick & 4) && form.MapFutureRoot(root, host, rootFactor)) {
            const int year = dt::DecodeDate(dt::Now()).year;
            const char letter = symbol[symbol.size() - 2];
            const std::string want =
                host + symbolmap::YearDigits(symbolmap::ContractYearForDigit(year, symbol.back() - '0')) + letter;
            if (value != want || factor != rootFactor)
                Fail("a mapped root + letter + digit is not host root + year + letter");
        }
    }
    return 0;
}
