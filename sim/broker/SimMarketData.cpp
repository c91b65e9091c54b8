/*
 * Simulates a broker's live market data for subscribed symbols. Invoke answers subscribe and
 * unsubscribe calls and keeps one Quote per upper-cased symbol in a map guarded by lock_. A thread
 * started by the constructor walks that map in turn and calls Next to make one event per due step,
 * then hands the batch to emit_ with the lock released. The md_ script settings sit in a single
 * process-wide MdScript read through atomics, so Control and Reset affect every feed at once. Each
 * feed instance owns its own map.
 */
#include "SimMarketData.h"

#include "SimBroker.h"

#include <chrono>
#include <cctype>

namespace sim {
namespace {

// Script settings shared by all feeds; atomics let Control write them while feed threads read them
// without lock_.
struct MdScript {
    std::atomic<int> rate{20};        // events per second; -1 = as fast as possible
    std::atomic<int> caseMode{0};     // 0 as subscribed, 1 lower, 2 upper
    std::atomic<bool> unknown{false};
    // Added to the clock by NowDays; it may be negative.
    std::atomic<int> timeAheadMs{0};
    // Minimum length EventSymbol pads symbols to; 0 leaves them as they are.
    std::atomic<std::size_t> symbolBytes{0};
};
// Created on first use and never deleted, so it stays valid for every feed thread through static
// destruction.
MdScript& Md() { static auto* s = new MdScript; return *s; }

// Returns the current time as fractional days counted in the same scale as NowDays' 25569.0 base:
// at the Unix epoch with no time ahead it yields 25569.0, and each later hour adds 1/24.
double NowDays()
{
    using namespace std::chrono;
    const double seconds = duration<double>(system_clock::now().time_since_epoch()).count();
    return (seconds + Md().timeAheadMs.load() / 1000.0) / 86400.0 + 25569.0;
}

std::string Upper(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Checks that the call has exactly one text argument and upper-cases it, so "esz5" and "ESZ5"
// share one Quote.
std::string SymbolArg(const std::vector<Value>& args, const std::string& method)
{
    if (args.size() != 1)
        throw Failure(kDispBadParamCount, method + ": 1 argument expected");
    if (args[0].type != CVZAD_STRING)
        throw Failure(kDispTypeMismatch, method + ": the symbol must be text");
    return Upper(args[0].s);
}

// Builds a one-dimensional double array whose lower bound is set afterwards, since Value::Array
// always starts at 0.
Value Doubles(std::int32_t lower, std::vector<double> v)
{
    std::vector<Value> items;
    for (double d : v)
        items.push_back(Value::Dbl(d));
    Value r = Value::Array(CVZAD_DOUBLE, std::move(items));
    r.lower[0] = lower;
    return r;
}

Value Ints(std::int32_t lower, std::vector<std::int32_t> v)
{
    std::vector<Value> items;
    for (std::int32_t i : v)
        items.push_back(Value::Int(i));
    Value r = Value::Array(CVZAD_INTEGER, std::move(items));
    r.lower[0] = lower;
    return r;
}

} // namespace

// The thread is started in the body, after every member has been constructed, because Run uses
// lock_, wake_ and quotes_ at once.
MarketFeed::MarketFeed(Emit emit, Lookup lookup) : emit_(std::move(emit)), lookup_(std::move(lookup))
{
    thread_ = std::thread([this] { Run(); });
}

// stopping_ is set under the lock so Run cannot miss it between checking the flag and waiting. The
// join must finish before the members Run uses are destroyed.
MarketFeed::~MarketFeed()
{
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool MarketFeed::Handles(const std::string& m)
{
    return m == "subscribecontract" || m == "unsubscribecontract" || m == "subscribe" || m == "subscribedepth" ||
           m == "unsubscribedepth";
}

// Applies md_case, then pads with '_' up to md_symbol_bytes. For example, "ES" with 5 bytes
// becomes "ES___"; longer symbols are never cut.
std::string MarketFeed::EventSymbol(const std::string& symbol) const
{
    std::string s = symbol;
    const int mode = Md().caseMode.load();
    for (auto& c : s)
        c = static_cast<char>(mode == 1 ? std::tolower(static_cast<unsigned char>(c))
                              : mode == 2 ? std::toupper(static_cast<unsigned char>(c)) : c);
    if (s.size() < Md().symbolBytes.load())
        s.resize(Md().symbolBytes.load(), '_');
    return s;
}

// Unsubscribing clears only the stream named, and the Quote goes once neither quotes nor depth
// remain. Subscribing to an untraded symbol adds no Quote unless md_unknown is on. try_emplace
// keeps the price and step of a symbol already subscribed, so a repeated subscribe resumes its
// stream but still sends the spec and quote events again.
void MarketFeed::Invoke(const std::string& m, std::vector<Value>& args)
{
    const std::string symbol = SymbolArg(args, m);
    std::vector<Event> first;
    {
        std::lock_guard lock(lock_);
        // An unsubscribe for a symbol never subscribed is ignored.
        if (m == "unsubscribecontract" || m == "unsubscribedepth") {
            auto it = quotes_.find(symbol);
            if (it == quotes_.end())
                return;
            (m == "unsubscribedepth" ? it->second.depth : it->second.quotes) = false;
            if (!it->second.quotes && !it->second.depth)
                quotes_.erase(it);
            return;
        }
        // Starting values handed to the lookup to fill in.
        double price = 100, tick = 0.01;
        if (!lookup_(symbol, price, tick) && !Md().unknown.load())
            return;   // not a symbol this broker trades: subscribed, but nothing comes
        auto [it, added] = quotes_.try_emplace(symbol);
        Quote& q = it->second;
        if (added) {
            q.symbol = symbol;
            q.price = price;
            q.tick = tick;
            q.bid = price - tick;
            q.ask = price + tick;
        }
        const std::string sym = EventSymbol(symbol);
        // A depth subscription still adds the Quote, and Run streams every Quote in the map
        // whatever its flags, so depth alone also produces ticks.
        if (m == "subscribedepth") {
            q.depth = true;
            return;
        }
        q.quotes = true;
        // A new subscription learns the contract and the current quote at once.
        first.push_back({"OnSpecUpdate", {Value::Str(sym), Value::Dbl(50.0), Value::Int(12), Value::Int(2025),
                                          Value::Int(1), Value::Dbl(q.tick), Value::Str("SIMEX"),
                                          Value::Str(symbol + " simulated contract")}});
        first.push_back({"OnPriceUpdate", {Value::Str(sym), Value::Dbl(q.ask), Value::Int(q.askSize), Value::Dbl(q.bid),
                                           Value::Int(q.bidSize), Value::Dbl(NowDays()), Value::Dbl(q.price),
                                           Value::Int(q.lastSize), Value::Dbl(q.price), Value::Dbl(q.price + 10 * q.tick),
                                           Value::Dbl(q.price - 10 * q.tick), Value::Int(q.totalVol), Value::Int(0),
                                           Value::Dbl(q.price)}});
    }
    // Wakes Run if it is idling on an empty map. The first events are emitted after the lock is
    // released.
    wake_.notify_all();
    emit_(std::move(first));
}

// Eight steps repeat per symbol. q.step is incremented before the sizes use it. For the first call
// (step 0): q.step becomes 1, lastSize = 1 + 1 % 5 = 2, price 100 → 100.01, and totalVol rises by
// 2.
void MarketFeed::Next(Quote& q, std::vector<Event>& out)
{
    const std::string sym = EventSymbol(q.symbol);
    const unsigned step = q.step++ % 8;
    auto tick = [&] {
        out.push_back({"OnTickUpdate", {Value::Str(sym), Value::Dbl(q.ask), Value::Int(q.askSize), Value::Dbl(q.bid),
                                        Value::Int(q.bidSize), Value::Dbl(NowDays()), Value::Dbl(q.price),
                                        Value::Int(q.lastSize), Value::Int(q.totalVol)}});
    };
    switch (step) {
    case 0:   // a trade one tick up, volume up
        q.price += q.tick;
        q.lastSize = 1 + static_cast<std::int32_t>(q.step % 5);
        q.totalVol += q.lastSize;
        tick();
        break;
    case 1:   // the same tick again
        tick();
        break;
    case 2:   // the bid moves
        q.bid = q.price - q.tick;
        q.bidSize = 3 + static_cast<std::int32_t>(q.step % 7);
        tick();
        break;
    case 3:   // a single trade
        out.push_back({"OnStreamUpdate", {Value::Str(sym), Value::Dbl(NowDays()), Value::Dbl(q.price),
                                          Value::Int(q.lastSize), Value::Int(0)}});
        break;
    // The tick goes out with the old total and is then patched. Argument 8 of OnTickUpdate is its
    // total volume. std::max stops the total going below 0.
    case 4:   // total volume reported lower than before (a correction)
        q.price -= q.tick;
        tick();
        q.totalVol = std::max(0, q.totalVol - 1);
        out.back().args[8] = Value::Int(q.totalVol);
        break;
    case 5:
        out.push_back({"OnPriceUpdate", {Value::Str(sym), Value::Dbl(q.ask), Value::Int(q.askSize), Value::Dbl(q.bid),
                                         Value::Int(q.bidSize), Value::Dbl(NowDays()), Value::Dbl(q.price),
                                         Value::Int(q.lastSize), Value::Dbl(q.price), Value::Dbl(q.price + 10 * q.tick),
                                         Value::Dbl(q.price - 10 * q.tick), Value::Int(q.totalVol), Value::Int(0),
                                         Value::Dbl(q.price)}});
        break;
    case 6:
        if (q.depth) {
            // Lower bound 0 and 1 by turns; every fourth update has one size fewer than prices.
            const std::int32_t lower = static_cast<std::int32_t>(q.depthCount % 2);
            const bool shortSizes = q.depthCount % 4 == 3;
            ++q.depthCount;
            const std::vector<double> asks{q.ask, q.ask + q.tick, q.ask + 2 * q.tick};
            const std::vector<double> bids{q.bid, q.bid - q.tick, q.bid - 2 * q.tick};
            std::vector<std::int32_t> sizes{q.askSize, q.askSize + 2, q.askSize + 4};
            if (shortSizes)
                sizes.pop_back();
            out.push_back({"OnDepthUpdate", {Value::Str(sym), Doubles(lower, asks), Ints(lower, sizes),
                                             Doubles(lower, bids), Ints(lower, {q.bidSize, q.bidSize + 1, q.bidSize + 3})}});
        } else {
            tick();
        }
        break;
    // Step 7; here q.step is a multiple of 8, so askSize = 4 + 8 % 6 = 6 on the first pass.
    default:   // the ask moves
        q.ask = q.price + q.tick;
        q.askSize = 4 + static_cast<std::int32_t>(q.step % 6);
        tick();
        break;
    }
}

// Holds the lock except while emitting, so Invoke can change the map between batches.
void MarketFeed::Run()
{
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now();
    std::unique_lock lock(lock_);
    while (!stopping_) {
        const int rate = Md().rate.load();
        // With nothing to stream it checks again every 50 ms. Resetting next stops a burst of
        // overdue events once a symbol is added.
        if (quotes_.empty() || rate == 0) {
            wake_.wait_for(lock, std::chrono::milliseconds(50));
            next = Clock::now();
            continue;
        }
        // The predicate returns false on timeout, so the loop goes on to emit unless stopping_ was
        // set. The rate is shared by all symbols: at 20 per second, next advances 50000 µs and
        // each of four symbols gets 5 events a second.
        if (rate > 0) {
            wake_.wait_until(lock, next, [this] { return stopping_; });
            if (stopping_)
                break;
            next += std::chrono::microseconds(1000000 / rate);
            if (next < Clock::now() - std::chrono::seconds(1))
                next = Clock::now();   // do not catch up after a stall
        }
        // One event per due step, for the symbols in turn; as fast as possible: a batch a pass.
        std::vector<Event> out;
        const int batch = rate > 0 ? 1 : 64;
        for (int k = 0; k < batch && !quotes_.empty(); ++k) {
            // The symbol after the last one served, round the map.
            auto it = quotes_.upper_bound(lastServed_);
            if (it == quotes_.end())
                it = quotes_.begin();
            lastServed_ = it->first;
            Next(it->second, out);
        }
        lock.unlock();
        emit_(std::move(out));
        if (rate < 0)
            std::this_thread::yield();
        lock.lock();
    }
}

// Restores the defaults that MdScript starts with.
void MarketFeed::Reset()
{
    Md().rate = 20;
    Md().caseMode = 0;
    Md().unknown = false;
    Md().timeAheadMs = 0;
    Md().symbolBytes = 0;
}

// Reads one word after the verb. The empty answer for other verbs lets the caller try other
// command sets.
std::string MarketFeed::Control(const std::string& verb, std::istringstream& in)
{
    std::string v;
    in >> v;
    if (verb == "md_rate") {
        if (v == "max") {
            Md().rate = -1;
            return "ok";
        }
        // std::stoi throws on text that is not a number, so words other than "max" fall into the
        // same error.
        try {
            const int rate = std::stoi(v);
            if (rate < 0)
                return "error: md_rate needs events per second, 0 or max";
            Md().rate = rate;
            return "ok";
        } catch (...) {
            return "error: md_rate needs events per second, 0 or max";
        }
    }
    if (verb == "md_case") {
        if (v == "as_is")
            Md().caseMode = 0;
        else if (v == "lower")
            Md().caseMode = 1;
        else if (v == "upper")
            Md().caseMode = 2;
        else
            return "error: md_case as_is|lower|upper";
        return "ok";
    }
    if (verb == "md_unknown") {
        // Any word except "on" turns it off.
        Md().unknown = v == "on";
        return "ok";
    }
    if (verb == "md_symbol_bytes") {
        try {
            Md().symbolBytes = static_cast<std::size_t>(std::stoul(v));
            return "ok";
        } catch (...) {
            return "error: md_symbol_bytes needs a byte count";
        }
    }
    if (verb == "md_time_ahead") {
        try {
            Md().timeAheadMs = std::stoi(v);
            return "ok";
        } catch (...) {
            return "error: md_time_ahead needs milliseconds";
        }
    }
    return {};
}

} // namespace sim
