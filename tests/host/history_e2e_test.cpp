// History through the bus: the host asks for daily, minute and tick history; the real program
// sends the requests to the simulated broker one at a time and its history thread delivers the
// rows and each request's end record to the simulated host, tag by tag.
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QElapsedTimer>
#include <QSet>
#include <QTimer>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CallbackHost.h"
#include "common/OrderRoadE2ESupport.h"
#include "common/TestWaits.h"
#include "platform/DBusVariant.h"
#include "platform/DateTime.h"
#include "platform/Variant.h"

using platform::Variant;

namespace {

constexpr int kDeadlineMs = 30000;

QVariant Sym(const char* s)
{
    return platform::VariantToDBus(Variant(s));
}

} // namespace

TEST(HistoryE2ETest, ThreeRequestsReachTheHostAsRowsAndEndRecordsInOrder)
{
    OrderRoadE2E road("walk 0\nmd_rate 0\nhist_rows 12\nhist_chunk 5\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();

    // Per record: "<tag> <rows>/<ids>" for data, "<tag> end" for the end record.
    std::vector<std::string> seen;
    std::map<int, int> rows;
    bool markerSeen = false;
    host.Feed().OnRecord([&](const simhost::FeedRecord& r) {
        if (r.kind != QLatin1String("History")) {
            markerSeen = true;
            return;
        }
        if (r.inProgress == 0) {
            seen.push_back(std::to_string(r.tag) + " end");
            return;
        }
        // A notice (no fields) says a request still waits; a slow machine gets some.
        if (!r.fieldIds.IsArray()) {
            EXPECT_EQ(r.rowCount, 0);
            return;
        }
        std::string ids;
        for (std::int32_t id : r.fieldIds.Array().Integers())
            ids += (ids.empty() ? "" : ",") + std::to_string(id);
        seen.push_back(std::to_string(r.tag) + " " + ids);
        rows[r.tag] += r.rowCount;
        const auto& v = r.values.Array();
        EXPECT_EQ(v.Dimensions(), 2);
        EXPECT_LE(r.rowCount, v.Bound(1).count);
    });
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
        road.Invoke("StartStreaming");
        return AutomationTestBus::WaitFor([&] { return markerSeen; }, 1500);
    }, kDeadlineMs)) << "no stream";

    const double now = dt::Now();
    const double february = dt::EncodeDate(dt::DecodeDate(now).year, 2, 1);
    ASSERT_EQ(road.Invoke("RequestHistory", {Sym("ESZ5"), 0, february, 11}).type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(road.Invoke("RequestHistory", {Sym("nqz5"), 1, now, 12}).type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(road.Invoke("RequestHistory", {Sym("CLF6"), 3, now, 13}).type(), QDBusMessage::ReplyMessage);

    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return !seen.empty() && seen.back() == "13 end"; }, kDeadlineMs))
        << seen.size() << " records";
    const std::string daily = "11 0,1,2,3,4,6,8", minute = "12 0,1,2,3,4,6", tick = "13 0,15,16,28";
    EXPECT_EQ(seen, (std::vector<std::string>{daily, daily, daily, "11 end", minute, minute, minute, "12 end", tick,
                                              tick, tick, "13 end"}));
    EXPECT_EQ(rows[11], 12);
    EXPECT_EQ(rows[12], 12);
    EXPECT_EQ(rows[13], 12);
    road.Invoke("StopStreaming");
}

namespace {

// Real time, not stretched by the suite's wait scale: how long a host fault lasts.
void Pause(int ms)
{
    QElapsedTimer since;
    since.start();
    AutomationTestBus::WaitFor([&] { return since.elapsed() >= ms; }, ms + 60000);
}

bool StartStream(OrderRoadE2E& road)
{
    bool markerSeen = false;
    road.Host().Feed().OnRecord([&](const simhost::FeedRecord& r) {
        if (r.kind == QLatin1String("Snapshot"))
            markerSeen = true;
    });
    const bool ok = AutomationTestBus::WaitFor([&] {
        road.Invoke("StartStreaming");
        return AutomationTestBus::WaitFor([&] { return markerSeen; }, 1500);
    }, kDeadlineMs);
    road.Host().Feed().OnRecord(nullptr);
    return ok;
}

} // namespace

