// History requests inside the controller against a fake proxy: the queue, the dispatcher's
// pacing, the days-back limits, the row filters, notices and time-outs on an injected clock, and
// cancels. Records are read straight from the history inbox.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/TestWaits.h"
#include "core/CVOrderServerFormUnit.h"
#include "host/CallbackThreadUnit.h"
#include "host/DataStreamUnit.h"
#include "marketdata/HistoryRequests.h"
#include "platform/Messages.h"
#include "platform/Variant.h"
#include "support/EventQueueThreadUnit.h"

using platform::DispArgs;
using platform::DispatchTable;
using platform::SafeArray;
using platform::Variant;
using platform::VarType;

#if !defined(__SANITIZE_ADDRESS__)
// The largest single allocation since the last reset: shows that a record is not sized by a
// count the broker's arrays do not back.
namespace {
std::atomic<std::size_t> g_largestAllocation{0};
}
void* operator new(std::size_t size)
{
    std::size_t seen = g_largestAllocation.load(std::memory_order_relaxed);
    while (size > seen && !g_largestAllocation.compare_exchange_weak(seen, size))
        ;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#define HISTORY_TRACKS_ALLOCATIONS 1
#endif

namespace {

constexpr double kToday = 46091.5;   // 10 March 2026, noon

Variant Doubles(std::vector<double> v, std::int32_t lower = 0)
{
    SafeArray a = SafeArray::Vector(VarType::Double, static_cast<std::int32_t>(v.size()), lower);
    a.Doubles() = std::move(v);
    return Variant(std::move(a));
}

// A record as text: "T<tag> end", "T<tag> end: <why no rows>", "T<tag> notice", or
// "T<tag> <kept>/<rows> ids=<..>".
std::string Text(const TDataStreamJob& job)
{
    const std::string tag = "T" + std::to_string(job.Tag);
    if (job.IsNotice) {
        EXPECT_EQ(job.InProgress, 1);
        return tag + " notice";
    }
    if (job.InProgress == 0) {
        EXPECT_TRUE(job.FieldIds.IsEmpty() && job.RowCount == 0);
        if (job.Values.IsEmpty())
            return tag + " end";
        EXPECT_EQ(job.Values.Type(), VarType::String);
        return tag + " end: " + job.Values.ToString();
    }
    std::string ids;
    for (std::int32_t id : job.FieldIds.Array().Integers())
        ids += (ids.empty() ? "" : ",") + std::to_string(id);
    return tag + " " + std::to_string(job.RowCount) + "/" + std::to_string(job.Values.Array().Bound(1).count) +
           " ids=" + ids;
}

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitHostFeedUnit();
        InitHistoryRequestUnit();
        queue = std::make_shared<TkvEventQueueThread>(std::make_shared<TkvEventQueueBuffer>(5000));
        queue->SetTickSource([this] { return eventTicks; });
        queue->SetPoster([this](platform::WindowTarget*, std::uint32_t msg, platform::WPARAM, platform::LPARAM,
                                platform::DWORD&) {
            posts.push_back(msg);
            return true;
        });
        EventQueueThread.store(queue);
        form = std::make_unique<TCVOrderServerForm>();
        form->HistoryLocalClock = [this] { return now; };
        form->HistoryTickClock = [this] { return ticks; };
        // What the host feed knows of each request is process-wide, where the program's one
        // controller numbers every request: each test's controller numbers its own apart.
        static std::uint64_t numbered = 0;
        numbered += 1000000;
        form->HistoryLastAsking = numbered;
        proxy->Add("RequestData", [this](DispArgs& a) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%s/%d/%.4f", a.at(0).value.ToString().c_str(), a.at(1).value.ToInteger(),
                          a.at(2).value.ToDouble());
            calls.push_back(buf);
            if (onRequest)
                onRequest();
            if (failRequest)
                throw platform::OleError(platform::E_FAIL, "proxy failed");
            return Variant();
        });
        form->BrokerProxy = Variant(platform::DispatchPtr(proxy));
        HistoryInbox->Clear();
        HistoryInbox->Reset();
        TakeHistoryNotes();
        Delays(5000);   // what creating the controller posted
        form->Streaming = true;   // requests go to the broker only while their rows can reach the host
    }
    void TearDown() override
    {
        form.reset();
        HistoryInbox->Clear();
        HistoryInbox->Reset();
        TakeHistoryNotes();
        EventQueueThread.store(nullptr);
        for (int i = 0; i < 2000 && DataStreamBuffer->FreeCount() != kDataStreamJobs; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(DataStreamBuffer->FreeCount(), kDataStreamJobs);
        EXPECT_EQ(HistoryRequestBuffer->FreeCount(), kHistoryRequests);
    }

    // The controller messages posted so far, each with the delay after which it fell due
    // ("4058@50"); the queue's clock moves on by up to `limit` ms.
    std::vector<std::string> Delays(std::uint64_t limit = 400)
    {
        std::vector<std::string> out;
        queue->TransferIncoming();
        const std::uint64_t base = eventTicks;
        for (std::uint64_t d = 0; d <= limit && queue->PendingCount(); ++d) {
            eventTicks = base + d;
            while (queue->PendingCount() && !queue->DeliverNext())
                ;
            for (auto m : posts)
                out.push_back(std::to_string(m) + "@" + std::to_string(d));
            posts.clear();
        }
        return out;
    }
    // What the history inbox holds, as text, in queue order; the jobs reach the host (as the
    // history thread would tell) and go back to the pool.
    std::vector<std::string> Records(std::vector<TDataStreamJob*>* keep = nullptr)
    {
        TDataStreamList jobs;
        HistoryInbox->TakeFor(0, jobs);
        std::vector<std::string> out;
        for (TDataStreamJob* job : jobs) {
            NoteHandedToHost(*job, "");
            out.push_back(Text(*job));
            if (keep)
                keep->push_back(job);
            else
                DisposeJob(job);
        }
        return out;
    }
    void Request(const std::string& symbol, int kind, double date, int tag)
    {
        form->RequestHistory(symbol, kind, date, tag);
    }
    bool Pending() { return !form->HistoryPending.empty(); }
    // The notices taken from the inbox are back in the pool (the dispose thread returns them).
    bool NoticesReturned()
    {
        for (int i = 0; i < 2000 && StreamJobsOut(TJobLane::Notice) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return StreamJobsOut(TJobLane::Notice) == 0;
    }
    void Daily(const std::string& symbol, std::vector<double> dates)
    {
        const auto n = static_cast<std::int32_t>(dates.size());
        std::vector<double> col(dates.size(), 1.5);
        const Variant d = Doubles(dates), c = Doubles(col);
        form->HandleDailyDataUpdate(symbol, d, c, c, c, c, c, c, n);
    }
    void Minute(const std::string& symbol, std::vector<double> dates)
    {
        const auto n = static_cast<std::int32_t>(dates.size());
        std::vector<double> col(dates.size(), 2.5);
        const Variant d = Doubles(dates), c = Doubles(col);
        form->HandleMinuteDataUpdate(symbol, d, c, c, c, c, c, n);
    }
    void Ticks(const std::string& symbol, std::vector<double> dates)
    {
        const auto n = static_cast<std::int32_t>(dates.size());
        std::vector<double> col(dates.size(), 3.5);
        const Variant d = Doubles(dates), c = Doubles(col);
        form->HandleTickDataUpdate(symbol, d, c, c, Variant(), n);
    }
    void Empty(const std::string& symbol, int kind)
    {
        const Variant e;
        if (kind == 0)
            form->HandleDailyDataUpdate(symbol, e, e, e, e, e, e, e, 0);
        else if (kind == 1)
            form->HandleMinuteDataUpdate(symbol, e, e, e, e, e, e, 0);
        else
            form->HandleTickDataUpdate(symbol, e, e, e, e, 0);
    }

    std::shared_ptr<TkvEventQueueThread> queue;
    std::uint64_t eventTicks = 1000;
    std::vector<std::uint32_t> posts;
    std::shared_ptr<DispatchTable> proxy = std::make_shared<DispatchTable>();
    std::vector<std::string> calls;
    std::function<void()> onRequest;
    bool failRequest = false;
    double now = kToday;
    std::uint32_t ticks = 5000;
    std::unique_ptr<TCVOrderServerForm> form;
};

} // namespace

