// The order road end to end: the simulated host (served in this process) places 10,000 market
// orders on the real program as fast as the bus takes them, without waiting for any order's news,
// then waits until every order's "Filled" news has come back through the simulated broker.
// Prints orders per second, the median and 99th percentile time from NewOrder to the host's
// "Filled" news, and beside them the rate of a bare method round trip (a minimal QtDBus server,
// this benchmark re-run with --bare-server, whose method returns its argument) measured in the
// same run on the same bus. Fails (exit code 1) when an order's news is lost or doubled.
// It starts a private dbus-daemon of its own; run it on its own session bus as well, so that
// nothing it starts can reach a desktop session:
//     dbus-run-session -- build/bench/bench_order_road_e2e [ORDER_COUNT]
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>
#include <QEventLoop>
#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "CallbackHost.h"
#include "common/OrderRoadE2ESupport.h"

namespace {

const QString kBareName = QStringLiteral("CVOrderServerZAD.BenchBareEcho");
const QString kBareIface = QStringLiteral("CVOrderServerZAD.BenchBareEcho");

// The transport's floor: one method that returns its argument.
class EchoObject : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override
    {
        return QStringLiteral("<interface name=\"CVOrderServerZAD.BenchBareEcho\"><method name=\"Echo\">"
                              "<arg type=\"i\" direction=\"in\"/><arg type=\"i\" direction=\"out\"/></method></interface>");
    }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() != QLatin1String("Echo"))
            return false;
        connection.send(message.createReply(message.arguments()));
        return true;
    }
};

int ServeBare(QCoreApplication& app)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    EchoObject echo;
    if (!bus.registerVirtualObject(QStringLiteral("/echo"), &echo) || !bus.registerService(kBareName)) {
        std::fprintf(stderr, "the bare server could not register on the bus\n");
        return 1;
    }
    return app.exec();
}

