#pragma once
// The simulated broker's market data: on "SubscribeContract"/"Subscribe" a symbol gets its
// specification and a full quote at once, then a stream of ticks (changed and unchanged repeats,
// total volume going up and down), single trades and full quotes; on "SubscribeDepth" depth events
// too (lower bounds 0 and 1, now and then a sizes array shorter than its prices). The stream runs
// on a thread of its own at a settable rate. Script commands (shared by every broker object):
//   md_rate N         events per second over all subscribed symbols (0 stops, "max" = no pause)
//   md_case lower|upper|as_is   the case of the symbol in events (default as_is: as subscribed)
//   md_unknown on|off stream for symbols the broker does not trade too (priced from 100)
//   md_symbol_bytes N events carry their symbol padded with '_' to N bytes (default 0: as it is),
//                     as a broker that sends absurdly long symbols would
//   md_time_ahead MS  events carry a time MS ahead of the clock (default 0): a record the
//                     program sends with the later of its own time and the event's then carries
//                     when the broker raised the event, for benchmarks to time from there
#include "SimValue.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct Event;

class MarketFeed {
public:
    using Emit = std::function<void(std::vector<Event>)>;
    // price and tick of a contract the broker trades, or false.
    using Lookup = std::function<bool(const std::string& symbol, double& price, double& tick)>;

    MarketFeed(Emit emit, Lookup lookup);
    ~MarketFeed();
    MarketFeed(const MarketFeed&) = delete;
    MarketFeed& operator=(const MarketFeed&) = delete;

    static bool Handles(const std::string& lowerMethod);
    void Invoke(const std::string& lowerMethod, std::vector<Value>& args);
    // Answers a md_ command; "" when the verb is not one of them.
    static std::string Control(const std::string& verb, std::istringstream& in);
    // Back to the defaults (the script's reset).
    static void Reset();

private:
    struct Quote {
        std::string symbol;     // as subscribed (upper case)
        double price = 100, tick = 0.01;
        double bid = 0, ask = 0;
        std::int32_t bidSize = 5, askSize = 7, lastSize = 1, totalVol = 0;
        bool quotes = false, depth = false;
        unsigned step = 0, depthCount = 0;
    };

    void Run();
    // Appends the next event of a symbol; lock held.
    void Next(Quote& q, std::vector<Event>& out);
    std::string EventSymbol(const std::string& symbol) const;

    Emit emit_;
    Lookup lookup_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, Quote> quotes_;
    std::string lastServed_;
    std::thread thread_;
};

} // namespace sim