// Which requests reach the proxy and which end at once, by kind and by how far back they reach.
TEST_F(HistoryTest, DaysBackLimitsPerKind)
{
    const char* const tooOld = "T7 end: too far back";
    const char* const notServed = "T7 end: kind not served";
    const struct {
        int kind;
        double daysBefore;
        const char* ended;   // nullptr: sent
    } cases[] = {
        {0, 731, nullptr},     {0, 732, tooOld},  {0, 731.5, tooOld},  {0, 730.5, nullptr},  // ties round to even
        {1, 89, nullptr},      {1, 90, tooOld},   {3, 3.4, nullptr},   {3, 3.6, tooOld},
        {3, -30, nullptr},     {0, -1e6, nullptr}, {2, 0, notServed},  {-1, 0, notServed},
        {4, 0, notServed},     {INT_MIN, 0, notServed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + ", " + std::to_string(c.daysBefore) + " days back");
        calls.clear();
        Request("ESZ5", c.kind, kToday - c.daysBefore, 7);
        EXPECT_EQ(Delays(), std::vector<std::string>{"4058@50"});
        form->DispatchHistory();
        const bool sent = c.ended == nullptr;
        EXPECT_EQ(calls.size(), sent ? 1u : 0u);
        EXPECT_EQ(Pending(), sent);
        EXPECT_EQ(Records(), sent ? std::vector<std::string>{} : std::vector<std::string>{c.ended});
        form->CancelRequest(7);
        EXPECT_FALSE(Pending());
        EXPECT_TRUE(Delays().empty());
    }
}

TEST_F(HistoryTest, DaysBackRounding)
{
    EXPECT_EQ(history::DaysBack(10, 10), 1);
    EXPECT_EQ(history::DaysBack(10, 20), 1);
    EXPECT_EQ(history::DaysBack(10, 9.5), 1);     // 0.5 rounds to 0
    EXPECT_EQ(history::DaysBack(10, 8.5), 3);     // 1.5 rounds to 2
    EXPECT_EQ(history::DaysBack(10, std::nan("")), 1);
    EXPECT_EQ(history::YearOf(dt::EncodeDate(2005, 12, 31) + 0.99), 2005);
    EXPECT_EQ(history::YearOf(dt::EncodeDate(2006, 1, 1)), 2006);
    EXPECT_EQ(history::YearOf(dt::EncodeDate(1, 1, 1)), 1);
    EXPECT_EQ(history::YearOf(dt::EncodeDate(1, 1, 1) - 1), 0);
    EXPECT_EQ(history::YearOf(dt::EncodeDate(9999, 12, 31)), 9999);
}

// The rows each kind keeps, and where they land in the record.
TEST_F(HistoryTest, RowFilters)
{
    const double day = dt::EncodeDate(2006, 1, 3);
    now = day;

    Request("ESZ5", 0, day + 0.7, 1);
    form->DispatchHistory();
    Daily("ESZ5", {dt::EncodeDate(2005, 12, 30), day - 1, day, std::nan("")});
    std::vector<TDataStreamJob*> jobs;
    EXPECT_EQ(Records(&jobs), std::vector<std::string>{"T1 2/4 ids=0,1,2,3,4,6,8"});
    const std::vector<double>& cells = jobs[0]->Values.Array().Doubles();   // column by column, 4 rows each
    EXPECT_EQ(std::vector<double>(cells.begin(), cells.begin() + 4), (std::vector<double>{day - 1, day, 0, 0}));
    EXPECT_EQ(cells[4 + 1], 1.5);
    EXPECT_EQ(cells[4 + 2], 0);
    DisposeJob(jobs[0]);
    Empty("ESZ5", 0);
    EXPECT_EQ(Records(), std::vector<std::string>{"T1 end"});

    Request("ESZ5", 1, day + 0.3, 2);
    form->DispatchHistory();
    Minute("ESZ5", {day - 0.01, day + 0.01, day + 1.99, day + 2.0, std::nan(""), 1e300});
    jobs.clear();
    EXPECT_EQ(Records(&jobs), std::vector<std::string>{"T2 2/6 ids=0,1,2,3,4,6"});
    EXPECT_EQ(jobs[0]->Values.Array().Get({1, 0}).ToDouble(), day + 1.99);
    DisposeJob(jobs[0]);
    form->CancelRequest(2);

    Request("ESZ5", 3, day, 3);
    form->DispatchHistory();
    Ticks("ESZ5", {day + 0.5, day - 0.5});
    jobs.clear();
    EXPECT_EQ(Records(&jobs), std::vector<std::string>{"T3 1/2 ids=0,15,16,28"});
    const SafeArray& v = jobs[0]->Values.Array();
    EXPECT_EQ(v.Get({0, 1}).ToDouble(), 3.5);
    EXPECT_EQ(v.Get({0, 3}).ToDouble(), 15);
    EXPECT_EQ(v.Get({1, 3}).ToDouble(), 0);
    EXPECT_TRUE(jobs[0]->IsTick);
    DisposeJob(jobs[0]);
    // Data for the same symbol in another case, or of another kind, is not this request's.
    Ticks("esz5", {day});
    Minute("ESZ5", {day});
    Empty("Esz5", 3);
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(Pending());
    Empty("ESZ5", 3);
    EXPECT_EQ(Records(), std::vector<std::string>{"T3 end"});
}

