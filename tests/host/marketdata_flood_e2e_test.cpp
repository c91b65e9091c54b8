// A market-data flood through the real program: the simulated broker streams quotes for 500
// symbols as fast as it can, far faster than the program can hand them on. The program's memory
// stays bounded, an order placed during the flood is filled and reported at once, the quotes stop
// soon after the broker stops, and what was merged on the way is counted in the feed's figures.
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "CallbackHost.h"
#include "common/OrderRoadE2ESupport.h"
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
// simulated broker's flood as much as the program, which may then keep up without merging.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

} // namespace

TEST(MarketDataFloodE2ETest, AFloodStaysBoundedAndOrdersPassIt)
{
    QTemporaryDir dir;
    const QString statsPath = dir.path() + QStringLiteral("/feed-stats");
    qputenv("CVORDERSERVER_FEED_STATS", statsPath.toLocal8Bit());
    OrderRoadE2E road("walk 0\nmd_rate 0\nmd_unknown on\nfill_delay 5\n");
    qunsetenv("CVORDERSERVER_FEED_STATS");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();
    const qint64 pid = road.Program().processId();

    QElapsedTimer clock;
    clock.start();
    std::atomic<long> records{0}, markers{0}, depthRecords{0};
    host.Feed().OnRecord([&](const simhost::FeedRecord& r) {
        if (r.symbol.startsWith(QLatin1Char('#')))
            ++markers;
        else if (r.kind == QLatin1String("Depth"))
            ++depthRecords;
        else
            ++records;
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

    // The broker stops; the quotes on their way arrive within about a second, then nothing. (Depth
    // records left in the depth thread's inbox go on arriving at its pace of calls of ten: they
    // were handed on already, and are printed, not judged.)
    ASSERT_EQ(road.Sim("md_rate 0"), "ok");
    Pump(1500);
    const long settled = records, depthSettled = depthRecords;
    Pump(2000);
    const long stale = records - settled, staleDepth = depthRecords - depthSettled;

    std::printf("flood: %ld quote records to the host in the first 2 s; RSS %ld kB before, peak %ld kB; "
                "NewOrder to Filled %lld ms; later than 1.5 s after the broker stopped: %ld quote records, %ld depth "
                "records\n",
                recordsInFlood, rssBefore, rssPeak, filled ? (long long)(filledAt - placedAt) : -1LL, stale, staleDepth);
    EXPECT_GT(recordsInFlood, 1000) << "the stream did not flow";
    ASSERT_TRUE(filled) << "the order placed during the flood was not reported filled";
    EXPECT_LT(filledAt - placedAt, ScaledMs(1500)) << "the fill waited behind the quotes";
    EXPECT_EQ(stale, 0) << "stale quotes kept coming after the broker stopped";
    if (!kSanitized) {
        EXPECT_LT(rssPeak - rssBefore, 150 * 1024) << "RSS grew from " << rssBefore << " kB to " << rssPeak << " kB";
    }

    // The feed's figures count what was merged on the way (the sixth and seventh columns).
    unsigned long long f[7] = {};
    int columns = 0;
    AutomationTestBus::WaitFor([&] {
        QFile file(statsPath);
        columns = file.open(QIODevice::ReadOnly)
            ? std::sscanf(file.readAll().constData(), "%llu %llu %llu %llu %llu %llu %llu", &f[0], &f[1], &f[2], &f[3],
                          &f[4], &f[5], &f[6])
            : 0;
        return columns == 7 && (f[5] > 0 || kSanitized);
    }, 5000);
    std::printf("flood: %llu market-data events merged, %llu dropped\n", f[5], f[6]);
    EXPECT_EQ(columns, 7) << "the feed's figures lack the merged and dropped events";
    if (!kSanitized) {
        EXPECT_GT(f[5], 0u) << "no market-data event was counted as merged";
    }
}
