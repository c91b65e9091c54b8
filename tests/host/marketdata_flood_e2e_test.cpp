// A market-data flood through the real program: the simulated broker streams quotes for 500
// symbols as fast as it can, far faster than the program can hand them on. The program's memory
// stays bounded, an order placed during the flood is filled and reported at once, the quotes stop
// soon after the broker stops, and what was merged on the way is counted in the feed's figures.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CallbackHost.h"
#include "common/OrderRoadE2ESupport.h"
#include "common/ProcessCpu.h"
#include "common/TestWaits.h"
#include "core/CVOrderServerDBUnit.h"
#include "platform/DBusVariant.h"
#include "platform/Variant.h"

namespace {

long RssKb(qint64 pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

void Pump(int ms)
{
    AutomationTestBus::WaitFor([] { return false; }, ms);
}

// AddressSanitizer keeps freed memory in quarantine: RSS is not judged there. It also slows the
// program and the simulated broker alike: the broker's events may then never wait long enough to be
// merged, records the program handed on take longer than a second to reach the host, and the
// program may not outrun even a slow host. Those figures are judged in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The real program, with its feed figures written to a file of the test's own.
struct FeedFiguresRoad {
    QTemporaryDir dir;
    QString statsPath = dir.path() + QStringLiteral("/feed-stats");
    std::unique_ptr<OrderRoadE2E> road;

    explicit FeedFiguresRoad(const char* script)
    {
        qputenv("CVORDERSERVER_FEED_STATS", statsPath.toLocal8Bit());
        road = std::make_unique<OrderRoadE2E>(QString::fromLatin1(script));
        qunsetenv("CVORDERSERVER_FEED_STATS");
    }
    // The columns of the figures line (accepted delivered discarded refused dropped merged
    // eventsDropped folded) into f; answers how many were read.
    int Read(unsigned long long (&f)[8]) const
    {
        QFile file(statsPath);
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return std::sscanf(file.readAll().constData(), "%llu %llu %llu %llu %llu %llu %llu %llu", &f[0], &f[1], &f[2],
                           &f[3], &f[4], &f[5], &f[6], &f[7]);
    }
};

} // namespace

TEST(MarketDataFloodE2ETest, AFloodStaysBoundedAndOrdersPassIt)
{
    FeedFiguresRoad figures("walk 0\nmd_rate 0\nmd_unknown on\nfill_delay 5\n");
    OrderRoadE2E& road = *figures.road;
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();
    const qint64 pid = road.Program().processId();

    QElapsedTimer clock;
    clock.start();
    std::atomic<long> records{0}, markers{0}, depthRecords{0};
    // After the broker stops, the only quote records that may still come are the state of a
    // symbol whose records were dropped behind the host (its specification and full quote, once).
    bool settledFlag = false;
    long lateOthers = 0;
    std::map<QString, int> lateStates;
    host.Feed().OnRecord([&](const simhost::FeedRecord& r) {
        if (r.symbol.startsWith(QLatin1Char('#'))) {
            ++markers;
        } else if (r.kind == QLatin1String("Depth")) {
            ++depthRecords;
        } else {
            ++records;
            if (settledFlag) {
                const std::size_t fields = r.fieldIds.IsArray() ? r.fieldIds.Array().ElementCount() : 0;
                if (fields == 14 || fields == 6)
                    ++lateStates[r.symbol];
                else
                    ++lateOthers;
            }
        }
    });
    qint64 filledAt = -1;
    host.OnNews([&](const simhost::NewsRecord& r) {
        if (r.method == QLatin1String("OnOrderStatusUpdate") && r.args.value(0).toInt() == 1 &&
            r.args.value(2).toInt() == OrderStatus::Filled && filledAt < 0)
            filledAt = clock.elapsed();
    });

    ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
        road.Invoke("StartStreaming");
        return AutomationTestBus::WaitFor([&] { return markers > 0; }, 1500);
    }, 30000)) << "no stream-start marker";
    ASSERT_EQ(road.Invoke("StartOrderProcessing").type(), QDBusMessage::ReplyMessage);
    for (int i = 0; i < 500; ++i) {
        const platform::Variant symbol("SYM" + std::to_string(i));
        // Every tenth with depth, whose every fourth update fails in the program (a short sizes array).
        road.Invoke(i % 10 ? "AddSymbol" : "AddDepthSymbol", {platform::VariantToDBus(symbol)});
    }
    Pump(500);
    const long rssBefore = RssKb(pid);

    ASSERT_EQ(road.Sim("md_rate max"), "ok");
    long rssPeak = rssBefore;
    auto flood = [&](int ms) {
        for (QElapsedTimer t; !t.isValid() || t.elapsed() < ms;) {
            if (!t.isValid())
                t.start();
            Pump(200);
            rssPeak = std::max(rssPeak, RssKb(pid));
        }
    };
    flood(2000);
    const long recordsInFlood = records;
    const qint64 placedAt = clock.elapsed();
    QDBusMessage placed = road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, 1, 0.0, 1));
    ASSERT_EQ(placed.type(), QDBusMessage::ReplyMessage) << placed.errorMessage().toStdString();
    const bool filled = AutomationTestBus::WaitFor([&] { return filledAt >= 0; }, 10000);
    flood(std::max<qint64>(0, 6000 - (clock.elapsed() - placedAt)));

    // The broker stops; the quotes on their way arrive within about a second, then only the state
    // of the symbols whose records were dropped behind the host, once each (on the program's 2.5 s
    // tick). (Depth
    // records left in the depth thread's inbox go on arriving at its pace of calls of ten: they
    // were handed on already, and are printed, not judged.)
    ASSERT_EQ(road.Sim("md_rate 0"), "ok");
    Pump(1500);
    const long settled = records, depthSettled = depthRecords;
    settledFlag = true;
    Pump(4000);
    const long late = records - settled, staleDepth = depthRecords - depthSettled;
    int repeatedStates = 0;
    for (const auto& [symbol, count] : lateStates)
        repeatedStates += count > 2;

    std::printf("flood: %ld quote records to the host in the first 2 s; RSS %ld kB before, peak %ld kB; "
                "NewOrder to Filled %lld ms; later than 1.5 s after the broker stopped: %ld quote records (%zu symbols' "
                "state sent again), %ld depth records\n",
                recordsInFlood, rssBefore, rssPeak, filled ? (long long)(filledAt - placedAt) : -1LL, late,
                lateStates.size(), staleDepth);
    EXPECT_GT(recordsInFlood, 1000) << "the stream did not flow";
    ASSERT_TRUE(filled) << "the order placed during the flood was not reported filled";
    EXPECT_LT(filledAt - placedAt, ScaledMs(1500)) << "the fill waited behind the quotes";
    if (!kSanitized) {
        EXPECT_EQ(lateOthers, 0) << "stale quotes kept coming after the broker stopped";
    }
    EXPECT_EQ(repeatedStates, 0) << "a symbol's state was sent again more than once";
    if (!kSanitized) {
        EXPECT_LT(rssPeak - rssBefore, 150 * 1024) << "RSS grew from " << rssBefore << " kB to " << rssPeak << " kB";
    }

    // The feed's figures count what was merged on the way: broker events replaced in the
    // program's queue, or quote updates folded into a record waiting for the host. Whether the
    // flood backs up at all, and where, is the machine's speed (on a busy one the broker's
    // thread slows as much as the rest), so the figures are printed; the unit tests of the event
    // queue and the quote lane check the counting.
    unsigned long long f[8] = {};
    const int columns = figures.Read(f);
    std::printf("flood: %llu market-data events merged, %llu dropped, %llu quote updates folded\n", f[5], f[6], f[7]);
    EXPECT_EQ(columns, 8) << "the feed's figures lack the merged, dropped and folded counts";
}