// While the host's quote methods answer slowly, the quote stream fills its share of the feed's
// jobs and drops what does not fit; history rows still find jobs, and the end record comes after
// them.
TEST(HistoryE2ETest, RowsReachTheHostWhileItsQuotePathIsSlow)
{
    // A pace the program keeps up with (its broker events wait in one queue, history's with the
    // quotes), far above what the slow host takes.
    OrderRoadE2E road("walk 0\nmd_rate 2000\nmd_unknown on\nhist_rows 12\nhist_chunk 5\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();
    ASSERT_TRUE(StartStream(road)) << "no stream";
    for (const char* member : {"SnapshotUpdateBulk", "SnapshotUpdate10", "SnapshotUpdate"})
        host.DelayBy(QString::fromLatin1(member), 4500);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(road.Invoke("AddSymbol", {Sym(("SLOW" + std::to_string(i)).c_str())}).type(),
                  QDBusMessage::ReplyMessage);
    Pause(8000);   // the quote records pile up behind the slow host
    ASSERT_EQ(road.Invoke("RequestHistory", {Sym("ESZ5"), 1, dt::Now(), 21}).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return host.Feed().History().value(21).ended; }, kDeadlineMs));
    EXPECT_EQ(host.Feed().History().value(21).rows, 12);
    EXPECT_EQ(host.Feed().History().value(21).afterEnd, 0);
    for (const char* member : {"SnapshotUpdateBulk", "SnapshotUpdate10", "SnapshotUpdate"})
        host.DelayBy(QString::fromLatin1(member), 0);
    road.Invoke("StopStreaming");
}

// One broker event larger than a host call can carry goes out as several records of rows. A record
// holds at most 131,067 tick rows (4 MB of four columns); the instrumented builds send just over
// that, so that their slower broker and program get the event across within the request's 25 s.
TEST(HistoryE2ETest, AnEventTooLargeForOneRecordArrivesWhole)
{
    const int rows = Workload(200000, 140000);
    OrderRoadE2E road(QStringLiteral("walk 0\nmd_rate 0\nhist_rows %1\nhist_chunk %1\n").arg(rows));
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();
    ASSERT_TRUE(StartStream(road)) << "no stream";
    ASSERT_EQ(road.Invoke("RequestHistory", {Sym("ESZ5"), 3, dt::Now(), 31}).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return host.Feed().History().value(31).ended; }, kDeadlineMs));
    EXPECT_EQ(host.Feed().History().value(31).rows, rows);
    EXPECT_GE(host.Feed().History().value(31).records, 3);   // at least two of rows, then the end
    road.Invoke("StopStreaming");
}

// Requests in flight while the host's history method hangs past the call time-out: the thread
// stops, and once the host starts the stream again every request gets its end record.
TEST(HistoryE2ETest, RequestsInFlightEndOnceTheStreamRunsAgain)
{
    OrderRoadE2E road("walk 0\nmd_rate 0\nhist_rows 12\nhist_chunk 5\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();
    ASSERT_TRUE(StartStream(road)) << "no stream";
    host.DelayBy(QStringLiteral("HistoryUpdate"), 7000);
    host.DelayBy(QStringLiteral("HistoryUpdate10"), 7000);
    for (int tag : {41, 42, 43})
        ASSERT_EQ(road.Invoke("RequestHistory", {Sym("ESZ5"), 1, dt::Now(), tag}).type(), QDBusMessage::ReplyMessage);
    Pause(12000);
    host.DelayBy(QStringLiteral("HistoryUpdate"), 0);
    host.DelayBy(QStringLiteral("HistoryUpdate10"), 0);
    ASSERT_EQ(road.Invoke("StartStreaming").type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] {
        const auto& h = host.Feed().History();
        return h.value(41).ended && h.value(42).ended && h.value(43).ended;
    }, kDeadlineMs)) << "ended: " << host.Feed().History().value(41).ended << host.Feed().History().value(42).ended
                     << host.Feed().History().value(43).ended;
    road.Invoke("StopStreaming");
}