// One request in flight; the dispatcher's posts show its pacing.
TEST_F(HistoryTest, SequencingOfRequests)
{
    Request("ESZ5", 0, kToday - 1000, 1);   // too old
    Request("NQZ5", 1, kToday, 2);
    Request("CLF6", 3, kToday, 3);
    EXPECT_EQ(Delays(), std::vector<std::string>{"4058@50"});   // only the first arrival posts
    form->DispatchHistory();
    EXPECT_EQ(Records(), std::vector<std::string>{"T1 end: too far back"});
    EXPECT_EQ(Delays(), std::vector<std::string>{"4058@50"});
    form->DispatchHistory();
    EXPECT_EQ(calls, std::vector<std::string>{"NQZ5/1/46091.5000"});
    EXPECT_EQ(Delays(), std::vector<std::string>{"4058@50"});
    form->DispatchHistory();   // the second is pending: poll
    EXPECT_EQ(Delays(), std::vector<std::string>{"4058@250"});
    EXPECT_EQ(calls.size(), 1u);
    Minute("NQZ5", {kToday});
    Empty("NQZ5", 1);
    EXPECT_EQ(Records(), (std::vector<std::string>{"T2 1/1 ids=0,1,2,3,4,6", "T2 end"}));
    form->DispatchHistory();
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_TRUE(Delays().empty());   // nothing more queued
    form->DispatchHistory();
    EXPECT_EQ(Delays(), std::vector<std::string>{"4058@250"});
    Empty("CLF6", 3);
    EXPECT_EQ(Records(), std::vector<std::string>{"T3 end"});
    form->DispatchHistory();
    EXPECT_TRUE(Delays().empty());
    // The dispatcher never waits: a held pending lock makes it poll again.
    Request("ESZ5", 1, kToday, 4);
    Delays();
    ASSERT_TRUE(form->HistoryPendingLock.TryEnter());
    form->DispatchHistory();
    form->HistoryPendingLock.Leave();
    EXPECT_EQ(Delays(), std::vector<std::string>{"4058@250"});
    EXPECT_EQ(calls.size(), 2u);
    form->CancelRequest(4);
}

// Time-outs count from the last history data on the injected tick, only while streaming. The end
// record says why: the broker never answered, or its answer stopped without its end.
TEST_F(HistoryTest, TimeoutsOnTheHistoryTimer)
{
    const struct {
        int kind;
        bool streaming;
        bool answered;
        std::uint32_t quiet;
        bool ended;
    } cases[] = {
        {0, true, false, 15000, false}, {0, true, false, 15001, true}, {1, true, false, 15001, true},
        {3, true, false, 25000, false}, {3, true, false, 25001, true}, {0, false, false, 100000, false},
        {1, true, true, 15001, true},
    };
    int tag = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " quiet " + std::to_string(c.quiet));
        Request("ESZ5", c.kind, kToday, ++tag);
        form->DispatchHistory();
        ASSERT_TRUE(Pending());
        form->Streaming = c.streaming;
        EXPECT_EQ(form->HistoryLastActivity, ticks);
        if (c.answered) {
            Minute("ESZ5", {kToday - 3});   // no row of the day
            EXPECT_EQ(Records(), std::vector<std::string>{"T" + std::to_string(tag) + " 0/1 ids=0,1,2,3,4,6"});
        }
        ticks += c.quiet;
        form->HistoryTimer();
        const std::string end =
            "T" + std::to_string(tag) + (c.answered ? " end: answer cut short" : " end: no answer from the broker");
        EXPECT_EQ(Records(), c.ended ? std::vector<std::string>{end} : std::vector<std::string>{});
        EXPECT_EQ(Pending(), !c.ended);
        // The log names the request and why it ended short; a request still waiting says nothing.
        const std::string logged = "History request for ESZ5 (tag " + std::to_string(tag) +
                                   ") ended without the broker's whole answer: " +
                                   (c.answered ? "answer cut short" : "no answer from the broker");
        const auto lines = form->LogLines();
        EXPECT_EQ(!lines.empty() && lines.back() == logged, c.ended) << (lines.empty() ? "" : lines.back());
        form->CancelRequest(tag);
        form->Streaming = true;
        Delays();
    }

    // Any history data restarts the clock, even for another symbol; the clock restarts at the
    // timer when it was cleared; a tick count that wrapped still measures the gap.
    form->Streaming = true;
    Request("ESZ5", 0, kToday, 50);
    form->DispatchHistory();
    ticks += 10000;
    Daily("OTHER", {kToday});
    ticks += 10000;
    form->HistoryTimer();
    EXPECT_TRUE(Records().empty());
    form->HistoryLastActivity = 0;
    ticks += 20000;
    form->HistoryTimer();
    EXPECT_EQ(form->HistoryLastActivity, ticks);
    ticks = 0xFFFFF000u;
    form->HistoryLastActivity = ticks;
    ticks += 16000;   // wraps
    form->HistoryTimer();
    EXPECT_EQ(Records(), std::vector<std::string>{"T50 end: no answer from the broker"});
}

