/*
 * Gives the broker-link tests their shared helpers, all resolved beside the running test binary:
 * the "ZAD API" folders, the simulator library path, and a control entry point looked up in that
 * library. Bounded waits keep platform messages flowing between checks of a condition. Two
 * mutex-guarded recorders turn every broker event into one text line, so events arriving on any
 * thread can be compared with expected strings. Show is the one formatter both recorders use for
 * values, which keeps their output consistent.
 */
#include "common/BrokerTestSupport.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/TestWaits.h"
#include "platform/Messages.h"

namespace brokertest {

std::string ZadApiFolder()
{
    return QCoreApplication::applicationDirPath().toStdString() + "/ZAD API";
}

std::string BrokerProgramFolder()
{
    return QCoreApplication::applicationDirPath().toStdString() + "/broker-program";
}

std::string SimulatorLibrary()
{
    return ZadApiFolder() + "/Simulator/CVZAD.DLL";
}

std::string SimControl(const std::string& command)
{
    using ControlFn = const char* (*)(const char*);
    // This static initializer runs once per process. If dlopen fails it throws, and because the
    // initialization did not finish, the next call tries again.
    static ControlFn control = [] {
        // The same handle the program gets for this path: the library is loaded once.
        void* handle = dlopen(SimulatorLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            throw std::runtime_error(std::string("cannot load the simulator: ") + dlerror());
        return reinterpret_cast<ControlFn>(dlsym(handle, "CVZAD_SimControl"));
    }();
    return control(command.c_str());
}

void ResetSimulator()
{
    // The four commands are sent one after another, and their answers are ignored.
    for (const char* c : {"reset", "walk 0", "login_delay 20", "fill_delay 10"})
        SimControl(c);
}

std::vector<std::string> SimCalls()
{
    std::vector<std::string> calls;
    // The answer is split on newlines. An answer with a trailing newline gives no empty last
    // entry, and an empty answer gives an empty vector.
    std::istringstream in(SimControl("calls"));
    for (std::string line; std::getline(in, line);)
        calls.push_back(line);
    return calls;
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    // The deadline is computed once. A done() that already holds returns true even when the limit
    // is zero.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The deadline is checked only after done() has failed, and done() is not checked again
        // once it passes. For example, with a 10 s limit, a condition that becomes true just after
        // the deadline still gives false.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Each round pumps every pending message, then sleeps 2 ms so the loop does not spin. One
        // round takes at least that long.
        platform::PumpAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool PumpWhileMoving(const std::function<bool()>& done, const std::function<long long()>& progress,
                     std::chrono::milliseconds still)
{
    // Uses the same pump-and-sleep step as PumpUntil, so only the give-up rule differs from it.
    return WaitWhileMoving(done, progress, still, [] {
        platform::PumpAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
}

std::string Show(const platform::Variant& v)
{
    // Array elements are read by flat index, so a multi-dimensional array prints as one list.
    // Elements recurse through Show, for example [1,2,"x"].
    if (v.IsArray()) {
        const auto& a = v.Array();
        std::string r = "[";
        for (std::size_t k = 0; k < a.ElementCount(); ++k)
            r += (k ? "," : "") + Show(a.GetFlat(k));
        return r + "]";
    }
    switch (v.Type()) {
    case platform::VarType::Empty: return "Empty";
    case platform::VarType::Null: return "Null";
    // Raw string text is wrapped in double quotes with no escaping, so an embedded quote appears
    // as it is.
    case platform::VarType::String: return "\"" + v.AsStringRaw() + "\"";
    default: return v.ToString();
    }
}

namespace {
// %g keeps six significant digits: 1.5 becomes "1.5", 100.0 becomes "100", and 1234567.0 becomes
// "1.23457e+06". Expected lines must use this rounding.
std::string D(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}
// Wraps the text in double quotes without escaping, as Show does for strings.
std::string Q(const std::string& s) { return "\"" + s + "\""; }
} // namespace

// The line is stored under the lock, and onCall runs after the lock is released. This lets onCall
// read Calls or Has without deadlocking. If onCall throws, the call has already been recorded.
void RecordingHandlers::Add(std::string line)
{
    {
        std::lock_guard lock(lock_);
        calls_.push_back(std::move(line));
    }
    if (onCall)
        onCall();
}

std::vector<std::string> RecordingHandlers::Calls() const
{
    // Returns a copy, so callers can go through it while handlers keep appending on other threads.
    std::lock_guard lock(lock_);
    return calls_;
}

void RecordingHandlers::Clear()
{
    std::lock_guard lock(lock_);
    calls_.clear();
}

// rfind(prefix, 0) == 0 is a starts-with test. An empty prefix matches any entry but gives false
// when nothing has been recorded.
bool RecordingHandlers::Has(const std::string& prefix) const
{
    std::lock_guard lock(lock_);
    for (const auto& c : calls_)
        if (c.rfind(prefix, 0) == 0)
            return true;
    return false;
}

void RecordingHandlers::HandleStatusUpdate(std::int32_t s) { Add("HandleStatusUpdate(" + std::to_string(s) + ")"); }
void RecordingHandlers::HandlePriceUpdate(const std::string& sym, double ap, std::int32_t as, double bp, std::int32_t bs,
                                          double lt, double lp, std::int32_t ls, double op, double hp, double lo,
                                          std::int32_t tv, std::int32_t oi, double st)
{
    // Yields lines such as HandlePriceUpdate("ES", 4500.25, 3, ...), with doubles through D, ints
    // through to_string and the symbol quoted.
    Add("HandlePriceUpdate(" + Q(sym) + ", " + D(ap) + ", " + std::to_string(as) + ", " + D(bp) + ", " + std::to_string(bs) +
        ", " + D(lt) + ", " + D(lp) + ", " + std::to_string(ls) + ", " + D(op) + ", " + D(hp) + ", " + D(lo) + ", " +
        std::to_string(tv) + ", " + std::to_string(oi) + ", " + D(st) + ")");
}
void RecordingHandlers::HandleError(const std::string& t) { Add("HandleError(" + Q(t) + ")"); }
void RecordingHandlers::HandleSpecUpdate(const std::string& sym, double cs, std::int32_t m, std::int32_t y,
                                         std::int32_t pm, double ts, const std::string& ex, const std::string& n)
{
    Add("HandleSpecUpdate(" + Q(sym) + ", " + D(cs) + ", " + std::to_string(m) + ", " + std::to_string(y) + ", " +
        std::to_string(pm) + ", " + D(ts) + ", " + Q(ex) + ", " + Q(n) + ")");
}
void RecordingHandlers::HandleTickUpdate(const std::string& sym, double ap, std::int32_t as, double bp, std::int32_t bs,
                                         double lt, double lp, std::int32_t ls, std::int32_t tv)
{
    Add("HandleTickUpdate(" + Q(sym) + ", " + D(ap) + ", " + std::to_string(as) + ", " + D(bp) + ", " + std::to_string(bs) +
        ", " + D(lt) + ", " + D(lp) + ", " + std::to_string(ls) + ", " + std::to_string(tv) + ")");
}
void RecordingHandlers::HandleDepthUpdate(const std::string& sym, const platform::Variant& ap, const platform::Variant& as,
                                          const platform::Variant& bp, const platform::Variant& bs)
{
    // The Variant arrays go through Show, so depth levels appear as bracketed lists.
    Add("HandleDepthUpdate(" + Q(sym) + ", " + Show(ap) + ", " + Show(as) + ", " + Show(bp) + ", " + Show(bs) + ")");
}
void RecordingHandlers::HandleDailyDataUpdate(const std::string& sym, const platform::Variant& d,
                                              const platform::Variant& o, const platform::Variant& h,
                                              const platform::Variant& l, const platform::Variant& c,
                                              const platform::Variant& v, const platform::Variant& oi, std::int32_t n)
{
    Add("HandleDailyDataUpdate(" + Q(sym) + ", " + Show(d) + ", " + Show(o) + ", " + Show(h) + ", " + Show(l) + ", " +
        Show(c) + ", " + Show(v) + ", " + Show(oi) + ", " + std::to_string(n) + ")");
}
void RecordingHandlers::HandleMinuteDataUpdate(const std::string& sym, const platform::Variant& d,
                                               const platform::Variant& o, const platform::Variant& h,
                                               const platform::Variant& l, const platform::Variant& c,
                                               const platform::Variant& v, std::int32_t n)
{
    Add("HandleMinuteDataUpdate(" + Q(sym) + ", " + Show(d) + ", " + Show(o) + ", " + Show(h) + ", " + Show(l) + ", " +
        Show(c) + ", " + Show(v) + ", " + std::to_string(n) + ")");
}
void RecordingHandlers::HandleTickDataUpdate(const std::string& sym, const platform::Variant& d,
                                             const platform::Variant& p, const platform::Variant& v,
                                             const platform::Variant& t, std::int32_t n)
{
    Add("HandleTickDataUpdate(" + Q(sym) + ", " + Show(d) + ", " + Show(p) + ", " + Show(v) + ", " + Show(t) + ", " +
        std::to_string(n) + ")");
}
void RecordingHandlers::HandleOrderStatusUpdate(std::int32_t id, const std::string& acct, const std::string& sym,
                                                std::int32_t type, std::int32_t mod, std::int32_t size, double price,
                                                std::int32_t tif, std::int32_t status, std::int32_t filled, double avg)
{
    // The eleven order fields appear in parameter order. Price and average are formatted with %g,
    // so 12.345678 is recorded as 12.3457.
    Add("HandleOrderStatusUpdate(" + std::to_string(id) + ", " + Q(acct) + ", " + Q(sym) + ", " + std::to_string(type) +
        ", " + std::to_string(mod) + ", " + std::to_string(size) + ", " + D(price) + ", " + std::to_string(tif) + ", " +
        std::to_string(status) + ", " + std::to_string(filled) + ", " + D(avg) + ")");
}
void RecordingHandlers::HandleOrderIDAssigned(std::int32_t o, std::int32_t n)
{
    Add("HandleOrderIDAssigned(" + std::to_string(o) + ", " + std::to_string(n) + ")");
}
void RecordingHandlers::HandlePositionStatusUpdate(const std::string& acct, const std::string& sym, double cost,
                                                   std::int32_t size)
{
    Add("HandlePositionStatusUpdate(" + Q(acct) + ", " + Q(sym) + ", " + D(cost) + ", " + std::to_string(size) + ")");
}
void RecordingHandlers::HandleStreamUpdate(const std::string& sym, double t, double p, std::int32_t s, std::int32_t type)
{
    Add("HandleStreamUpdate(" + Q(sym) + ", " + D(t) + ", " + D(p) + ", " + std::to_string(s) + ", " + std::to_string(type) + ")");
}

platform::Variant RecordingSink::Invoke(std::string_view name, platform::DispArgs& args)
{
    // The line is built before the lock is taken, which keeps the critical section to the push
    // alone. Only each argument's value is shown; any by-reference flag is ignored.
    std::string line(name);
    line += "(";
    for (std::size_t k = 0; k < args.size(); ++k)
        line += (k ? ", " : "") + Show(args[k].value);
    std::lock_guard lock(lock_);
    events_.push_back(line + ")");
    // Every event answers with a default-constructed Variant.
    return {};
}

std::vector<std::string> RecordingSink::Events() const
{
    std::lock_guard lock(lock_);
    return events_;
}

bool RecordingSink::Has(const std::string& prefix) const
{
    std::lock_guard lock(lock_);
    // Uses the same starts-with rule as RecordingHandlers::Has.
    for (const auto& e : events_)
        if (e.rfind(prefix, 0) == 0)
            return true;
    return false;
}

void RecordingSink::Clear()
{
    std::lock_guard lock(lock_);
    events_.clear();
}

} // namespace brokertest
