#pragma once
// The simulated broker's history: "RequestData"(symbol, kind, date) is answered with daily (kind 0),
// minute (1) or tick (3) data for the requested day, in several events of a few rows each, then an
// empty event (NumRec 0) that closes the request. A symbol the broker does not trade gets only
// the empty event. Script commands (shared by every broker object):
//   hist_rows N        rows per request (default 12); minute and tick rows stay within the day
//   hist_chunk N       rows per event (default 5)
//   hist_delay MS      wait before the first event (default 20)
//   hist_case lower|upper|as_is   the case of the symbol in the events (default as_is)
//   hist_end on|off    whether the closing empty event is sent (default on)
//   hist_cut N         the answer stops after N row events with an error event and no end, as a
//                      broker's answer that breaks off (default 0: never)
// "fail RequestData silent" keeps the broker quiet; "fail RequestData throw" makes the call fail.
#include "SimValue.h"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace sim {

struct Event;

class HistoryFeed {
public:
    using Emit = std::function<void(std::vector<Event>)>;
    using Schedule = std::function<void(int delayMs, std::function<void()>)>;
    // The price of a contract the broker trades, or false.
    using Lookup = std::function<bool(const std::string& symbol, double& price)>;

    HistoryFeed(Emit emit, Schedule schedule, Lookup lookup);

    static bool Handles(const std::string& lowerMethod) { return lowerMethod == "requestdata"; }
    void Invoke(std::vector<Value>& args, bool quiet);
    // Answers a hist_ command; "" when the verb is not one of them.
    static std::string Control(const std::string& verb, std::istringstream& in);
    static void Reset();

private:
    Emit emit_;
    Schedule schedule_;
    Lookup lookup_;
};

} // namespace sim