TEST_F(HistoryTest, NoticesForQueuedRequestsWhileStreaming)
{
    Request("ESZ5", 0, kToday, 1);
    form->DispatchHistory();
    Request("NQZ5", 1, kToday, 2);
    Request("CLF6", 3, kToday, 3);
    form->Streaming = false;
    form->HistoryTimer();
    EXPECT_TRUE(Records().empty());
    form->Streaming = true;
    form->HistoryTimer();
    EXPECT_EQ(Records(), (std::vector<std::string>{"T2 notice", "T3 notice"}));
    ASSERT_TRUE(NoticesReturned());
    form->CancelRequest(2);
    form->HistoryTimer();
    EXPECT_EQ(Records(), std::vector<std::string>{"T3 notice"});
    form->CancelRequest(3);
    form->CancelRequest(1);
}

TEST_F(HistoryTest, CancelQueuedInFlightAndUnknown)
{
    Request("ESZ5", 0, kToday, 1);
    Request("NQZ5", 0, kToday, 2);
    Request("CLF6", 0, kToday, 2);   // repeated tag
    Request("GCG6", 0, kToday, 3);
    form->DispatchHistory();
    Delays();
    form->CancelRequest(99);          // unknown: nothing happens
    form->CancelRequest(2);           // the first queued request with the tag
    ASSERT_EQ(form->HistoryQueue.size(), 2u);
    EXPECT_EQ(form->HistoryQueue.front()->Symbol, "CLF6");
    form->CancelRequest(1);           // in flight: no end record
    EXPECT_FALSE(Pending());
    EXPECT_TRUE(Records().empty());
    Empty("ESZ5", 0);                 // a late answer for it changes nothing
    EXPECT_TRUE(Records().empty());
    form->DispatchHistory();
    EXPECT_EQ(calls.back(), "CLF6/0/46091.5000");
    form->CancelRequest(2);
    form->DispatchHistory();
    EXPECT_EQ(calls.back(), "GCG6/0/46091.5000");
    Empty("GCG6", 0);
    EXPECT_EQ(Records(), std::vector<std::string>{"T3 end"});
    form->Streaming = true;
    form->HistoryTimer();
    EXPECT_TRUE(Records().empty());
}

// A date that names no day still ends its request; a failing proxy ends it too; each end record
// says why no rows came.
TEST_F(HistoryTest, UndecodableDatesAndFailingProxyEndTheRequest)
{
    const double dates[] = {std::nan(""), std::numeric_limits<double>::infinity(), -1e300, 1e12};
    int tag = 0;
    for (double d : dates) {
        Request("ESZ5", 0, d, ++tag);
        Request("ESZ5", 9, kToday, 100 + tag);
    }
    for (int i = 0; i < 8; ++i)
        form->DispatchHistory();
    EXPECT_TRUE(calls.empty());
    const std::string noDay = " end: no such date", noKind = " end: kind not served";
    EXPECT_EQ(Records(), (std::vector<std::string>{"T1" + noDay, "T101" + noKind, "T2" + noDay, "T102" + noKind,
                                                   "T3" + noDay, "T103" + noKind, "T4" + noDay, "T104" + noKind}));
    failRequest = true;
    Request("ESZ5", 0, kToday, INT_MIN);
    form->DispatchHistory();
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_FALSE(Pending());
    EXPECT_EQ(Records(), std::vector<std::string>{"T-2147483648 end: RequestData failed"});
    form->BrokerProxy = Variant();   // no proxy at all
    Request("ESZ5", 0, kToday, 5);
    form->DispatchHistory();
    EXPECT_EQ(Records(), std::vector<std::string>{"T5 end: RequestData failed"});
    // Only the failed calls are the log's business: the refusals above answer the host's own asks.
    const auto lines = form->LogLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("History request for", 0) == 0; }),
              2);
    EXPECT_EQ(lines.back(), "History request for ESZ5 (tag 5) ended without the broker's whole answer: RequestData failed");
}

// The request is pending before the proxy is called: an answer inside the call is kept, a
// dispatcher run inside the call sends nothing, and a failure after an answer ends it only once.
TEST_F(HistoryTest, AnswersInsideTheProxyCall)
{
    Request("ESZ5", 1, kToday, 1);
    Request("NQZ5", 1, kToday, 2);
    onRequest = [this] {
        Minute(calls.back().substr(0, 4), {kToday});
        form->DispatchHistory();
    };
    form->DispatchHistory();
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(Records(), std::vector<std::string>{"T1 1/1 ids=0,1,2,3,4,6"});
    EXPECT_TRUE(Pending());
    form->CancelRequest(1);
    onRequest = [this] { Empty(calls.back().substr(0, 4), 1); };
    failRequest = true;
    form->DispatchHistory();
    EXPECT_EQ(Records(), std::vector<std::string>{"T2 end"});
    EXPECT_FALSE(Pending());
}