// Sequential blocking round trips for about two seconds: calls per second.
double BareRate(QDBusConnection bus)
{
    QDBusMessage m = QDBusMessage::createMethodCall(kBareName, QStringLiteral("/echo"), kBareIface, QStringLiteral("Echo"));
    for (int i = 0; i < 200; ++i) {  // warm-up
        m.setArguments({i});
        bus.call(m, QDBus::Block, 10000);
    }
    QElapsedTimer t;
    t.start();
    int n = 0;
    while (t.elapsed() < 2000) {
        m.setArguments({n});
        QDBusMessage r = bus.call(m, QDBus::Block, 10000);
        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().value(0).toInt() != n) {
            std::fprintf(stderr, "bare round trip failed: %s\n", r.errorMessage().toStdString().c_str());
            return 0;
        }
        ++n;
    }
    return n * 1000.0 / double(t.nsecsElapsed() / 1000000.0);
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size() - 1) + 0.5));
    return v[i];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "--bare-server")
        return ServeBare(app);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;

    OrderRoadE2E road;
    if (!road.Error().isEmpty()) {
        std::fprintf(stderr, "set-up failed: %s\n", road.Error().toStdString().c_str());
        return 1;
    }
    // The bare server runs on the same private bus as the program.
    QProcess bare;
    bare.setProcessEnvironment(road.Bus().Environment());
    bare.start(QCoreApplication::applicationFilePath(), {"--bare-server"});
    if (!AutomationTestBus::WaitFor([&] { return road.Bus().NameOwned(kBareName); }, 20000)) {
        std::fprintf(stderr, "the bare server did not start\n");
        return 1;
    }
    QDBusConnection client = road.Bus().Client();
    const double bareRate = BareRate(client);

    if (road.Invoke("StartOrderProcessing").type() != QDBusMessage::ReplyMessage ||
        !AutomationTestBus::WaitFor([&] { return road.Host().LiveObjects() == 1; }, 30000)) {
        std::fprintf(stderr, "order processing did not start\n");
        return 1;
    }

    // Host order ids 1..count; sent and filled times on one clock.
    QElapsedTimer clock;
    std::vector<qint64> sentNs(count + 1, -1), filledNs(count + 1, -1);
    // Filled news per order, and the largest fill size reported (each order is for 1 lot: more
    // means the order reached the broker twice).
    std::vector<int> fills(count + 1, 0), fillSize(count + 1, 0);
    int filled = 0, strays = 0;
    road.Host().OnNews([&](const simhost::NewsRecord& r) {
        if (r.method != QLatin1String("OnOrderStatusUpdate") || r.args.value(2).toInt() != 1)
            return;
        const int id = r.args.value(0).toInt();
        if (id < 1 || id > count) {
            ++strays;
            return;
        }
        fillSize[id] = std::max(fillSize[id], r.args.value(3).toInt());
        if (fills[id]++ == 0) {
            filledNs[id] = clock.nsecsElapsed();
            ++filled;
        }
    });

    std::vector<QDBusPendingCall> replies;
    replies.reserve(count);
    clock.start();
    for (int id = 1; id <= count; ++id) {
        sentNs[id] = clock.nsecsElapsed();
        replies.push_back(client.asyncCall(road.CallOf("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, 1, 0.0, id)), 600000));
        // The host keeps answering news while it places orders.
        QCoreApplication::processEvents();
    }
    const qint64 placedNs = clock.nsecsElapsed();
    // Block in the event loop (no polling sleeps): the host answers each news call at once.
    QElapsedTimer waited;
    waited.start();
    while (filled < count && waited.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    const bool allFilled = filled == count;
    const qint64 doneNs = clock.nsecsElapsed();
    // A little longer, to see any doubled news.
    AutomationTestBus::WaitFor([] { return false; }, 1000);

    int failedCalls = 0;
    for (auto& r : replies) {
        r.waitForFinished();
        failedCalls += r.isError();
    }
    int lost = 0, doubled = 0, repeated = 0;
    std::vector<double> latencyMs;
    latencyMs.reserve(count);
    for (int id = 1; id <= count; ++id) {
        lost += fills[id] == 0;
        doubled += fillSize[id] > 1;
        repeated += fills[id] > 1;
        if (filledNs[id] >= 0)
            latencyMs.push_back(double(filledNs[id] - sentNs[id]) / 1e6);
    }

    const double seconds = double(doneNs) / 1e9;
    const double ordersPerSecond = filled / seconds;
    std::printf("orders placed:             %d in %.3f s (NewOrder calls failed: %d)\n", count, double(placedNs) / 1e9,
                failedCalls);
    std::printf("orders filled:             %d in %.3f s%s\n", filled, seconds, allFilled ? "" : " (gave up waiting)");
    std::printf("orders per second:         %.0f\n", ordersPerSecond);
    std::printf("NewOrder -> Filled news:   median %.2f ms, p99 %.2f ms\n", Percentile(latencyMs, 0.5),
                Percentile(latencyMs, 0.99));
    std::printf("bare round trips/second:   %.0f (baseline, same bus, same run)\n", bareRate);
    if (bareRate > 0)
        std::printf("orders/s : bare rate =     %.2f (target at least 0.25)\n", ordersPerSecond / bareRate);
    std::printf("news calls received:       %lld (%.2f per order)\n", static_cast<long long>(road.Host().Records().size()),
                double(road.Host().Records().size()) / count);
    std::printf("lost: %d, doubled: %d, stray news: %d\n", lost, doubled, strays);
    // News carries the order's state when it is sent: a status event that arrives together with
    // the fill announces "Filled" again. Shown, not counted as doubled.
    std::printf("orders whose Filled state was announced more than once: %d\n", repeated);

    // Every order's broker id should lead to the host's order, none to a record of a foreign order.
    std::printf("external records for orders the host placed: %d\n",
                road.ExternalRecordsAmong(OrderRoadE2E::kFirstSimBrokerId, count));

    bare.terminate();
    bare.waitForFinished(10000);
    return lost == 0 && doubled == 0 && failedCalls == 0 ? 0 : 1;
}
