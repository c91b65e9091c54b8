/*
 * Answers history requests with generated price series, sent as chunked data events and steered by
 * script settings shared by every feed. Invoke checks the arguments, looks up the symbol's price,
 * takes a snapshot of the settings and schedules one task through the callback given at
 * construction. That task builds the whole series, emits it chunk by chunk and ends with an empty
 * event or a simulated break-off error. Settings changed later affect only later requests.
 */
#include "SimHistory.h"

#include "SimBroker.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>

namespace sim {
namespace {

// Each field is atomic on its own, so Invoke reads them without a lock; a request that races a
// script change may see old and new values mixed.
struct HistScript {
    std::atomic<int> rows{12};
    std::atomic<int> chunk{5};
    std::atomic<int> delayMs{20};
    std::atomic<int> caseMode{0};   // 0 as requested, 1 lower, 2 upper
    std::atomic<bool> end{true};
    std::atomic<int> cut{0};
};
HistScript& Hist() { static auto* s = new HistScript; return *s; }

std::string Cased(std::string s, int mode)
{
    for (auto& c : s) {
        if (mode == 1)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else if (mode == 2)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

// Copies rows [from, from + count) of one column; a count of 0 yields an empty array, as the end
// event uses.
Value Column(const std::vector<double>& v, std::size_t from, std::size_t count)
{
    std::vector<Value> items;
    items.reserve(count);
    for (std::size_t i = from; i < from + count; ++i)
        items.push_back(Value::Dbl(v[i]));
    return Value::Array(CVZAD_DOUBLE, std::move(items));
}

// The data of one request, column by column.
struct Series {
    std::vector<double> dates, open, high, low, close, volume, openInt;
};

Series Make(std::int32_t kind, double date, double price, int rows)
{
    Series s;
    const double day = std::trunc(date);
    double at = day;
    // Minute bars and ticks spread over the requested day however many there are.
    const double step = kind == 0 ? 1.0 : std::min(kind == 1 ? 1.0 / 1440 : 1.0 / 86400, 1.0 / std::max(rows, 1));
    // A fixed seed makes every request with the same price and row count produce the same series.
    unsigned seed = 7;
    for (int i = 0; i < rows; ++i) {
        if (kind == 0) {
            // Weekdays only: 1 = Sunday ... 7 = Saturday, day 0 (30 Dec 1899) was a Saturday.
            while (true) {
                // The +7 keeps the remainder non-negative for dates before day 0; day 1 gives 1
                // (Sunday), so the loop moves on to day 2.
                const long long dow = ((static_cast<long long>(at) % 7) + 7 + 6) % 7 + 1;
                if (dow != 1 && dow != 7)
                    break;
                at += 1;
            }
        }
        seed = seed * 1103515245u + 12345u;
        // Each move is one of -0.5, -0.25, 0, 0.25 or 0.5, and the next row opens at this row's
        // close.
        const double move = (static_cast<int>((seed >> 16) % 5) - 2) * 0.25;
        const double o = price, c = price + move;
        s.dates.push_back(at);
        s.open.push_back(o);
        s.high.push_back(std::max(o, c) + 0.25);
        s.low.push_back(std::min(o, c) - 0.25);
        s.close.push_back(c);
        // Ticks get a volume of 1 to 9, bars get 1000 plus the row index.
        s.volume.push_back(kind == 3 ? 1 + (seed >> 20) % 9 : 1000 + i);
        s.openInt.push_back(50000);
        price = c;
        at += step;
    }
    return s;
}

// Arguments are the symbol, then the columns, then the row count; daily bars add open interest,
// and ticks carry dates, close as price, volume and an array of n zeros.
Event Build(std::int32_t kind, const std::string& symbol, const Series& s, std::size_t from, std::size_t n)
{
    // Arguments pushed one by one: a braced list would copy every column once more.
    Event e;
    const auto add = [&e](Value v) { e.args.push_back(std::move(v)); };
    add(Value::Str(symbol));
    if (kind == 0 || kind == 1) {
        e.name = kind == 0 ? "OnDailyDataUpdate" : "OnMinuteDataUpdate";
        for (const std::vector<double>* column : {&s.dates, &s.open, &s.high, &s.low, &s.close, &s.volume})
            add(Column(*column, from, n));
        if (kind == 0)
            add(Column(s.openInt, from, n));
    } else {
        e.name = "OnTickDataUpdate";
        add(Column(s.dates, from, n));
        add(Column(s.close, from, n));
        add(Column(s.volume, from, n));
        add(Value::Array(CVZAD_INTEGER, std::vector<Value>(n, Value::Int(0))));
    }
    add(Value::Int(static_cast<std::int32_t>(n)));
    return e;
}

} // namespace

HistoryFeed::HistoryFeed(Emit emit, Schedule schedule, Lookup lookup)
    : emit_(std::move(emit)), schedule_(std::move(schedule)), lookup_(std::move(lookup))
{
}

void HistoryFeed::Invoke(std::vector<Value>& args, bool quiet)
{
    if (args.size() != 3)
        throw Failure(kDispBadParamCount, "RequestData: 3 arguments expected");
    const std::string symbol = ToText(args[0]);
    const std::int32_t kind = ToInt(args[1]);
    const double date = ToDouble(args[2]);
    if (kind != 0 && kind != 1 && kind != 3)
        throw Failure(kFail, "RequestData: no history of kind " + std::to_string(kind));
    // A quiet call still validates and can throw, but schedules nothing.
    if (quiet)
        return;
    double price = 0;
    // The price is looked up under the upper-cased symbol; an unknown symbol gets zero rows, so
    // only the end event is sent, and only if it is enabled.
    const bool known = lookup_(Cased(symbol, 2), price);
    const int rows = known ? std::max(0, Hist().rows.load()) : 0;
    const std::size_t chunk = static_cast<std::size_t>(std::max(1, Hist().chunk.load()));
    const std::string eventSymbol = Cased(symbol, Hist().caseMode.load());
    const bool end = Hist().end.load();
    const int cut = Hist().cut.load();
    // The settings and a copy of the emit callback are captured by value, so the task uses nothing
    // of this feed when it runs.
    schedule_(Hist().delayMs.load(), [emit = emit_, kind, date, price, rows, chunk, eventSymbol, end, cut] {
        const Series s = Make(kind, date, price, rows);
        // Moved in, not listed in braces: a braced list copies its events, and an event of
        // 200,000 rows is close to a million values.
        const auto one = [&](std::size_t from, std::size_t n) {
            std::vector<Event> events;
            events.push_back(Build(kind, eventSymbol, s, from, n));
            emit(std::move(events));
        };
        int sent = 0;
        // With 12 rows and a chunk of 5, the events hold 5, 5 and 2 rows, and then the end event
        // holds 0.
        for (std::size_t from = 0; from < s.dates.size(); from += chunk) {
            // With a cut of 2, the third chunk is replaced by the error and no end event follows;
            // a cut at or above the chunk count never fires.
            if (cut > 0 && sent == cut) {
                std::vector<Event> events;
                // The log shows "<code> <text>"; the text says why, as the code alone does not.
                events.push_back({"OnError", {Value::Int(4001), Value::Str("History request for " + eventSymbol +
                                                                          " broken off after " + std::to_string(cut) +
                                                                          " row events (simulated: hist_cut)")}});
                emit(std::move(events));
                return;
            }
            one(from, std::min(chunk, s.dates.size() - from));
            ++sent;
        }
        if (end)
            one(0, 0);
    });
}

std::string HistoryFeed::Control(const std::string& verb, std::istringstream& in)
{
    HistScript& h = Hist();
    int n = 0;
    std::string word;
    if (verb == "hist_rows") {
        if (!(in >> n) || n < 0)
            return "error: hist_rows needs a count of 0 or more";
        h.rows = n;
    } else if (verb == "hist_chunk") {
        if (!(in >> n) || n < 1)
            return "error: hist_chunk needs a count of 1 or more";
        h.chunk = n;
    } else if (verb == "hist_delay") {
        if (!(in >> n) || n < 0)
            return "error: hist_delay needs milliseconds";
        h.delayMs = n;
    } else if (verb == "hist_case") {
        in >> word;
        if (word == "as_is")
            h.caseMode = 0;
        else if (word == "lower")
            h.caseMode = 1;
        else if (word == "upper")
            h.caseMode = 2;
        else
            return "error: hist_case lower|upper|as_is";
    } else if (verb == "hist_cut") {
        if (!(in >> n) || n < 0)
            return "error: hist_cut needs a count of 0 or more";
        h.cut = n;
    } else if (verb == "hist_end") {
        in >> word;
        if (word != "on" && word != "off")
            return "error: hist_end on|off";
        h.end = word == "on";
    } else {
        // An empty answer means the verb is not a history command.
        return "";
    }
    return "ok";
}

void HistoryFeed::Reset()
{
    HistScript& h = Hist();
    h.rows = 12;
    h.chunk = 5;
    h.delayMs = 20;
    h.caseMode = 0;
    h.end = true;
    h.cut = 0;
}

} // namespace sim