namespace {

// The numeric fields of a quote record by field id (text fields left out).
std::map<int, double> NumericFields(const simhost::FeedRecord& r)
{
    std::map<int, double> fields;
    if (!r.fieldIds.IsArray() || !r.values.IsArray())
        return fields;
    const platform::SafeArray& ids = r.fieldIds.Array();
    const platform::SafeArray& values = r.values.Array();
    for (std::size_t i = 0; i < ids.ElementCount() && i < values.ElementCount(); ++i) {
        try {
            fields[ids.GetFlat(i).ToInteger()] = values.GetFlat(i).ToDouble();
        } catch (...) {
        }
    }
    return fields;
}

} // namespace

// Behind a host too slow for the flood, quote updates beyond their share of the feed's jobs wait,
// merged per symbol. Once the flood is over, the host must still hold each symbol's latest state:
// what a new subscription's snapshot reports from the program's own record.
TEST(MarketDataFloodE2ETest, AfterAFloodTheHostHoldsEachSymbolsLatestState)
{
    FeedFiguresRoad figures("walk 0\nmd_rate 0\nmd_unknown on\n");
    OrderRoadE2E& road = *figures.road;
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();

    QElapsedTimer clock;
    clock.start();
    long markers = 0;
    qint64 lastRecordAt = 0;
    bool collecting = false;
    std::map<QString, std::map<int, double>> held, snapshots;
    host.Feed().OnRecord([&](const simhost::FeedRecord& r) {
        if (r.kind != QLatin1String("Snapshot"))
            return;
        if (r.symbol.startsWith(QLatin1Char('#'))) {
            ++markers;
            return;
        }
        std::map<int, double> fields = NumericFields(r);
        // A quote snapshot: twelve fields, marker 1.0, no last trade (15, 16).
        if (collecting && fields.size() == 12 && fields.count(17) && fields[17] == 1.0) {
            snapshots[r.symbol] = fields;
            return;
        }
        for (const auto& [id, value] : fields)
            held[r.symbol][id] = value;
        lastRecordAt = clock.elapsed();
    });
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
        road.Invoke("StartStreaming");
        return AutomationTestBus::WaitFor([&] { return markers > 0; }, 1500);
    }, 30000)) << "no stream-start marker";
    constexpr int kSymbols = 200;
    auto symbol = [](int i) { return platform::VariantToDBus(platform::Variant("LATE" + std::to_string(i))); };
    for (int i = 0; i < kSymbols; ++i)
        road.Invoke("AddSymbol", {symbol(i)});

    host.DelayBy(QStringLiteral("SnapshotUpdateBulk"), 1000);
    ASSERT_EQ(road.Sim("md_rate max"), "ok");
    Pump(4000);
    ASSERT_EQ(road.Sim("md_rate 0"), "ok");
    host.DelayBy(QStringLiteral("SnapshotUpdateBulk"), 0);
    // At rest: nothing for 4 s (the program sends what the host missed on its 2.5 s tick).
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return clock.elapsed() - lastRecordAt > ScaledMs(4000); }, 60000));

    unsigned long long f[8] = {};
    ASSERT_EQ(figures.Read(f), 8);
    std::printf("after the flood: %llu quote records dropped, %llu updates folded behind the slow host\n", f[4],
                f[7]);
    EXPECT_EQ(f[4], 0u) << "quote records were dropped rather than left to wait";
    if (!kSanitized) {
        EXPECT_GT(f[7], 0u) << "the host kept up: nothing waited, so nothing is shown";
    }

    collecting = true;
    for (int i = 0; i < kSymbols; ++i)
        road.Invoke("AddSymbol", {symbol(i)});
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return snapshots.size() == std::size_t(kSymbols); }, 30000))
        << snapshots.size() << " snapshots";
    int stale = 0;
    for (const auto& [name, snapshot] : snapshots) {
        std::map<int, double>& h = held[name];
        // Total volume, last trade price (4 in the snapshot, 15 in what streamed), bid and ask.
        const std::pair<int, int> checks[] = {{6, 6}, {4, 15}, {11, 11}, {12, 12}, {13, 13}, {14, 14}};
        for (const auto& [snapshotId, heldId] : checks)
            if (!h.count(heldId) || h[heldId] != snapshot.at(snapshotId)) {
                if (++stale <= 5)
                    ADD_FAILURE() << name.toStdString() << " field " << heldId << ": host holds "
                                  << (h.count(heldId) ? h[heldId] : -1.0) << ", the program " << snapshot.at(snapshotId);
                break;
            }
    }
    EXPECT_EQ(stale, 0) << "symbols whose latest state the host never got";
}

