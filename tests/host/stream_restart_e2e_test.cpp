// Restarting the stream and ending the program, through the real program: a host that restarts
// its stream in a storm holds up no other client, the feed's figures balance once the stream has
// stopped, and the program ends cleanly while a delivery thread waits in a host call.
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "CallbackHost.h"
#include "common/FaultInjectionSupport.h"
#include "common/TestWaits.h"
#include "core/CVOrderServerDBUnit.h"
#include "platform/DBusVariant.h"
#include "platform/Variant.h"

namespace {

void Pump(int ms)
{
    AutomationTestBus::WaitFor([] { return false; }, ms);
}

QVariant Sym(const std::string& s)
{
    return platform::VariantToDBus(platform::Variant(s));
}

// Starts the stream, subscribes 500 symbols and has the broker stream them at its full rate.
::testing::AssertionResult StartFlood(OrderRoadE2E& road, const std::string& prefix)
{
    if (!AutomationTestBus::WaitFor([&] {
            road.Invoke("StartStreaming");
            return AutomationTestBus::WaitFor([&] { return road.Host().Feed().Records() > 0; }, 1500);
        }, 30000))
        return ::testing::AssertionFailure() << "no stream";
    for (int i = 0; i < 500; ++i)
        road.Invoke("AddSymbol", {Sym(prefix + std::to_string(i))});
    if (road.Sim("md_rate max") != "ok")
        return ::testing::AssertionFailure() << "the broker did not take md_rate max";
    return ::testing::AssertionSuccess();
}

// The feed's figures as the program writes them: accepted delivered discarded refused ...
bool ReadFigures(const QString& path, unsigned long long (&f)[4])
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) &&
           std::sscanf(file.readAll().constData(), "%llu %llu %llu %llu", &f[0], &f[1], &f[2], &f[3]) == 4;
}

} // namespace