// Broker arrays that do not hold NumRec rows: nothing of the event goes out and the request
// stays pending; no record is sized by the count alone.
TEST_F(HistoryTest, BrokerArraysOfWrongShape)
{
    Request("ESZ5", 0, kToday, 1);
    form->DispatchHistory();
    const Variant good = Doubles({kToday, kToday});
    SafeArray table(VarType::Double, {{0, 2}, {0, 1}});
    SafeArray texts = SafeArray::Vector(VarType::String, 2);
    texts.Strings() = {"46091", "abc"};
    const struct {
        const char* what;
        Variant column;
        std::int32_t numRec;
    } cases[] = {
        {"not an array", Variant(1.0), 2},
        {"two dimensions", Variant(table), 2},
        {"lower bound 1", Doubles({kToday, kToday}, 1), 2},
        {"shorter than NumRec", Doubles({kToday}), 2},
        {"empty", Doubles({}), 1},
        {"text that is no number", Variant(texts), 2},
        {"a count of 2,000,000 over two rows", good, 2000000},
        {"a count of 2^31-1 over two rows", good, INT_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
#ifdef HISTORY_TRACKS_ALLOCATIONS
        g_largestAllocation = 0;
#endif
        form->HandleDailyDataUpdate("ESZ5", good, good, good, c.column, good, good, good, c.numRec);
        EXPECT_TRUE(Records().empty());
        EXPECT_TRUE(Pending());
#ifdef HISTORY_TRACKS_ALLOCATIONS
        EXPECT_LT(g_largestAllocation.load(), 1u << 20);
#endif
    }
    // Integer and Variant arrays are read as numbers.
    SafeArray ints = SafeArray::Vector(VarType::Integer, 2);
    ints.Integers() = {7, 8};
    SafeArray vars = SafeArray::Vector(VarType::Variant, 2);
    vars.Variants() = {Variant(1.25), Variant(std::int32_t(2))};
    form->HandleDailyDataUpdate("ESZ5", good, Variant(ints), Variant(vars), good, good, good, good, 2);
    EXPECT_EQ(Records(), std::vector<std::string>{"T1 2/2 ids=0,1,2,3,4,6,8"});
    form->CancelRequest(1);
}

// Ten thousand requests at once: each ends with its one end record and the request pool fills
// again, also past its 2000 objects.
TEST_F(HistoryTest, TenThousandRequestsQueuedAtOnce)
{
    for (int i = 0; i < 10000; ++i)
        Request("ESZ5", i % 3 == 0 ? 2 : 0, i % 2 ? kToday - 5000 : std::nan(""), i);
    int ends = 0, expected = 0;
    bool inOrder = true;
    for (int i = 0; i < 10000; ++i) {
        form->DispatchHistory();
        TDataStreamList jobs;
        HistoryInbox->TakeFor(0, jobs);
        for (TDataStreamJob* job : jobs) {
            inOrder = inOrder && job->Tag == expected++ && job->InProgress == 0;
            ++ends;
            NoteHandedToHost(*job, "");
            DisposeJob(job);
        }
    }
    EXPECT_EQ(ends, 10000);
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(form->HistoryQueue.empty());
    EXPECT_TRUE(calls.empty());
}

// Requests still queued or pending when the controller goes are returned to their pools.
TEST_F(HistoryTest, ControllerReturnsWhatItHolds)
{
    Request("ESZ5", 0, kToday, 1);
    form->DispatchHistory();
    for (int i = 0; i < 2500; ++i)
        Request("ESZ5", 0, kToday, i);
    EXPECT_EQ(HistoryRequestBuffer->FreeCount(), 0);
    form.reset();
}

// Notices never take the jobs that rows need: with ten thousand requests waiting behind one in
// flight and a host that has not yet taken the first round of notices, the rows of the request
// in flight are still recorded, in full, and no second round is queued until the first has gone.
TEST_F(HistoryTest, NoticesDoNotStarveRows)
{
    form->Streaming = true;
    Request("ESZ5", 1, kToday, 1);
    form->DispatchHistory();
    for (int i = 0; i < 10000; ++i)
        Request("NQZ5", 1, kToday, 100 + i);
    form->HistoryTimer();
    TDataStreamList first;
    HistoryInbox->TakeFor(0, first);   // the host has not taken them yet
    EXPECT_EQ(first.size(), 10000u);
    form->HistoryTimer();
    Minute("ESZ5", std::vector<double>(2000, kToday));
    Empty("ESZ5", 1);
    EXPECT_EQ(Records(), (std::vector<std::string>{"T1 2000/2000 ids=0,1,2,3,4,6", "T1 end"}));
    for (TDataStreamJob* job : first)
        DisposeJob(job);
    ASSERT_TRUE(NoticesReturned());
    form->HistoryTimer();
    TDataStreamList second;
    HistoryInbox->TakeFor(0, second);
    EXPECT_EQ(second.size(), 10000u) << "notices go on once the host has taken the last round";
    for (TDataStreamJob* job : second)
        DisposeJob(job);
    while (!form->HistoryQueue.empty())
        form->CancelRequest(form->HistoryQueue.front()->Tag);
}

// A broker event larger than one host call carries goes out as records of the kept rows alone,
// each within the limit, in order; an event that fits keeps its one record with a row per row of
// the event.
TEST_F(HistoryTest, AnEventTooLargeForOneRecordIsSplit)
{
    const std::size_t fit = (kMaxRecordWireBytes - HistoryRecordWireBytes(0, 4)) / (8 * 4);   // tick rows
    ASSERT_LE(HistoryRecordWireBytes(fit, 4), kMaxRecordWireBytes);
    ASSERT_GT(HistoryRecordWireBytes(fit + 1, 4), kMaxRecordWireBytes);
    const struct {
        const char* what;
        std::size_t rows;
        std::size_t otherDays;   // rows of other days among them (not kept)
        std::vector<std::size_t> records;   // rows per record; the first: its array's rows
    } cases[] = {
        {"as large as fits", fit, 10, {fit - 10}},
        {"one row more", fit + 1, 0, {fit, 1}},
        {"one row more, one of them dropped", fit + 1, 1, {fit}},
        {"200,000 rows", 200000, 0, {fit, 200000 - fit}},
        {"too large, nothing kept", fit + 1, fit + 1, {}},
    };
    int tag = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Request("ESZ5", 3, kToday, ++tag);
        form->DispatchHistory();
        // Times rising through the day; the rows of other days are spread among them.
        std::vector<double> dates(c.rows);
        for (std::size_t i = 0; i < c.rows; ++i)
            dates[i] = std::floor(kToday) + double(i) / double(c.rows);
        for (std::size_t k = 0; k < c.otherDays; ++k)
            dates[k * c.rows / c.otherDays] = kToday - 5;
        Ticks("ESZ5", dates);
        TDataStreamList jobs;
        HistoryInbox->TakeFor(0, jobs);
        ASSERT_EQ(jobs.size(), c.records.size());
        double last = -1;
        for (std::size_t r = 0; r < jobs.size(); ++r) {
            const TDataStreamJob& job = *jobs[r];
            EXPECT_EQ(std::size_t(job.RowCount), c.records[r]);
            EXPECT_EQ(job.Tag, tag);
            EXPECT_EQ(job.InProgress, 1);
            const std::size_t arrayRows = std::size_t(job.Values.Array().Bound(1).count);
            EXPECT_EQ(arrayRows, c.otherDays && c.rows <= fit ? c.rows : c.records[r]);
            EXPECT_LE(WireSizeEstimate(job) - job.Symbol.size(), kMaxRecordWireBytes);
            const std::vector<double>& cells = job.Values.Array().Doubles();
            for (std::size_t i = 0; i < std::size_t(job.RowCount); ++i) {
                EXPECT_GT(cells[i], last) << "row " << i << " of record " << r;
                last = cells[i];
            }
            EXPECT_EQ(cells[3 * arrayRows + arrayRows - 1], job.RowCount == int(arrayRows) ? 15.0 : 0.0);
        }
        for (TDataStreamJob* job : jobs)
            DisposeJob(job);
        form->CancelRequest(tag);
    }
}

