/*
 * Simulates a broker behind the proxy ABI: each Broker keeps its own prices, orders and positions
 * under lock_, answers Invoke calls by lower-cased method name and hands events to its sink,
 * either from its own timer thread or, when sync_events is on, from a deferred queue drained on
 * the calling thread before Invoke returns. One script shared by all brokers, changed through
 * Control, chooses failures, delays, login answers, fill splitting and the price walk, and Invoke
 * logs every call into it. Orders are matched against prices 5 ms after submission, on every walk
 * step and on each price command, and fills move positions. Live brokers are kept in a set so
 * Control can fire status, error, depth and price events at all of them.
 */
#include "SimBroker.h"

#include "SimChaos.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

namespace sim {
namespace {

// What a test has scripted; shared by every broker object of the library.
struct Script {
    // Invoke acts on the four modes named here; Control stores only these, and "off" erases the
    // entry instead.
    std::map<std::string, std::string> failures; // lower-case method -> throw | zero | text | silent
    // Control erases an entry set to 0, so every stored value is above zero and makes Invoke sleep
    // before answering.
    std::map<std::string, int> lateMs;           // lower-case method -> answer after this many ms
    // Sent as the OnStatusUpdate code after a login with a non-empty user name.
    std::int32_t loginStatus = 1;
    int loginDelayMs = 200;
    // Makes every call quiet, as if each method were scripted to fail with "silent".
    bool silent = false;
    bool eventsBeforeId = false;
    // Upper bound on the pieces a fill is split into; Control refuses values below 1.
    int fillParts = 1;
    int fillDelayMs = 50;
    // When on, Schedule ignores its delay and queues work for DrainDeferred instead of the timer
    // thread.
    bool syncEvents = false;
    // A value of 0 or below stops the walk, while the timer thread still wakes every 1000 ms to
    // check it again.
    int walkMs = 1000;
    std::vector<std::string> calls;
};

// When reached, the oldest half (10000 calls) is dropped at once rather than one call per new
// entry.
constexpr std::size_t kMaxLoggedCalls = 20000;

// Never destroyed: broker threads may still run while the process exits.
std::mutex& ScriptLock() { static auto* m = new std::mutex; return *m; }
Script& TheScript() { static auto* s = new Script; return *s; }
std::mutex& LiveLock() { static auto* m = new std::mutex; return *m; }
// Brokers enter in the constructor and leave in the destructor; Control's broadcast commands reach
// exactly these.
std::set<Broker*>& Live() { static auto* s = new std::set<Broker*>; return *s; }

// The swaps run under the lock, so no other thread sees the log missing, and the returned copy
// always has an empty call log.
Script ScriptCopy()
{
    // Everything but the call log, which grows with every call: copying it each time made a long
    // run quadratic.
    std::lock_guard lock(ScriptLock());
    Script& from = TheScript();
    std::vector<std::string> calls;
    calls.swap(from.calls);
    Script s = from;
    from.calls.swap(calls);
    return s;
}

// Goes through unsigned char so bytes above 127 never reach tolower as negative values.
std::string Lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Used on symbols so that "esz5" finds the ESZ5 contract.
std::string Upper(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Root, year and month answer LookupSymbol; price seeds the broker's price table and tick sets the
// walk's step.
struct Contract {
    const char* symbol;
    const char* root;
    std::int32_t year, month;
    double price, tick;
};
const Contract kContracts[] = {
    {"ESZ5", "ES", 2025, 12, 5000.00, 0.25},
    {"NQZ5", "NQ", 2025, 12, 18000.00, 0.25},
    {"CLF6", "CL", 2026, 1, 75.00, 0.01},
    {"GCG6", "GC", 2026, 2, 2000.00, 0.10},
};
// Exact, case-sensitive match on the full symbol, so a root such as "ES" gives nullptr; callers
// upper-case first.
const Contract* FindContract(const std::string& symbol)
{
    for (const auto& c : kContracts)
        if (symbol == c.symbol)
            return &c;
    return nullptr;
}

const char* const kAccounts[] = {"SIM-10001", "SIM-10002"};
constexpr double kStartingBalance = 100000.0;

void Require(const std::vector<Value>& args, std::size_t n, const std::string& method)
{
    if (args.size() != n)
        throw Failure(kDispBadParamCount, method + ": " + std::to_string(n) + " arguments expected");
}

} // namespace

// Prices are filled before the timer thread starts, and the first walk comes one walk period later
// (1000 ms when the script's period is 0 or below).
Broker::Broker(EventSink sink) : sink_(std::move(sink))
{
    for (const auto& c : kContracts)
        prices_[c.symbol] = c.price;
    const int walk = ScriptCopy().walkMs;
    nextWalk_ = Clock::now() + std::chrono::milliseconds(walk > 0 ? walk : 1000);
    thread_ = std::thread([this] { Run(); });
    // Both feeds read prices under lock_ and answer only symbols of the contract table; the
    // history feed also schedules through this broker, so its answers follow the same timer or
    // deferred path.
    md_ = std::make_unique<MarketFeed>([this](std::vector<Event> events) { Emit(std::move(events)); },
                                       [this](const std::string& symbol, double& price, double& tick) {
                                           const Contract* c = FindContract(symbol);
                                           if (!c)
                                               return false;
                                           std::lock_guard lock(lock_);
                                           price = prices_[symbol];
                                           tick = c->tick;
                                           return true;
                                       });
    hist_ = std::make_unique<HistoryFeed>([this](std::vector<Event> events) { Emit(std::move(events)); },
                                          [this](int delayMs, std::function<void()> fn) { Schedule(delayMs, std::move(fn)); },
                                          [this](const std::string& symbol, double& price) {
                                              if (!FindContract(symbol))
                                                  return false;
                                              std::lock_guard lock(lock_);
                                              price = prices_[symbol];
                                              return true;
                                          });
    // Registered last, so Control's broadcasts only reach a broker whose feeds already exist.
    std::lock_guard lock(LiveLock());
    Live().insert(this);
}

// Leaves the live set before the thread stops; stopping_ is set under timerLock_ so Run, which
// tests it under that lock, cannot miss the notify. Timers still pending are dropped, not run, and
// join waits for one already running.
Broker::~Broker()
{
    md_.reset();
    {
        std::lock_guard lock(LiveLock());
        Live().erase(this);
    }
    {
        std::lock_guard lock(timerLock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

// Logs the call under its given name, then takes the scripted failure, silence and delay together
// under ScriptLock. A chaos fault is drawn only when nothing is scripted for the method. "throw",
// "zero" and "text" answer before any real work: with "fail submitorder zero", SubmitOrder returns
// 0 and no order exists.
Value Broker::Invoke(const std::string& method, std::vector<Value>& args)
{
    const std::string name = Lower(method);
    std::string failure;
    bool silent;
    int late = 0;
    {
        std::lock_guard lock(ScriptLock());
        std::string line = method + "(";
        for (std::size_t k = 0; k < args.size(); ++k)
            line += (k ? ", " : "") + Describe(args[k]);
        // The log keeps the latest calls only, so a long run does not grow it without bound.
        auto& calls = TheScript().calls;
        // At 20000 entries the first 10000 are erased, leaving 10001 after this call is added.
        if (calls.size() >= kMaxLoggedCalls)
            calls.erase(calls.begin(), calls.begin() + kMaxLoggedCalls / 2);
        calls.push_back(line + ")");
        auto it = TheScript().failures.find(name);
        if (it != TheScript().failures.end())
            failure = it->second;
        silent = TheScript().silent;
        auto lateIt = TheScript().lateMs.find(name);
        if (lateIt != TheScript().lateMs.end())
            late = lateIt->second;
    }
    // A late answer holds the caller, as a slow proxy would; a scripted failure follows it.
    if (late > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(late));
    if (failure.empty()) {
        switch (chaos::Draw(name)) {
        case chaos::Fault::Error:
            failure = "zero";
            break;
        case chaos::Fault::Exception:
            failure = "throw";
            break;
        case chaos::Fault::Silence:
            failure = "silent";
            break;
        case chaos::Fault::Late:
            std::this_thread::sleep_for(std::chrono::milliseconds(chaos::LateMs()));
            break;
        case chaos::Fault::None:
            break;
        }
    }
    if (failure == "throw")
        throw Failure(kFail, "Simulated failure of " + method);
    if (failure == "zero")
        return Value::Int(0);
    if (failure == "text")
        return Value::Str("not a number");
    // Quiet calls still check their argument count and convert arguments, but start no events.
    const bool quiet = silent || failure == "silent";

    Value result;
    if (name == "init")
        Require(args, 0, method);
    else if (name == "connectserver")
        result = ConnectServer(args, quiet);
    else if (name == "submitorder")
        result = SubmitOrder(args, quiet);
    else if (name == "cancelorder")
        CancelOrder(args, quiet);
    else if (name == "getallorders") {
        Require(args, 0, method);
        GetAllOrders(quiet);
    } else if (quiet && (name == "getaccountinfo" || name == "getaccountlist" || name == "lookupsymbol")) {
        // Silence in a getter: the call is taken and nothing is filled in.
    } else if (name == "getaccountinfo") {
        Require(args, 1, method);
        // A missing or non-string account argument means the first simulated account; the balance
        // is always the starting balance, whatever has traded.
        std::string account = args[0].type == CVZAD_STRING && !args[0].s.empty() ? args[0].s : kAccounts[0];
        std::lock_guard lock(lock_);
        std::int32_t working = 0;
        for (const auto& o : orders_)
            working += (o.account == account && o.Working()) ? 1 : 0;
        std::int32_t open = 0;
        for (const auto& [key, p] : positions_)
            open += (key.first == account && p.size != 0) ? 1 : 0;
        // The account argument is overwritten with four name-value pairs: account, balance,
        // working orders and non-flat positions of that account.
        args[0] = Value::Table(CVZAD_VARIANT, 4, 2,
                               {Value::Str("Account"), Value::Str(account), Value::Str("Balance"), Value::Dbl(kStartingBalance),
                                Value::Str("WorkingOrders"), Value::Int(working), Value::Str("OpenPositions"), Value::Int(open)});
    } else if (name == "getaccountlist") {
        Require(args, 1, method);
        std::vector<Value> list;
        for (const char* a : kAccounts)
            list.push_back(Value::Str(a));
        args[0] = Value::Array(CVZAD_VARIANT, std::move(list));
    } else if (name == "lookupsymbol")
        result = LookupSymbol(args);
    else if (MarketFeed::Handles(name)) {
        // Quiet market-data calls are dropped here, while the history feed is told about quiet
        // itself.
        if (!quiet)
            md_->Invoke(name, args);
    }
    else if (HistoryFeed::Handles(name))
        hist_->Invoke(args, quiet);
    else
        throw Failure(kDispUnknownName, "Unknown name: " + method);
    // With sync_events on, events this call scheduled reach the sink before Invoke returns; a call
    // that throws drains nothing.
    DrainDeferred();
    return result;
}

// Only the user name is used; the other three arguments are converted and then discarded. An empty
// name gives OnError 1001 and then status 2 after the login delay; any other name gives the
// scripted login status.
Value Broker::ConnectServer(std::vector<Value>& args, bool quiet)
{
    Require(args, 4, "connectserver");
    const std::string user = ToText(args[0]);
    ToText(args[1]);
    ToText(args[2]);
    ToInt(args[3]);
    if (quiet)
        return {};
    const Script s = ScriptCopy();
    if (user.empty()) {
        Schedule(s.loginDelayMs, [this] {
            Emit({{"OnError", {Value::Int(1001), Value::Str("Login refused: no user name")}},
                  {"OnStatusUpdate", {Value::Int(2)}}});
        });
        return {};
    }
    const std::int32_t status = s.loginStatus;
    Schedule(s.loginDelayMs, [this, status] { Emit({{"OnStatusUpdate", {Value::Int(status)}}}); });
    return {};
}

// Validity needs a symbol, a positive size, type 0 to 5, modifier 0 to 3 and a positive price
// unless the modifier is 0. Invalid orders are still stored with status 8 so they get a status
// event, and quiet ones take ids but are never stored.
Value Broker::SubmitOrder(std::vector<Value>& args, bool quiet)
{
    Require(args, 7, "SubmitOrder");
    Order o;
    o.account = ToText(args[0]);
    o.symbol = Upper(ToText(args[1]));
    o.type = ToInt(args[2]);
    o.modifier = ToInt(args[3]);
    o.price = ToDouble(args[4]);
    o.size = ToInt(args[5]);
    o.timeFrame = ToInt(args[6]);
    if (o.account.empty())
        o.account = kAccounts[0];
    const Script s = ScriptCopy();
    const bool valid = !o.symbol.empty() && o.size > 0 && o.type >= 0 && o.type <= 5 && o.modifier >= 0 &&
                       o.modifier <= 3 && (o.modifier == 0 || o.price > 0);
    std::lock_guard lock(lock_);
    // For example "es" becomes "ES", which is not in the table but is a root, so it starts at
    // 5000; invalid orders add no price.
    if (valid && !prices_.count(o.symbol)) {
        // A symbol outside the table trades too: at its root's price when the root is known
        // ("ES" as ESZ5), else from 100.
        double start = 100.0;
        for (const auto& c : kContracts)
            if (o.symbol == c.root)
                start = c.price;
        prices_[o.symbol] = start;
    }
    o.proxyId = nextProxyId_++;
    o.brokerId = nextBrokerId_++;
    o.status = valid ? 0 : 8;
    if (quiet)
        return Value::Int(o.proxyId);
    orders_.push_back(o);
    const std::int32_t brokerId = o.brokerId;
    // Looks the order up again by broker id when the timer fires. MatchOrders runs over all
    // orders, so other pending orders may fill in the same step.
    Schedule(5, [this, brokerId, eventsFirst = s.eventsBeforeId] {
        std::vector<Event> out;
        {
            std::lock_guard lock(lock_);
            auto it = std::find_if(orders_.begin(), orders_.end(), [&](const Order& x) { return x.brokerId == brokerId; });
            if (it == orders_.end())
                return;
            Event assigned{"OnOrderIDAssigned", {Value::Int(it->proxyId), Value::Int(it->brokerId)}};
            Event state = StatusEvent(*it);
            // Scripted "events before the id": every status event of this step, fills included,
            // reaches the sink before the order's id does.
            out = eventsFirst ? std::vector<Event>{state} : std::vector<Event>{assigned, state};
            MatchOrders(out);
            if (eventsFirst)
                out.push_back(assigned);
        }
        Emit(std::move(out));
    });
    return Value::Int(o.proxyId);
}

// The argument is the broker id. A cancel takes effect at once, so fill parts scheduled earlier
// find the order no longer working and stop; only the event waits 5 ms.
void Broker::CancelOrder(std::vector<Value>& args, bool quiet)
{
    Require(args, 1, "CancelOrder");
    const std::int32_t id = ToInt(args[0]);
    if (quiet)
        return;
    std::lock_guard lock(lock_);
    auto it = std::find_if(orders_.begin(), orders_.end(), [&](const Order& x) { return x.brokerId == id; });
    if (it == orders_.end() || !it->Working()) {
        Schedule(5, [this, id] {
            Emit({{"OnError", {Value::Int(2001), Value::Str("Order " + std::to_string(id) + " cannot be cancelled")}}});
        });
        return;
    }
    it->status = 3;
    Event e = StatusEvent(*it);
    Schedule(5, [this, e] { Emit({e}); });
}

// Snapshots this broker's orders now and appends three fixed foreign orders with ids from 900001;
// all of them reach the sink in one batch 5 ms later.
void Broker::GetAllOrders(bool quiet)
{
    if (quiet)
        return;
    std::vector<Event> out;
    {
        std::lock_guard lock(lock_);
        for (const auto& o : orders_)
            out.push_back(StatusEvent(o));
    }
    // Orders the account holds from elsewhere (another front end, the phone desk).
    const struct {
        std::int32_t id;
        const char* account;
        const char* symbol;
        std::int32_t type, modifier, size;
        double price;
        std::int32_t timeFrame, status, filled;
        double avg;
    } elsewhere[] = {
        {900001, kAccounts[0], "ESZ5", 0, 1, 2, 4900.00, 0, 0, 0, 0.0},
        {900002, kAccounts[1], "CLF6", 1, 0, 1, 0.0, 0, 1, 1, 74.95},
        {900003, kAccounts[0], "NQZ5", 0, 2, 1, 18500.00, 1, 3, 0, 0.0},
    };
    for (const auto& x : elsewhere)
        out.push_back({"OnOrderStatusUpdate",
                       {Value::Int(x.id), Value::Str(x.account), Value::Str(x.symbol), Value::Int(x.type), Value::Int(x.modifier),
                        Value::Int(x.size), Value::Dbl(x.price), Value::Int(x.timeFrame), Value::Int(x.status),
                        Value::Int(x.filled), Value::Dbl(x.avg)}});
    Schedule(5, [this, out] { Emit(out); });
}

Value Broker::LookupSymbol(std::vector<Value>& args)
{
    Require(args, 4, "LookupSymbol");
    const Contract* c = FindContract(Upper(ToText(args[0])));
    if (!c)
        return Value::Bool(false);
    args[1] = Value::Str(c->root);
    args[2] = Value::Int(c->year);
    args[3] = Value::Int(c->month);
    return Value::Bool(true);
}

// Carries eleven arguments with the broker id first, in the same layout as the foreign orders in
// GetAllOrders.
Event Broker::StatusEvent(const Order& o) const
{
    return {"OnOrderStatusUpdate",
            {Value::Int(o.brokerId), Value::Str(o.account), Value::Str(o.symbol), Value::Int(o.type), Value::Int(o.modifier),
             Value::Int(o.size), Value::Dbl(o.price), Value::Int(o.timeFrame), Value::Int(o.status), Value::Int(o.filled),
             Value::Dbl(o.avgPrice)}};
}

// Caller holds lock_. Triggered orders are skipped, so an order starts filling once and later
// parts come from timers. Modifier 0 fills now; 1 buys once the price is at or below the order
// price; 2 buys once it is at or above; 3 triggers like 2 but fills at the order price.
void Broker::MatchOrders(std::vector<Event>& out)
{
    for (auto& o : orders_) {
        if (!o.Working() || o.triggered)
            continue;
        const double p = prices_[o.symbol];
        bool go = false;
        double at = p;
        switch (o.modifier) {
        case 0:
            go = true;
            break;
        case 1:
            go = o.Buy() ? p <= o.price : p >= o.price;
            break;
        case 2:
            go = o.Buy() ? p >= o.price : p <= o.price;
            break;
        case 3: // the stop price doubles as the limit
            go = o.Buy() ? p >= o.price : p <= o.price;
            at = o.price;
            break;
        }
        if (go)
            StartFill(o, at, out);
    }
}

// The first part fills at once and the rest follow fillDelayMs apart, the last taking the
// remainder: remaining 10 with fill_parts 3 gives 3 now, 3 at 50 ms and 4 at 100 ms; remaining 2
// with fill_parts 5 gives two parts of 1.
void Broker::StartFill(Order& o, double price, std::vector<Event>& out)
{
    o.triggered = true;
    const Script s = ScriptCopy();
    const std::int32_t remaining = o.size - o.filled;
    const std::int32_t parts = std::max(1, std::min<std::int32_t>(s.fillParts, remaining));
    const std::int32_t chunk = remaining / parts;
    ApplyFill(o, parts == 1 ? remaining : chunk, price, out);
    for (std::int32_t k = 1; k < parts; ++k) {
        const std::int32_t q = k == parts - 1 ? remaining - chunk * (parts - 1) : chunk;
        Schedule(s.fillDelayMs * k, [this, id = o.brokerId, q, price] {
            std::vector<Event> events;
            {
                std::lock_guard lock(lock_);
                auto it = std::find_if(orders_.begin(), orders_.end(), [&](const Order& x) { return x.brokerId == id; });
                if (it == orders_.end() || !it->Working())
                    return;
                ApplyFill(*it, q, price, events);
            }
            Emit(std::move(events));
        });
    }
}

// Caller holds lock_. A refused fill sets status 8 and leaves the position as it was. The average
// fill price is weighted by size: 3 at 100 then 4 at 101 gives 704/7, about 100.571.
void Broker::ApplyFill(Order& o, std::int32_t q, double price, std::vector<Event>& out)
{
    // A position is reported as a 32-bit size: a fill that would take it beyond +-2147483647 is
    // refused, and with it the rest of the order.
    const std::int64_t after = std::int64_t{positions_[{o.account, o.symbol}].size} + (o.Buy() ? q : -std::int64_t{q});
    // The bound is symmetric, so a position of -2147483648 is refused as well.
    if (after > std::numeric_limits<std::int32_t>::max() || after < -std::numeric_limits<std::int32_t>::max()) {
        o.status = 8;
        out.push_back(StatusEvent(o));
        return;
    }
    const std::int32_t filled = o.filled + q;
    o.avgPrice = (o.avgPrice * o.filled + price * q) / filled;
    o.filled = filled;
    o.status = filled >= o.size ? 1 : 2;
    out.push_back(StatusEvent(o));

    Position& pos = positions_[{o.account, o.symbol}];
    const std::int32_t signedQ = o.Buy() ? q : -q;
    const std::int32_t next = pos.size + signedQ;
    // Flat resets the cost, opening or turning around takes the fill price, adding weights it
    // (long 2 at 100 plus 2 at 110 gives 105), and reducing keeps it.
    if (next == 0)
        pos.cost = 0;
    else if (pos.size == 0 || (pos.size > 0) != (next > 0))
        pos.cost = price; // opened or turned around
    else if ((pos.size > 0) == (signedQ > 0))
        pos.cost = (pos.cost * std::abs(pos.size) + price * q) / std::abs(next);
    pos.size = next;
    out.push_back({"OnPositionStatusUpdate", {Value::Str(o.account), Value::Str(o.symbol), Value::Dbl(pos.cost), Value::Int(pos.size)}});
}

// ScriptLock is taken while timerLock_ is held, so code holding ScriptLock must not call Schedule.
// timers_ is kept in due-time order and the notify makes Run recompute its wait for the earliest
// timer.
void Broker::Schedule(int delayMs, std::function<void()> fn)
{
    std::lock_guard lock(timerLock_);
    if (ScriptCopy().syncEvents) {
        deferred_.push_back(std::move(fn));
        return;
    }
    timers_.emplace(Clock::now() + std::chrono::milliseconds(delayMs), std::move(fn));
    wake_.notify_all();
}

// Runs one function at a time without timerLock_, so a function may schedule more; with
// sync_events those are appended and run in this same loop, first in first out.
void Broker::DrainDeferred()
{
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(timerLock_);
            if (deferred_.empty())
                return;
            fn = std::move(deferred_.front());
            deferred_.erase(deferred_.begin());
        }
        fn();
    }
}

// Callers release lock_ before emitting, so a sink that calls back into the broker does not block
// on it.
void Broker::Emit(std::vector<Event> events)
{
    for (const auto& e : events)
        sink_(e);
}

// Waits for the earlier of the next timer and the next walk; an early wake from a notify just
// loops and recomputes. Each round runs at most one due timer, ahead of the walk, with timerLock_
// released so the function or walk can schedule more.
void Broker::Run()
{
    std::unique_lock lock(timerLock_);
    while (!stopping_) {
        auto due = nextWalk_;
        if (!timers_.empty() && timers_.begin()->first < due)
            due = timers_.begin()->first;
        wake_.wait_until(lock, due);
        if (stopping_)
            break;
        const auto now = Clock::now();
        if (!timers_.empty() && timers_.begin()->first <= now) {
            auto fn = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            lock.unlock();
            fn();
            lock.lock();
        } else if (now >= nextWalk_) {
            // The new period takes effect only from here, so changing walk from 1000 to 10 still
            // waits out the period already set.
            const int walk = ScriptCopy().walkMs;
            nextWalk_ = now + std::chrono::milliseconds(walk > 0 ? walk : 1000);
            if (walk > 0) {
                lock.unlock();
                WalkPrices();
                lock.lock();
            }
        }
    }
}

void Broker::WalkPrices()
{
    std::vector<Event> out;
    {
        std::lock_guard lock(lock_);
        for (auto& [symbol, price] : prices_) {
            const Contract* c = FindContract(symbol);
            const double tick = c ? c->tick : 0.01;
            // A linear congruential step per symbol gives a move of -1, 0 or +1 tick; the price
            // never falls below one tick, and symbols outside the table move by 0.01.
            walkSeed_ = walkSeed_ * 1103515245u + 12345u;
            const int step = static_cast<int>((walkSeed_ >> 16) % 3) - 1;
            price = std::max(tick, price + step * tick);
        }
        MatchOrders(out);
    }
    Emit(std::move(out));
}

// Any symbol is accepted and added if new; matching and events run on the caller's thread.
void Broker::SetPrice(const std::string& symbol, double price)
{
    std::vector<Event> out;
    {
        std::lock_guard lock(lock_);
        prices_[symbol] = price;
        MatchOrders(out);
    }
    Emit(std::move(out));
    DrainDeferred();
}

void Broker::FireStatus(std::int32_t code)
{
    Schedule(0, [this, code] { Emit({{"OnStatusUpdate", {Value::Int(code)}}}); });
    DrainDeferred();
}

// Text is padded with 'x' to the requested bytes but never cut below its 21-character prefix;
// codes run 3000 to 3999 and then repeat.
void Broker::FireErrors(std::int32_t count, std::size_t bytes)
{
    // One event at a time, so the simulator never holds them all.
    Schedule(0, [this, count, bytes] {
        std::string text = "Simulated error text ";
        text.resize(std::max(text.size(), bytes), 'x');
        for (std::int32_t k = 0; k < count; ++k)
            Emit({{"OnError", {Value::Int(3000 + k % 1000), Value::Str(text)}}});
    });
    DrainDeferred();
}

// Bids and asks are the same arrays: prices from 100.00 in steps of 0.01, sizes 1 to 50 repeating.
// The symbol is not checked.
void Broker::FireDepth(const std::string& symbol, std::int32_t levels)
{
    Schedule(0, [this, symbol, levels] {
        std::vector<Value> prices, sizes;
        for (std::int32_t i = 0; i < levels; ++i) {
            prices.push_back(Value::Dbl(100.0 + 0.01 * i));
            sizes.push_back(Value::Int(1 + i % 50));
        }
        Value p = Value::Array(CVZAD_DOUBLE, std::move(prices));
        Value z = Value::Array(CVZAD_INTEGER, std::move(sizes));
        Emit({{"OnDepthUpdate", {Value::Str(symbol), p, z, p, z}}});
    });
    DrainDeferred();
}

// The destructor needs LiveLock to leave the set and only then stops its thread, so a broker
// reached here still has its timer thread.
void Broker::ForEachLive(const std::function<void(Broker&)>& fn)
{
    std::lock_guard lock(LiveLock());
    for (Broker* b : Live())
        fn(*b);
}

// The first word picks the command, case-insensitively; an empty line or one starting with #
// answers "ok", so script files may hold comments. Prefixed verbs go to the feeds or chaos, and an
// empty answer there means unknown.
std::string Broker::Control(const std::string& command)
{
    std::istringstream in(command);
    std::string verb;
    in >> verb;
    verb = Lower(verb);
    auto onOff = [&](bool& flag) {
        std::string v;
        in >> v;
        // Any word other than "on", including none, turns the flag off.
        flag = Lower(v) == "on";
    };
    auto number = [&](auto& target) -> bool { return static_cast<bool>(in >> target); };

    if (verb.empty() || verb[0] == '#')
        return "ok";
    if (verb.rfind("hist_", 0) == 0) {
        const std::string answer = HistoryFeed::Control(verb, in);
        return answer.empty() ? "error: unknown command " + verb : answer;
    }
    if (verb.rfind("md_", 0) == 0) {
        const std::string answer = MarketFeed::Control(verb, in);
        return answer.empty() ? "error: unknown command " + verb : answer;
    }
    if (verb.rfind("chaos", 0) == 0) {
        const std::string answer = chaos::Control(verb, in);
        return answer.empty() ? "error: unknown command " + verb : answer;
    }
    if (verb == "calls") {
        std::lock_guard lock(ScriptLock());
        std::string all;
        for (const auto& c : TheScript().calls)
            all += c + "\n";
        return all;
    }
    // Broadcast commands run before ScriptLock is taken, because they schedule events and Schedule
    // locks ScriptLock itself.
    if (verb == "status") {
        std::int32_t code = 0;
        if (!number(code))
            return "error: status needs a code";
        ForEachLive([code](Broker& b) { b.FireStatus(code); });
        return "ok";
    }
    if (verb == "errors") {
        std::int32_t count = 0;
        std::size_t bytes = 0;
        if (!(in >> count >> bytes) || count < 0)
            return "error: errors <count> <text bytes>";
        ForEachLive([&](Broker& b) { b.FireErrors(count, bytes); });
        return "ok";
    }
    if (verb == "depth") {
        std::string symbol;
        std::int32_t levels = 0;
        if (!(in >> symbol >> levels) || levels < 0)
            return "error: depth <symbol> <levels a side>";
        ForEachLive([&](Broker& b) { b.FireDepth(symbol, levels); });
        return "ok";
    }
    if (verb == "price") {
        std::string symbol;
        double price = 0;
        if (!(in >> symbol >> price) || price <= 0)
            return "error: price needs a symbol and a positive value";
        ForEachLive([&](Broker& b) { b.SetPrice(Upper(symbol), price); });
        return "ok";
    }

    std::lock_guard lock(ScriptLock());
    Script& s = TheScript();
    if (verb == "reset") {
        // Resets the shared script, its call log included, and the feeds and chaos; each live
        // broker's prices, orders and positions stay as they are.
        s = Script{};
        MarketFeed::Reset();
        HistoryFeed::Reset();
        chaos::Reset();
    } else if (verb == "clear_calls") {
        s.calls.clear();
    } else if (verb == "fail") {
        std::string method, mode;
        in >> method >> mode;
        // The method key is lower-cased, so "fail SubmitOrder ZERO" stores "zero" under
        // "submitorder".
        mode = Lower(mode);
        if (method.empty() || (mode != "throw" && mode != "zero" && mode != "text" && mode != "silent" && mode != "off"))
            return "error: fail <method> throw|zero|text|silent|off";
        if (mode == "off")
            s.failures.erase(Lower(method));
        else
            s.failures[Lower(method)] = mode;
    } else if (verb == "late") {
        std::string method;
        int ms = 0;
        if (!(in >> method >> ms) || ms < 0)
            return "error: late <method> <milliseconds> (0 answers at once)";
        if (ms == 0)
            s.lateMs.erase(Lower(method));
        else
            s.lateMs[Lower(method)] = ms;
    } else if (verb == "login_status") {
        if (!number(s.loginStatus))
            return "error: login_status needs a code";
    } else if (verb == "login_delay") {
        if (!number(s.loginDelayMs))
            return "error: login_delay needs milliseconds";
    } else if (verb == "fill_parts") {
        if (!number(s.fillParts) || s.fillParts < 1)
            return "error: fill_parts needs a count of 1 or more";
    } else if (verb == "fill_delay") {
        if (!number(s.fillDelayMs))
            return "error: fill_delay needs milliseconds";
    } else if (verb == "walk") {
        if (!number(s.walkMs))
            return "error: walk needs milliseconds (0 stops it)";
    } else if (verb == "silent") {
        onOff(s.silent);
    } else if (verb == "events_before_id") {
        onOff(s.eventsBeforeId);
    } else if (verb == "sync_events") {
        onOff(s.syncEvents);
    } else {
        return "error: unknown command " + verb;
    }
    return "ok";
}

} // namespace sim