namespace {

const char* const kHistoryMembers[] = {"HistoryUpdate", "HistoryUpdate10"};

// Thirty or so requests of 200 rows each, queued at once.
void RequestMany(OrderRoadE2E& road, int firstTag, int count)
{
    for (int tag = firstTag; tag < firstTag + count; ++tag)
        ASSERT_EQ(road.Invoke("RequestHistory", {Sym("ESZ5"), 1, dt::Now(), tag}).type(), QDBusMessage::ReplyMessage);
}

// Every request of the range not in `skip` has ended at the host with all its rows and nothing
// after its end record.
void ExpectWhole(simhost::CallbackHost& host, int firstTag, int count, int rows, const QSet<int>& skip = {})
{
    const auto& history = host.Feed().History();
    for (int tag = firstTag; tag < firstTag + count; ++tag) {
        if (skip.contains(tag))
            continue;
        SCOPED_TRACE("request " + std::to_string(tag));
        EXPECT_TRUE(history.value(tag).ended);
        EXPECT_EQ(history.value(tag).rows, rows);
        EXPECT_EQ(history.value(tag).afterEnd, 0);
        EXPECT_TRUE(history.value(tag).lastValues.IsEmpty()) << "the end record says the rows could not be had";
    }
}

bool AllEnded(simhost::CallbackHost& host, int firstTag, int count, const QSet<int>& skip = {})
{
    for (int tag = firstTag; tag < firstTag + count; ++tag)
        if (!skip.contains(tag) && !host.Feed().History().value(tag).ended)
            return false;
    return true;
}

// The host answers the history call that carries the first record `which` picks after 6 s, past
// the program's time-out; `stalled` says it came. The delay is read once the call's records are
// taken and cleared at once, so the program's thread, waiting in that call, meets no other.
void StallOneHistoryCall(simhost::CallbackHost& host, bool& stalled,
                         std::function<bool(const simhost::FeedRecord&)> which)
{
    host.Feed().OnRecord([&host, &stalled, which = std::move(which)](const simhost::FeedRecord& r) {
        if (stalled || r.kind != QLatin1String("History") || !which(r))
            return;
        stalled = true;
        for (const char* member : kHistoryMembers)
            host.DelayBy(QString::fromLatin1(member), 6000);
        QTimer::singleShot(0, &host, [&host] {
            for (const char* member : kHistoryMembers)
                host.DelayBy(QString::fromLatin1(member), 0);
        });
    });
}

} // namespace

// The host's history methods stall once, past the call time-out, while thirty requests of 200
// rows are queued: the thread stops, and once the host starts the stream again every request
// ends with all its rows, none twice, each end record after its rows.
TEST(HistoryE2ETest, RequestsQueuedBehindAHostStallEndWithAllTheirRows)
{
    OrderRoadE2E road("walk 0\nmd_rate 0\nhist_rows 200\nhist_chunk 5\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();
    ASSERT_TRUE(StartStream(road)) << "no stream";
    bool stalled = false;
    StallOneHistoryCall(host, stalled, [](const simhost::FeedRecord& r) { return r.tag == 103; });
    RequestMany(road, 101, 30);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return stalled; }, kDeadlineMs));
    Pause(6500);   // the host's call returns; it starts its stream anew, as after any failed call
    host.Feed().OnRecord(nullptr);
    ASSERT_TRUE(StartStream(road)) << "no stream after the stall";
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return AllEnded(host, 101, 30); }, 2 * kDeadlineMs));
    ExpectWhole(host, 101, 30, 200);
    road.Invoke("StopStreaming");
}

// The host process goes while the rows of thirty-two requests flow, and a new one starts the
// stream: every request that had not ended at the old host ends at the new one with all its rows.
TEST(HistoryE2ETest, RequestsInFlightWhenTheHostGoesEndWholeAtTheNextHost)
{
    OrderRoadE2E road("walk 0\nmd_rate 0\nhist_rows 200\nhist_chunk 5\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    ASSERT_TRUE(StartStream(road)) << "no stream";
    QSet<int> endedAtOld;
    bool downloading = false;
    road.Host().Feed().OnRecord([&](const simhost::FeedRecord& r) {
        if (r.kind != QLatin1String("History"))
            return;
        if (r.inProgress == 0)
            endedAtOld.insert(r.tag);
        downloading = downloading || r.tag == 204;
    });
    RequestMany(road, 201, 32);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return downloading; }, kDeadlineMs));
    road.Host().Feed().OnRecord(nullptr);
    road.DropHost();
    QString error;
    ASSERT_TRUE(road.RestoreHost(&error)) << error.toStdString();
    EXPECT_LT(endedAtOld.size(), 32);
    ASSERT_TRUE(StartStream(road)) << "no stream at the new host";
    simhost::CallbackHost& host = road.Host();
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return AllEnded(host, 201, 32, endedAtOld); }, 2 * kDeadlineMs));
    ExpectWhole(host, 201, 32, 200, endedAtOld);
    road.Invoke("StopStreaming");
}