namespace {

// Subscribes count symbols named prefix + number at once: every call is sent before the first
// answer is waited for. Every tenth with depth when asked; afterEach runs after each answer.
void SubscribeAll(OrderRoadE2E& road, const char* prefix, int count, bool depth,
                  const std::function<void()>& afterEach = {})
{
    QDBusConnection client = road.Bus().Client();
    std::vector<QDBusPendingCall> calls;
    for (int i = 0; i < count; ++i)
        calls.push_back(client.asyncCall(
            road.CallOf(depth && i % 10 == 0 ? "AddDepthSymbol" : "AddSymbol",
                        {platform::VariantToDBus(platform::Variant(prefix + std::to_string(i)))}),
            120000));
    for (auto& call : calls) {
        AutomationTestBus::WaitFor([&] { return call.isFinished(); }, 120000);
        if (afterEach)
            afterEach();
    }
}

} // namespace

// A broker sends a symbol's contract specification once per subscription. A host that subscribes many
// symbols at once while others flood must get every one of them, however full the program's
// queue of broker events is.
TEST(MarketDataFloodE2ETest, SymbolsSubscribedDuringAFloodAllGetTheirSpecification)
{
    constexpr int kFlooding = 2000;
    FeedFiguresRoad figures("walk 0\nmd_rate 0\nmd_unknown on\n");
    OrderRoadE2E& road = *figures.road;
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();
    const qint64 pid = road.Program().processId();

    long markers = 0, records = 0;
    std::set<QString> specified;
    host.Feed().OnRecord([&](const simhost::FeedRecord& r) {
        ++records;
        if (r.symbol.startsWith(QLatin1Char('#'))) {
            ++markers;
            return;
        }
        if (r.kind != QLatin1String("Snapshot") || !r.symbol.startsWith(QLatin1String("NEW")) || !r.fieldIds.IsArray())
            return;
        if (NumericFields(r).count(40))   // contract size: a specification
            specified.insert(r.symbol);
    });
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
        road.Invoke("StartStreaming");
        return AutomationTestBus::WaitFor([&] { return markers > 0; }, 1500);
    }, 30000)) << "no stream-start marker";
    long rssPeak = 0;
    const auto notePeak = [&] { rssPeak = std::max(rssPeak, RssKb(pid)); };
    SubscribeAll(road, "FLOOD", kFlooding, true, notePeak);
    ASSERT_EQ(road.Sim("md_rate max"), "ok");
    Pump(3000);
    const long rssBefore = RssKb(pid);
    rssPeak = rssBefore;

    constexpr int kNew = 5000;
    SubscribeAll(road, "NEW", kNew, false, notePeak);
    Pump(3000);
    rssPeak = std::max(rssPeak, RssKb(pid));
    ASSERT_EQ(road.Sim("md_rate 0"), "ok");
    // What the host's feed dropped behind it comes again on the program's 2.5 s tick. The flood's
    // records still on their way go first: any record the host takes is progress.
    AutomationTestBus::WaitWhileMoving([&] { return specified.size() == std::size_t(kNew); },
                                       [&] { return static_cast<long long>(records); });

    unsigned long long f[8] = {};
    figures.Read(f);
    std::printf("subscribed during a flood of %d symbols: %zu of %d got their specification; RSS %ld kB before, "
                "peak %ld kB; %llu events merged, %llu dropped\n",
                kFlooding, specified.size(), kNew, rssBefore, rssPeak, f[5], f[6]);
    EXPECT_EQ(specified.size(), std::size_t(kNew)) << "symbols whose specification never came";
    if (!kSanitized) {
        EXPECT_LT(rssPeak - rssBefore, 150 * 1024) << "RSS grew from " << rssBefore << " kB to " << rssPeak << " kB";
    }
}