// One client restarts the stream 400 times, all calls sent at once, while quotes for 500 symbols
// flood in and another client places orders and asks for an order's state every 50 ms. Every
// order's news arrives, no call waits behind the restarts for seconds, the host objects of the
// feed threads do not pile up, and once the stream has stopped every record the feed took in was
// delivered or discarded.
TEST(StreamRestartE2ETest, ARestartStormHoldsUpNoOtherClient)
{
    QTemporaryDir dir;
    const QString figures = dir.path() + QStringLiteral("/feed-stats");
    qputenv("CVORDERSERVER_FEED_STATS", figures.toLocal8Bit());
    OrderRoadE2E road("walk 0\nmd_rate 0\nmd_unknown on\nfill_delay 5\n");
    qunsetenv("CVORDERSERVER_FEED_STATS");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    simhost::CallbackHost& host = road.Host();
    const int probeId = 1;
    ASSERT_GT(faults::OpenWithWorkingOrder(road, probeId), 0);

    QElapsedTimer clock;
    clock.start();
    std::map<int, qint64> placedAt, filledAfter;
    host.OnNews([&](const simhost::NewsRecord& r) {
        const int refId = r.args.value(0).toInt();
        if (r.method == QLatin1String("OnOrderStatusUpdate") && r.args.value(2).toInt() == OrderStatus::Filled &&
            placedAt.count(refId) && !filledAfter.count(refId))
            filledAfter[refId] = clock.elapsed() - placedAt[refId];
    });
    ASSERT_TRUE(StartFlood(road, "R"));
    Pump(1500);

    ResponsivenessProbe probe(road, probeId);
    QDBusConnection restarter = road.Bus().Client(QStringLiteral("restarting-host"));
    std::vector<QDBusPendingCall> restarts;
    int liveObjectsMost = 0;
    for (int i = 0; i < 400; ++i) {
        restarts.push_back(restarter.asyncCall(road.CallOf(QStringLiteral("StartStreaming")), ScaledMs(120000)));
        // An order now and then among the restarts, from the other client.
        if (i % 20 == 0) {
            const int refId = 100 + i / 20;
            placedAt[refId] = clock.elapsed();
            road.Bus().Client().asyncCall(road.CallOf(QStringLiteral("NewOrder"),
                                                      OrderRoadE2E::OrderArgs("ESZ5", 0, 0, refId, 0.0, refId)));
        }
    }
    const bool restarted = AutomationTestBus::WaitFor([&] {
        liveObjectsMost = std::max(liveObjectsMost, host.LiveObjects());
        for (const QDBusPendingCall& call : restarts)
            if (!call.isFinished())
                return false;
        return true;
    }, ScaledMs(120000));
    ASSERT_TRUE(restarted) << "the restarts were not all answered";
    for (const QDBusPendingCall& call : restarts)
        EXPECT_EQ(call.reply().type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return filledAfter.size() == placedAt.size(); }, ScaledMs(30000)))
        << filledAfter.size() << " of " << placedAt.size() << " orders reported filled";
    qint64 slowestFill = 0;
    for (const auto& [refId, ms] : filledAfter)
        slowestFill = std::max(slowestFill, ms);
    std::printf("400 restarts: longest GetOrderStatus %lld ms, slowest NewOrder to Filled %lld ms, at most %d host "
                "objects\n",
                static_cast<long long>(probe.LongestMs()), static_cast<long long>(slowestFill), liveObjectsMost);
    // Only a freeze of seconds is judged here; bench_stream_restart_e2e shows the figures. How long a
    // fill takes on its way through the simulated broker is the machine's affair (every order's
    // news arriving is checked above).
    EXPECT_LT(probe.LongestMs(), ScaledMs(faults::kResponsiveMs)) << "the restarts froze the other client";
    EXPECT_TRUE(probe.BadAnswers().isEmpty()) << probe.BadAnswers().join(", ").toStdString();
    // The order-news object, and per kind of feed thread one running and one ending.
    EXPECT_LE(liveObjectsMost, 1 + 3 * 2) << "host objects piled up";

    // The last restart's threads deliver; after a stop, at rest, the figures balance.
    const int markers = host.Feed().Symbols(QStringLiteral("Snapshot")).value(QStringLiteral("##ZAD##")).records;
    ASSERT_EQ(road.Invoke("AddSymbol", {Sym("AFTER")}).type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] {
        return host.Feed().Symbols(QStringLiteral("Snapshot")).value(QStringLiteral("AFTER")).records > 0;
    }, ScaledMs(30000))) << "the stream does not run after the storm (" << markers << " markers)";
    ASSERT_EQ(road.Invoke("StopStreaming").type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(road.Sim("md_rate 0"), "ok");
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return host.LiveObjects() == 1; }, ScaledMs(30000)))
        << host.LiveObjects() << " host objects left";
    unsigned long long f[4] = {};
    const bool balanced = AutomationTestBus::WaitFor([&] {
        return ReadFigures(figures, f) && f[0] == f[1] + f[2];
    }, ScaledMs(10000));
    EXPECT_TRUE(balanced) << "accepted " << f[0] << ", delivered " << f[1] << ", discarded " << f[2] << ": "
                          << static_cast<long long>(f[0] - f[1] - f[2]) << " unaccounted";
    std::printf("at rest: accepted %llu delivered %llu discarded %llu refused %llu\n", f[0], f[1], f[2], f[3]);
    road.Bus().DropClient(QStringLiteral("restarting-host"));
}

namespace {

const QString kName = QStringLiteral("CVOrderServerZAD.RoravIdirar");

// How the program is ended: a signal, or the release of its last object when the bus started it.
struct EndWay {
    const char* name;
    int signal;   // 0: the last release
};

} // namespace