// Requests wait, unsent, while their rows could not reach the host: no stream, or a history thread
// stopped after a failed call (its inbox refuses). Notices still go out while streaming; the
// stream's start sends the dispatcher on.
TEST_F(HistoryTest, RequestsWaitWhileTheHostCannotTakeTheirRows)
{
    for (const bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "thread stopped" : "no stream");
        form->Streaming = streaming;
        if (streaming)
            HistoryInbox->StopAccepting();
        Request("ESZ5", 1, kToday, 1);
        EXPECT_EQ(Delays(), std::vector<std::string>{"4058@50"});
        form->DispatchHistory();
        form->HistoryTimer();
        EXPECT_TRUE(calls.empty());
        EXPECT_TRUE(Delays().empty()) << "the dispatcher waits without polling";
        HistoryInbox->Reset();
        form->Streaming = true;
        form->QueueStreamMarker();
        EXPECT_EQ(Delays(), std::vector<std::string>{"4058@50"});
        form->DispatchHistory();
        EXPECT_EQ(calls.size(), 1u);
        Empty("ESZ5", 1);
        // The notice made while the thread was stopped waited for the next one.
        const std::vector<std::string> expected =
            streaming ? std::vector<std::string>{"T1 notice", "T1 end"} : std::vector<std::string>{"T1 end"};
        EXPECT_EQ(Records(), expected);
        calls.clear();
        SnapshotInbox->Reset();
    }
}

// The stream stopped and started again while a request's rows are on their way, as often as a
// host likes: nothing is lost, so nothing is asked of the broker twice. Rows that come while no
// thread runs wait in the history inbox, in order, ahead of the end record.
TEST_F(HistoryTest, RestartingTheStreamAsksTheBrokerNothingAgain)
{
    std::uint64_t generation = 1000;
    auto stop = [&] {
        HistoryInbox->Close();
        form->Streaming = false;
    };
    auto start = [&] {
        HistoryInbox->Reset(++generation);
        form->Streaming = true;
        form->QueueStreamMarker();
        SnapshotInbox->Reset();
        Delays();
    };
    Request("ESZ5", 1, kToday, 1);
    Request("NQZ5", 1, kToday, 2);
    form->DispatchHistory();
    Minute("ESZ5", {kToday, kToday});
    stop();
    start();
    Minute("ESZ5", {kToday});
    stop();
    Empty("ESZ5", 1);
    start();
    stop();
    start();
    form->DispatchHistory();
    EXPECT_EQ(calls, (std::vector<std::string>{"ESZ5/1/46091.5000", "NQZ5/1/46091.5000"}));
    Empty("NQZ5", 1);
    TDataStreamList jobs;
    HistoryInbox->TakeFor(generation, jobs);
    std::vector<std::string> seen;
    for (TDataStreamJob* job : jobs) {
        seen.push_back(Text(*job));
        DisposeJob(job);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"T1 2/2 ids=0,1,2,3,4,6", "T1 1/1 ids=0,1,2,3,4,6", "T1 end", "T2 end"}));
}

namespace {

// The records in the history inbox are lost on the way to the host (a call it answered with an
// error); returns them as text.
std::vector<std::string> Lose()
{
    TDataStreamList jobs;
    HistoryInbox->TakeFor(0, jobs);
    std::vector<std::string> out;
    for (TDataStreamJob* job : jobs) {
        out.push_back(Text(*job));
        DiscardJob(job);
    }
    return out;
}

} // namespace

// Rows lost on the way to the host: the request is asked of the broker again once its answer is
// over, ahead of the requests still queued, and ends with all its rows, numbered from the first
// again. A request whose rows the host keeps refusing is asked three times in all, then ends
// saying why, and the queue goes on. A cancelled request is not asked again.
TEST_F(HistoryTest, ARequestWhoseRowsWereLostIsAskedAgainAFewTimes)
{
    Request("ESZ5", 1, kToday, 1);
    Request("NQZ5", 1, kToday, 2);
    for (int asking = 1; asking <= kHistoryAskings; ++asking) {
        SCOPED_TRACE("asking " + std::to_string(asking));
        form->DispatchHistory();
        ASSERT_EQ(calls.size(), std::size_t(asking));
        EXPECT_EQ(calls.back(), "ESZ5/1/46091.5000");
        Minute("ESZ5", {kToday, kToday});
        if (asking == 2) {
            // Delivered this time: asked again, the rows come numbered from the first.
            std::vector<TDataStreamJob*> jobs;
            EXPECT_EQ(Records(&jobs), std::vector<std::string>{"T1 2/2 ids=0,1,2,3,4,6"});
            EXPECT_EQ(jobs.at(0)->FirstRow, 0);
            DisposeJob(jobs[0]);
            Minute("ESZ5", {kToday});
        }
        EXPECT_FALSE(Lose().empty());
        form->DispatchHistory();
        EXPECT_EQ(calls.size(), std::size_t(asking)) << "the broker is still answering";
        Empty("ESZ5", 1);
        if (asking < kHistoryAskings) {
            EXPECT_TRUE(Lose().empty()) << "the rest of a lost answer is not made";
            EXPECT_EQ(form->HistoryQueue.front()->Tag, 1);
        }
    }
    EXPECT_EQ(Records(), std::vector<std::string>{"T1 end: rows lost on the way to the host"});
    form->DispatchHistory();
    EXPECT_EQ(calls.back(), "NQZ5/1/46091.5000") << "the queue goes on";

    // NQZ5's rows are lost and the host cancels it: it is not asked again and sends nothing.
    Minute("NQZ5", {kToday});
    Lose();
    form->CancelRequest(2);
    Empty("NQZ5", 1);
    form->DispatchHistory();
    EXPECT_EQ(calls.size(), std::size_t(kHistoryAskings) + 1);
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(form->HistoryAskings.empty());
    EXPECT_TRUE(form->HistoryQueue.empty());
}

