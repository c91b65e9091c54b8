/*
 * Holds one process-wide fault state behind a mutex and decides, for each proxy call, whether it
 * fails and how. Draw filters by rate and method, counts the eligible call, then draws from the
 * seeded generator whether to fail and which allowed kind. LateMs uses the same generator. Control
 * edits the state from script commands, and Reset turns faults off.
 */
#include "SimChaos.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <random>
#include <set>
#include <vector>

namespace sim::chaos {
namespace {

struct State {
    std::mutex lock;
    double rate = 0;
    std::set<std::string> methods;   // empty: every method but init and connectserver
    std::set<Fault> kinds;           // empty: every kind
    std::mt19937 random;
    // calls counts only the eligible calls that reached the draw.
    long calls = 0, error = 0, exception = 0, silence = 0, late = 0;
};
State& S() { static auto* s = new State; return *s; }   // never destroyed, as the script

std::string Lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

Fault Draw(const std::string& m)
{
    State& s = S();
    std::lock_guard lock(s.lock);
    if (s.rate <= 0)
        return Fault::None;
    if (s.methods.empty() ? (m == "init" || m == "connectserver") : !s.methods.count(m))
        return Fault::None;
    ++s.calls;
    // The draw lies in [0, 1), so a rate of 1 faults every eligible call.
    if (std::uniform_real_distribution<double>(0, 1)(s.random) >= s.rate)
        return Fault::None;
    static constexpr Fault kAll[] = {Fault::Error, Fault::Exception, Fault::Silence, Fault::Late};
    // Never empty: kinds only ever holds these four values, and an empty set allows all of them.
    std::vector<Fault> kinds;
    for (Fault f : kAll)
        if (s.kinds.empty() || s.kinds.count(f))
            kinds.push_back(f);
    const Fault f = kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(s.random)];
    ++(f == Fault::Error ? s.error : f == Fault::Exception ? s.exception : f == Fault::Silence ? s.silence : s.late);
    return f;
}

int LateMs()
{
    State& s = S();
    std::lock_guard lock(s.lock);
    return std::uniform_int_distribution<int>(20, 200)(s.random);
}

std::string Control(const std::string& verb, std::istringstream& in)
{
    State& s = S();
    std::lock_guard lock(s.lock);
    if (verb == "chaos_stats")
        return "calls " + std::to_string(s.calls) + " error " + std::to_string(s.error) + " exception " +
               std::to_string(s.exception) + " silence " + std::to_string(s.silence) + " late " + std::to_string(s.late);
    if (verb == "chaos_kinds") {
        std::set<Fault> kinds;
        for (std::string k; in >> k;) {
            k = Lower(k);
            if (k == "error")
                kinds.insert(Fault::Error);
            else if (k == "exception")
                kinds.insert(Fault::Exception);
            else if (k == "silence")
                kinds.insert(Fault::Silence);
            else if (k == "late")
                kinds.insert(Fault::Late);
            else
                return "error: chaos_kinds error|exception|silence|late ...";
        }
        // Assigned only after every word has parsed, so an unknown kind returns the error and
        // keeps the previous selection.
        s.kinds = kinds;
        return "ok";
    }
    if (verb != "chaos")
        return {};
    std::string first;
    in >> first;
    if (Lower(first) == "off") {
        s.rate = 0;
        return "ok";
    }
    double rate = -1;
    unsigned long seed = 0;
    try {
        rate = std::stod(first);
    } catch (...) {
    }
    // A non-number leaves rate at -1, and "nan" fails both comparisons, so either one gives the
    // usage error, as does a missing seed.
    if (!(rate >= 0 && rate <= 1) || !(in >> seed))
        return "error: chaos RATE SEED [METHOD...] | chaos off";
    s.rate = rate;
    // The same seed with the same sequence of draws repeats the same faults.
    s.random.seed(static_cast<std::mt19937::result_type>(seed));
    s.methods.clear();
    for (std::string m; in >> m;)
        s.methods.insert(Lower(m));
    // Counters restart with each accepted chaos command; chaos off and Reset keep them.
    s.calls = s.error = s.exception = s.silence = s.late = 0;
    return "ok";
}

void Reset()
{
    State& s = S();
    std::lock_guard lock(s.lock);
    s.rate = 0;
    s.methods.clear();
    s.kinds.clear();
}

} // namespace sim::chaos