// The program ends while its snapshot thread waits in a host call that the host answers late:
// shortly after the end began (the thread leaves the call in the time the end gives it) or long
// after (it does not). Either way the program ends at once, without a crash and with exit code 0.
// Each way of ending meets each answer time at least once; the plain build repeats them.
TEST(StreamRestartE2ETest, TheProgramEndsCleanlyWhileADeliveryWaitsOnTheHost)
{
    platform::RegisterDBusVariantType();
    AutomationTestBus bus;
    ASSERT_TRUE(bus.Ok());
    // Its connection goes with the test, so that the next test's host can take the name again.
    struct Host {
        AutomationTestBus& bus;
        std::unique_ptr<simhost::CallbackHost> host =
            std::make_unique<simhost::CallbackHost>(bus.Client(QStringLiteral("simulated-host")));
        ~Host()
        {
            host.reset();
            bus.DropClient(QStringLiteral("simulated-host"));
        }
    } served{bus};
    simhost::CallbackHost& host = *served.host;
    QString error;
    ASSERT_TRUE(host.Start(&error)) << error.toStdString();
    const QString program = bus.CopyProgram();
    const EndWay ways[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"last release", 0}};
    const int delays[] = {300, 3000};

    const int runs = Workload(20, 8);
    for (int run = 0; run < runs; ++run) {
        const EndWay& way = ways[run % 4];
        const int delayMs = delays[(run / 4) % 2];
        SCOPED_TRACE(std::string(way.name) + ", host answers after " + std::to_string(delayMs) + " ms, run " +
                     std::to_string(run));
        host.DelayBy(QStringLiteral("SnapshotUpdate"), delayMs);
        auto process = bus.StartProgram(way.signal ? QStringList{} : QStringList{QStringLiteral("-Embedding")}, {}, program);
        ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
            return bus.NameOwned(kName) || process->state() == QProcess::NotRunning;
        })) << "the program did not claim its bus name";
        ASSERT_EQ(process->state(), QProcess::Running) << process->readAll().toStdString();
        QDBusConnection client = bus.Client();
        const QDBusMessage created = bus.Call(
            client, QDBusMessage::createMethodCall(kName, QStringLiteral("/Factory"),
                                                   QStringLiteral("CVOrderServerZAD.IClassFactory"),
                                                   QStringLiteral("CreateInstance")));
        const QString object = created.arguments().value(0).value<QDBusObjectPath>().path();
        ASSERT_FALSE(object.isEmpty()) << created.errorMessage().toStdString();

        // The stream-start marker goes out in one call, which the host holds.
        const int before = host.Feed().Records(QStringLiteral("Snapshot"));
        bus.Call(client, QDBusMessage::createMethodCall(kName, object, QStringLiteral("CVOrderServerZAD.IOrderServer"),
                                                        QStringLiteral("StartStreaming")));
        ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return host.Feed().Records(QStringLiteral("Snapshot")) > before; }))
            << "the marker did not reach the host";

        if (way.signal)
            ::kill(static_cast<pid_t>(process->processId()), way.signal);
        else
            bus.Call(client, QDBusMessage::createMethodCall(kName, object, QStringLiteral("CVOrderServerZAD.IUnknown"),
                                                            QStringLiteral("Release")));
        ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return process->state() == QProcess::NotRunning; }, 30000))
            << "the program did not end";
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit) << "the program crashed at its end";
        EXPECT_EQ(process->exitCode(), 0);
    }
}

// The same at the end of a flood: quotes for 500 symbols at the broker's full rate to a prompt
// host, the stream stopped while the snapshot thread is still busy with its batch, then SIGTERM.
// (Run it with --gtest_repeat for more rounds; the instrumented builds run one.)
TEST(StreamRestartE2ETest, TheProgramEndsCleanlyRightAfterAFloodIsStopped)
{
    const int runs = Workload(3, 1);
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE(run);
        OrderRoadE2E road("walk 0\nmd_rate 0\nmd_unknown on\n");
        ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
        ASSERT_TRUE(StartFlood(road, "F"));
        Pump(2000);
        ASSERT_EQ(road.Invoke("StopStreaming").type(), QDBusMessage::ReplyMessage);
        QProcess& process = road.Program();
        process.terminate();
        ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return process.state() == QProcess::NotRunning; }, 30000))
            << "the program did not end";
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << "the program crashed at its end";
        EXPECT_EQ(process.exitCode(), 0);
    }
}