// Only the end record was lost (the host holds every row): the end goes out again, saying what it
// said, without asking the broker; an end the host refuses three times is not sent again.
TEST_F(HistoryTest, AnEndRecordLostAloneGoesOutAgainWithoutAskingTheBroker)
{
    Request("ESZ5", 1, kToday, 1);
    form->DispatchHistory();
    Minute("ESZ5", {kToday});
    EXPECT_EQ(Records(), std::vector<std::string>{"T1 1/1 ids=0,1,2,3,4,6"});
    ticks += 20000;
    form->HistoryTimer();
    for (int send = 1; send <= kHistoryAskings; ++send) {
        SCOPED_TRACE("send " + std::to_string(send));
        EXPECT_EQ(Lose(), std::vector<std::string>{"T1 end: answer cut short"});
        form->DispatchHistory();
    }
    EXPECT_TRUE(Lose().empty());
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_TRUE(form->HistoryAskings.empty());
}

namespace {

// A host process as the history thread sees it: what each request got, and an answer chosen per
// call from the call's records (notices left out).
class HistoryHost : public ICVDataServerCallback {
public:
    using HRESULT = platform::HRESULT;
    enum Answer { Accept, Late, Refuse };   // Late: taken, but answered after the call time-out
    struct Seen {
        int rows = 0, ends = 0, afterEnd = 0;
        bool whole = true;   // every end said nothing (no reason)
    };
    // Runs on the history thread before each call is answered; call counts from 1.
    std::function<Answer(const std::vector<THistoryUpdateArgs>& records, int call)> judge;

    HRESULT SnapshotUpdate(const Variant&, const Variant&, const Variant&) override { return platform::S_OK; }
    HRESULT DepthUpdate(const Variant&, const Variant&, const Variant&) override { return platform::S_OK; }
    HRESULT SnapshotUpdate10(const std::array<Variant, 30>&) override { return platform::S_OK; }
    HRESULT DepthUpdate10(const std::array<Variant, 30>&) override { return platform::S_OK; }
    HRESULT SnapshotUpdateBulk(const Variant&) override { return platform::S_OK; }
    HRESULT HistoryUpdate(std::int32_t Tag, const Variant& FieldIds, const Variant& Values, std::int32_t RowCount,
                          std::int32_t InProgress) override
    {
        return Take({THistoryUpdateArgs{Tag, FieldIds, Values, RowCount, InProgress}});
    }
    HRESULT HistoryUpdate10(const std::array<THistoryUpdateArgs, 10>& Args) override
    {
        return Take(std::vector<THistoryUpdateArgs>(Args.begin(), Args.end()));
    }
    std::string Peer() const override { return ":1.5"; }

    Seen Of(std::int32_t tag)
    {
        std::lock_guard lock(lock_);
        return seen_[tag];
    }
    int Calls()
    {
        std::lock_guard lock(lock_);
        return calls_;
    }

private:
    HRESULT Take(std::vector<THistoryUpdateArgs> records)
    {
        std::erase_if(records, [](const THistoryUpdateArgs& r) { return r.InProgress == 1 && r.RowCount == 0; });
        int call;
        {
            std::lock_guard lock(lock_);
            call = ++calls_;
        }
        const Answer answer = judge ? judge(records, call) : Accept;
        if (answer == Refuse)
            throw platform::OleError(platform::E_FAIL, "refused");
        {
            std::lock_guard lock(lock_);
            for (const THistoryUpdateArgs& r : records) {
                Seen& s = seen_[r.Tag];
                s.afterEnd += s.ends > 0 ? 1 : 0;
                s.rows += r.RowCount;
                if (r.InProgress == 0) {
                    ++s.ends;
                    s.whole = s.whole && r.Values.IsEmpty();
                }
            }
        }
        if (answer == Late)
            throw platform::OleError(platform::RPC_E_TIMEOUT, "no answer in time");
        return platform::S_OK;
    }

    std::mutex lock_;
    int calls_ = 0;
    std::map<std::int32_t, Seen> seen_;
};

bool WaitFor(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(20000));
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        platform::PumpAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// History threads made as the stream makes them, each with a host object from `make`; the last
// is stopped, and waited for, when the test ends.
class HistoryThreads {
public:
    explicit HistoryThreads(std::function<ICVDataServerCallbackPtr()> make)
    {
        CoCVDataServerCallback::SetFactory(std::move(make));
        StartHistoryServer();
    }
    ~HistoryThreads()
    {
        Stop();
        CoCVDataServerCallback::SetFactory(nullptr);
    }
    // The host starts its stream anew: the old thread ends before the next is made.
    bool Restart()
    {
        if (!Stop())
            return false;
        StartHistoryServer();
        return WaitFor([] { return HistoryServerThread() != nullptr; });   // made once the old one is gone
    }
    static bool Inactive()
    {
        const auto t = HistoryServerThread();
        return t && !t->Active();
    }
    // The thread has handed every history record to the host, or has stopped delivering.
    static bool Idle() { return Inactive() || StreamJobsOut(TJobLane::History) == 0; }

private:
    static bool Stop()
    {
        const auto t = HistoryServerThread();
        StopHistoryServer();
        return !t || t->WaitFor(static_cast<std::uint32_t>(ScaledMs(20000)));
    }
};

} // namespace