namespace {

int RequestDataCalls(OrderRoadE2E& road)
{
    int n = 0;
    for (const QString& line : road.Sim(QStringLiteral("calls")).split(QLatin1Char('\n')))
        n += line.startsWith(QLatin1String("RequestData(")) ? 1 : 0;
    return n;
}

} // namespace

// The host starts its stream again and again while the rows of a few requests flow: rows made
// meanwhile wait for the next history thread, so each request is asked of the broker once and
// ends whole.
TEST(HistoryE2ETest, RestartingTheStreamWhileRowsFlowAsksEachRequestOnce)
{
    OrderRoadE2E road("walk 0\nmd_rate 0\nhist_rows 40\nhist_chunk 2\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    ASSERT_TRUE(StartStream(road)) << "no stream";
    RequestMany(road, 301, 6);
    for (int restart = 0; restart < 6; ++restart) {
        Pause(100);
        ASSERT_TRUE(StartStream(road)) << "no stream after restart " << restart;
    }
    simhost::CallbackHost& host = road.Host();
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return AllEnded(host, 301, 6); }, 2 * kDeadlineMs));
    ExpectWhole(host, 301, 6, 40);
    EXPECT_EQ(RequestDataCalls(road), 6);
    road.Invoke("StopStreaming");
}

// The host refuses each request's end record once, the first time it sees it, together with
// whatever shares that call, and starts its stream anew after each refusal: every request ends
// once with all its rows, and the broker is asked once per request.
TEST(HistoryE2ETest, AHostThatRefusesEachEndOnceGetsEveryRequestWhole)
{
    const int requests = Workload(20, 8);
    OrderRoadE2E road("walk 0\nmd_rate 0\nhist_rows 200\nhist_chunk 5\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();
    ASSERT_TRUE(StartStream(road)) << "no stream";
    QSet<int> refused;
    host.Feed().RefuseCalls([&refused](const std::vector<simhost::FeedRecord>& records) {
        for (const simhost::FeedRecord& r : records)
            if (r.kind == QLatin1String("History") && r.inProgress == 0 && !refused.contains(r.tag)) {
                refused.insert(r.tag);
                return QStringLiteral("refused for request %1").arg(r.tag);
            }
        return QString();
    });
    RequestMany(road, 401, requests);
    // Each step is a refusal (then the stream starts anew) or the last end.
    qsizetype restarts = 0;
    while (!AllEnded(host, 401, requests)) {
        ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return refused.size() > restarts || AllEnded(host, 401, requests); },
                                               kDeadlineMs))
            << refused.size() << " refused, " << restarts << " restarts";
        if (refused.size() > restarts) {
            restarts = refused.size();
            ASSERT_TRUE(StartStream(road)) << "no stream after refusal " << restarts;
        }
    }
    ExpectWhole(host, 401, requests, 200);
    EXPECT_EQ(int(refused.size()), requests);
    EXPECT_EQ(RequestDataCalls(road), requests);
    host.Feed().RefuseCalls(nullptr);
    road.Invoke("StopStreaming");
}

// The host answers the call carrying a request's end record after the call time-out, starts its
// stream anew while its factory does not answer in time (the history thread gets no host object),
// and starts it again: the same host process gets each row once and nothing after the end. A
// request asked afterwards ends behind anything the first could still bring.
TEST(HistoryE2ETest, AThreadWithoutAHostObjectCostsTheHostNothing)
{
    OrderRoadE2E road("walk 0\nmd_rate 0\nhist_rows 12\nhist_chunk 5\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();
    ASSERT_TRUE(StartStream(road)) << "no stream";
    bool stalled = false;
    // The call that carries the end record.
    StallOneHistoryCall(host, stalled, [](const simhost::FeedRecord& r) { return r.tag == 51 && r.inProgress == 0; });
    RequestMany(road, 51, 1);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return stalled; }, kDeadlineMs));
    Pause(6500);
    host.Feed().OnRecord(nullptr);
    host.DelayBy(QStringLiteral("CreateInstance"), 12000);   // past the program's 10 s
    ASSERT_EQ(road.Invoke("StartStreaming").type(), QDBusMessage::ReplyMessage);
    Pause(12500);
    host.DelayBy(QStringLiteral("CreateInstance"), 0);
    ASSERT_TRUE(StartStream(road)) << "no stream once the factory answers";
    RequestMany(road, 52, 1);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return AllEnded(host, 52, 1); }, 2 * kDeadlineMs));
    ExpectWhole(host, 51, 2, 12);
    EXPECT_EQ(RequestDataCalls(road), 2);
    road.Invoke("StopStreaming");
}
