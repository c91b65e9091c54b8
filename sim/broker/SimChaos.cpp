#include "SimChaos.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <random>
#include <set>

namespace sim::chaos {
namespace {

struct State {
    std::mutex lock;
    double rate = 0;
    std::set<std::string> methods;   // empty: every method but init and connectserver
    std::mt19937 random;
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
    if (std::uniform_real_distribution<double>(0, 1)(s.random) >= s.rate)
        return Fault::None;
    switch (std::uniform_int_distribution<int>(0, 3)(s.random)) {
    case 0:
        ++s.error;
        return Fault::Error;
    case 1:
        ++s.exception;
        return Fault::Exception;
    case 2:
        ++s.silence;
        return Fault::Silence;
    default:
        ++s.late;
        return Fault::Late;
    }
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
    if (!(rate >= 0 && rate <= 1) || !(in >> seed))
        return "error: chaos RATE SEED [METHOD...] | chaos off";
    s.rate = rate;
    s.random.seed(static_cast<std::mt19937::result_type>(seed));
    s.methods.clear();
    for (std::string m; in >> m;)
        s.methods.insert(Lower(m));
    s.calls = s.error = s.exception = s.silence = s.late = 0;
    return "ok";
}

void Reset()
{
    State& s = S();
    std::lock_guard lock(s.lock);
    s.rate = 0;
    s.methods.clear();
}

} // namespace sim::chaos