// The same while the flood goes on: a contract specification is reference data that comes once, so
// it must reach the host while quotes keep the feed full, not once the broker falls quiet.
TEST(MarketDataFloodE2ETest, SpecificationsPassAFloodThatLasts)
{
    const int kFlooding = Workload(2000, 500);
    const int kNew = Workload(5000, 1000);
    FeedFiguresRoad figures("walk 0\nmd_rate 0\nmd_unknown on\n");
    OrderRoadE2E& road = *figures.road;
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();
    const qint64 pid = road.Program().processId();

    QElapsedTimer clock;
    clock.start();
    long markers = 0;
    qint64 lastSpecAt = 0;
    std::set<QString> specified;
    host.Feed().OnRecord([&](const simhost::FeedRecord& r) {
        if (r.symbol.startsWith(QLatin1Char('#'))) {
            ++markers;
            return;
        }
        if (r.kind == QLatin1String("Snapshot") && r.symbol.startsWith(QLatin1String("NEW")) &&
            NumericFields(r).count(40) && specified.insert(r.symbol).second)
            lastSpecAt = clock.elapsed();
    });
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
        road.Invoke("StartStreaming");
        return AutomationTestBus::WaitFor([&] { return markers > 0; }, 1500);
    }, 30000)) << "no stream-start marker";
    SubscribeAll(road, "FLOOD", kFlooding, false);
    ASSERT_EQ(road.Sim("md_rate max"), "ok");
    Pump(3000);

    unsigned long long before[8] = {};
    figures.Read(before);
    const double cpu0 = CpuSeconds(pid);
    const qint64 start = clock.elapsed();
    SubscribeAll(road, "NEW", kNew, false);
    const qint64 subscribed = clock.elapsed();
    // The broker floods on all the while, so only a specification is progress here.
    AutomationTestBus::WaitWhileMoving([&] { return specified.size() == std::size_t(kNew); },
                                       [&] { return static_cast<long long>(specified.size()); }, 15000);
    const std::size_t during = specified.size();
    unsigned long long after[8] = {};
    figures.Read(after);
    const double used = CpuSeconds(pid) - cpu0;
    const double cores = used / ((clock.elapsed() - start) / 1000.0);
    ASSERT_EQ(road.Sim("md_rate 0"), "ok");

    std::printf("flood of %d symbols lasting: %zu of %d symbols subscribed meanwhile got their specification while "
                "it lasted, the last %lld ms after the subscriptions were answered; the program used %.2f cores; "
                "%llu quote records dropped, %llu events merged and %llu quote updates folded meanwhile\n",
                kFlooding, during, kNew, (long long)(lastSpecAt - subscribed), cores, after[4] - before[4],
                after[5] - before[5], after[7] - before[7]);
    EXPECT_EQ(during, std::size_t(kNew)) << "specifications held back while the flood lasts";
}