// Between two history threads of one host process comes one whose host object cannot be made
// (the host's factory did not answer in time). The first thread stopped on a call carrying an end
// record that the host answered after the call time-out, with rows of a second request behind it.
// The thread without a host object leaves the records and what the host holds alone, so the next
// thread finds the same host holding the first request whole: it gets each row once and nothing
// after an end, and the broker is asked once per request.
TEST_F(HistoryTest, AThreadWithoutAHostObjectLeavesTheHistoryRecordsAlone)
{
    auto host = std::make_shared<HistoryHost>();
    std::atomic<bool> factoryAnswers{true}, release{false};
    host->judge = [&](const std::vector<THistoryUpdateArgs>& records, int call) {
        while (call == 1 && !release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (const THistoryUpdateArgs& r : records)
            if (r.Tag == 1 && r.InProgress == 0)
                return HistoryHost::Late;
        return HistoryHost::Accept;
    };
    HistoryThreads threads([&]() -> ICVDataServerCallbackPtr {
        if (!factoryAnswers)
            throw platform::OleError(platform::RPC_E_TIMEOUT, "the host's factory did not answer");
        return host;
    });
    onRequest = [this] {   // a request asked again is answered at once, whole
        const std::string symbol = calls.back().substr(0, 4);
        Minute(symbol, {kToday, kToday, kToday, kToday});
        Empty(symbol, 1);
    };
    Request("ESZ5", 1, kToday, 1);
    Request("NQZ5", 1, kToday, 2);
    auto saved = std::exchange(onRequest, nullptr);
    form->DispatchHistory();
    Minute("ESZ5", {kToday, kToday, kToday, kToday});
    ASSERT_TRUE(WaitFor([&] { return host->Calls() == 1; }));   // the thread waits in that call
    Minute("ESZ5", {kToday, kToday, kToday, kToday});
    Minute("ESZ5", {kToday, kToday, kToday, kToday});
    Empty("ESZ5", 1);
    form->DispatchHistory();
    Minute("NQZ5", {kToday, kToday, kToday, kToday});
    release = true;
    ASSERT_TRUE(WaitFor(HistoryThreads::Inactive)) << "the end record's call was answered late";

    factoryAnswers = false;
    ASSERT_TRUE(threads.Restart());
    ASSERT_TRUE(WaitFor(HistoryThreads::Inactive)) << "no host object";
    Minute("NQZ5", {kToday, kToday, kToday, kToday});
    Empty("NQZ5", 1);
    form->HistoryTimer();
    form->DispatchHistory();

    factoryAnswers = true;
    onRequest = saved;
    ASSERT_TRUE(threads.Restart());
    for (int round = 0; round < 5 && !(form->HistoryAskings.empty() && form->HistoryQueue.empty()); ++round) {
        ASSERT_TRUE(WaitFor(HistoryThreads::Idle));
        form->HistoryTimer();
        form->DispatchHistory();
    }
    ASSERT_TRUE(WaitFor(HistoryThreads::Idle));
    for (const auto& [tag, rows] : {std::pair{1, 12}, std::pair{2, 8}}) {
        SCOPED_TRACE("request " + std::to_string(tag));
        const HistoryHost::Seen seen = host->Of(tag);
        EXPECT_EQ(seen.rows, rows);
        EXPECT_EQ(seen.ends, 1);
        EXPECT_EQ(seen.afterEnd, 0);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"ESZ5/1/46091.5000", "NQZ5/1/46091.5000"}));
    EXPECT_FALSE(HistoryThreads::Inactive());
    EXPECT_TRUE(form->HistoryAskings.empty());
}

// The host refuses a call of several records for the sake of one request's end record, the first
// time it sees each request's end, and starts its stream anew after each refusal. No request is
// charged for a refusal made for another's sake: each ends once at the host with all its rows and
// an end that says nothing is missing, and none is asked of the broker again.
TEST_F(HistoryTest, ACallRefusedForOneRequestCostsTheOthersNothing)
{
    auto host = std::make_shared<HistoryHost>();
    std::atomic<bool> release{false};
    std::set<std::int32_t> refusedEnds;   // the history thread's alone
    host->judge = [&](const std::vector<THistoryUpdateArgs>& records, int call) {
        while (call == 1 && !release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (const THistoryUpdateArgs& r : records)
            if (r.InProgress == 0 && refusedEnds.insert(r.Tag).second)
                return HistoryHost::Refuse;
        return HistoryHost::Accept;
    };
    HistoryThreads threads([&] { return host; });
    constexpr int kRequests = 6;
    for (int tag = 1; tag <= kRequests; ++tag)
        Request("SY" + std::to_string(tag), 1, kToday, tag);
    form->DispatchHistory();
    Minute("SY1", {kToday, kToday, kToday, kToday});
    ASSERT_TRUE(WaitFor([&] { return host->Calls() == 1; }));   // the thread waits in that call
    Empty("SY1", 1);
    // The others are answered at once: behind the first, they fill a call of ten with its end.
    onRequest = [this] {
        const std::string symbol = calls.back().substr(0, 3);
        Minute(symbol, {kToday, kToday, kToday, kToday});
        Empty(symbol, 1);
    };
    for (int tag = 2; tag <= kRequests; ++tag)
        form->DispatchHistory();
    release = true;
    auto allEnded = [&] {
        for (int tag = 1; tag <= kRequests; ++tag)
            if (host->Of(tag).ends == 0)
                return false;
        return form->HistoryAskings.empty();
    };
    for (int round = 0; round < 4 * kRequests && !allEnded(); ++round) {
        ASSERT_TRUE(WaitFor(HistoryThreads::Idle));
        if (HistoryThreads::Inactive())
            ASSERT_TRUE(threads.Restart());
        form->HistoryTimer();
        form->DispatchHistory();
    }
    ASSERT_TRUE(WaitFor(HistoryThreads::Idle));
    for (int tag = 1; tag <= kRequests; ++tag) {
        SCOPED_TRACE("request " + std::to_string(tag));
        const HistoryHost::Seen seen = host->Of(tag);
        EXPECT_EQ(seen.rows, 4);
        EXPECT_EQ(seen.ends, 1);
        EXPECT_EQ(seen.afterEnd, 0);
        EXPECT_TRUE(seen.whole);
    }
    EXPECT_EQ(calls.size(), std::size_t(kRequests)) << "a request asked of the broker again";
    EXPECT_TRUE(form->HistoryAskings.empty()) << "a request left open";
}
