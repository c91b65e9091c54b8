#pragma once
// A small paper-trading broker behind the proxy's late-bound methods. It logs in after a short
// delay, takes orders, fills them against its own prices, keeps positions per account and reports
// all of it as broker events from its own thread. Tests script it through text commands (see
// Control) that apply to every broker object of the library.
#include "SimHistory.h"
#include "SimMarketData.h"
#include "SimValue.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct Event {
    std::string name;
    std::vector<Value> args;
};

class Broker {
public:
    using EventSink = std::function<void(const Event&)>;

    explicit Broker(EventSink sink);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // A late-bound call: the result; by-reference arguments may be changed in args.
    Value Invoke(const std::string& method, std::vector<Value>& args);

    // A script command (one line); answers "ok", a query's text, or "error: ...".
    static std::string Control(const std::string& command);

private:
    struct Order {
        std::int32_t proxyId = 0;
        std::int32_t brokerId = 0;
        std::string account, symbol;
        std::int32_t type = 0, modifier = 0, size = 0, timeFrame = 0;
        double price = 0;
        std::int32_t status = 0;
        std::int32_t filled = 0;
        double avgPrice = 0;
        bool triggered = false;
        bool Working() const { return status == 0 || status == 2; }
        bool Buy() const { return type % 2 == 0; }
    };
    struct Position {
        std::int32_t size = 0;
        double cost = 0;
    };
    using Clock = std::chrono::steady_clock;

    Value ConnectServer(std::vector<Value>& args, bool quiet);
    Value SubmitOrder(std::vector<Value>& args, bool quiet);
    void CancelOrder(std::vector<Value>& args, bool quiet);
    void GetAllOrders(bool quiet);
    Value LookupSymbol(std::vector<Value>& args);

    // Runs fn on the broker thread after delayMs, or at once in the caller when events are synchronous.
    void Schedule(int delayMs, std::function<void()> fn);
    // Runs what synchronous mode put aside, in the calling thread, once no lock is held.
    void DrainDeferred();
    void Emit(std::vector<Event> events);
    void Run();
    void WalkPrices();
    // Fills what the current prices allow; appends the events. Lock held.
    void MatchOrders(std::vector<Event>& out);
    void StartFill(Order& order, double price, std::vector<Event>& out);
    void FillPart(std::int32_t brokerId, double price);
    void ApplyFill(Order& order, std::int32_t quantity, double price, std::vector<Event>& out);
    Event StatusEvent(const Order& order) const;

    static void ForEachLive(const std::function<void(Broker&)>& fn);
    void SetPrice(const std::string& symbol, double price);
    void FireStatus(std::int32_t code);
    // count error events with a text of the given length; one depth event of levels a side.
    void FireErrors(std::int32_t count, std::size_t bytes);
    void FireDepth(const std::string& symbol, std::int32_t levels);

    EventSink sink_;
    // Lock order: the live list, lock_ (book and prices), timerLock_, the script.
    std::mutex lock_;
    std::mutex timerLock_;
    std::condition_variable wake_;
    std::vector<std::function<void()>> deferred_;
    std::multimap<Clock::time_point, std::function<void()>> timers_;
    bool stopping_ = false;
    std::thread thread_;

    std::int32_t nextProxyId_ = 1001;
    std::int32_t nextBrokerId_ = 500001;
    std::vector<Order> orders_;
    std::map<std::string, double> prices_;
    std::map<std::pair<std::string, std::string>, Position> positions_;
    Clock::time_point nextWalk_;
    unsigned walkSeed_ = 12345;
    // Quotes and depth for subscribed symbols, from a thread of its own.
    std::unique_ptr<MarketFeed> md_;
    std::unique_ptr<HistoryFeed> hist_;
};

} // namespace sim
