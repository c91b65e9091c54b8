// The order road end to end: the simulated host (served in this process) places market orders on
// the real program and waits, blocked in its event loop, for every order's "Filled" news.
//
// Flood: ORDER_COUNT orders (default 10,000) as fast as the bus takes them. Prints orders per
// second beside what caps it: the controller's event queue delivers its messages at a paced rate
// (a pause after every fourth message), so the queued controller messages per order and the
// queue's measured rate give a ceiling of queue rate / messages per order; orders/s is printed as
// a fraction of it. The queue's rate is measured in this process (its normal pacing, before and
// after the flood); the program's own queue traffic comes from the file that
// CVORDERSERVER_QUEUE_STATS names, set for the program only.
// Paced: PACED_RATE orders a second (default 100) for PACED_SECONDS (default 30); prints the median
// and 99th percentile time from NewOrder to the host's "Filled" news.
// Also the rate of a bare method round trip on the same bus (--bare-server re-runs this benchmark
// as a minimal QtDBus server). Fails (exit code 1) when an order's news is lost or doubled.
// It starts a private dbus-daemon of its own; run it on its own session bus as well, so that
// nothing it starts can reach a desktop session:
//     dbus-run-session -- build/bench/bench_order_road_e2e [ORDER_COUNT [PACED_RATE [PACED_SECONDS]]]
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>
#include <QEventLoop>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "BenchLoop.h"
#include "CallbackHost.h"
#include "common/OrderRoadE2ESupport.h"
#include "platform/Messages.h"
#include "support/EventQueueThreadUnit.h"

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

using benchloop::Serve;
using benchloop::ServeUntil;

// The event queue's delivery rate with its normal pacing: a private queue of the program's kind
// delivers n messages to a window here; messages per second from the first delivery to the last.
double QueueRate(int n)
{
    struct Counter : platform::WindowTarget {
        int received = 0;
        QElapsedTimer clock;
        qint64 firstNs = 0, lastNs = 0;
        void WndProc(platform::Message&) override
        {
            (received == 0 ? firstNs : lastNs) = clock.nsecsElapsed();
            ++received;
        }
    } window;
    window.Handle();
    window.clock.start();
    auto queue = TkvThread::Start<TkvEventQueueThread>(std::make_shared<TkvEventQueueBuffer>(n));
    for (int i = 0; i < n; ++i)
        queue->PostEvent(&window, 0x8001, 0, 0, 4, 0, false);
    ServeUntil([&] { return window.received == n; }, 120000);
    queue->Terminate();
    queue->WaitFor(5000);
    if (window.received < 2 || window.lastNs <= window.firstNs)
        return 0;
    return (window.received - 1) * 1e9 / double(window.lastNs - window.firstNs);
}

// The program's queue traffic: messages posted and delivered so far.
struct QueueTraffic {
    long long posted = -1, delivered = -1;
};

QueueTraffic ReadTraffic(const QString& path)
{
    QueueTraffic t;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> parts = f.readAll().simplified().split(' ');
        if (parts.size() == 2) {
            t.posted = parts[0].toLongLong();
            t.delivered = parts[1].toLongLong();
        }
    }
    return t;
}

// Traffic once the program's queue has settled: everything posted delivered, and nothing new for
// 300 ms (it writes its figures when they change, at most every 200 ms).
QueueTraffic SettledTraffic(const QString& path)
{
    QueueTraffic last = ReadTraffic(path);
    for (int i = 0; i < 20; ++i) {
        Serve(300);
        QueueTraffic now = ReadTraffic(path);
        if (now.posted >= 0 && now.posted == last.posted && now.delivered == now.posted)
            return now;
        last = now;
    }
    return last;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "--bare-server")
        return ServeBare(app);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int pacedRate = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
    const int pacedSeconds = argc > 3 ? std::max(0, std::atoi(argv[3])) : 30;
    const int pacedCount = pacedRate * pacedSeconds;

    // The program inherits this: its event queue reports its traffic there. Only the program: the
    // variable is gone again before this process runs a queue of its own (QueueRate), which would
    // otherwise write its traffic over the program's.
    QTemporaryDir statsDir;
    const QString statsPath = statsDir.path() + QStringLiteral("/queue-traffic");
    qputenv("CVORDERSERVER_QUEUE_STATS", statsPath.toLocal8Bit());
    OrderRoadE2E road;
    qunsetenv("CVORDERSERVER_QUEUE_STATS");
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

    // Host order ids 1..count for the flood, count+1..count+pacedCount for the paced run; sent
    // and filled times on one clock.
    const int total = count + pacedCount;
    QElapsedTimer clock;
    std::vector<qint64> sentNs(total + 1, -1), filledNs(total + 1, -1);
    // Filled news per order, and the largest fill size reported (each order is for 1 lot: more
    // means the order reached the broker twice).
    std::vector<int> fills(total + 1, 0), fillSize(total + 1, 0);
    int filled = 0, strays = 0;
    road.Host().OnNews([&](const simhost::NewsRecord& r) {
        if (r.method != QLatin1String("OnOrderStatusUpdate") || r.args.value(2).toInt() != 1)
            return;
        const int id = r.args.value(0).toInt();
        if (id < 1 || id > total) {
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
    replies.reserve(total);
    auto place = [&](int id) {
        sentNs[id] = clock.nsecsElapsed();
        replies.push_back(client.asyncCall(road.CallOf("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, 1, 0.0, id)), 600000));
    };
    auto latencies = [&](int from, int to) {
        std::vector<double> ms;
        for (int id = from; id <= to; ++id)
            if (filledNs[id] >= 0)
                ms.push_back(double(filledNs[id] - sentNs[id]) / 1e6);
        return ms;
    };

    // ---- Flood ----
    const double queueRateBefore = QueueRate(1600);
    const QueueTraffic before = SettledTraffic(statsPath);
    clock.start();
    for (int id = 1; id <= count; ++id) {
        place(id);
        // The host keeps answering news while it places orders.
        QCoreApplication::processEvents();
    }
    const qint64 placedNs = clock.nsecsElapsed();
    const bool allFilled = ServeUntil([&] { return filled >= count; }, 600000);
    const qint64 doneNs = clock.nsecsElapsed();
    const int floodFilled = filled;
    const QueueTraffic after = SettledTraffic(statsPath);
    const double queueRateAfter = QueueRate(1600);

    // ---- Paced ----
    int sent = count;
    bool pacedFilled = true;
    qint64 pacedStartNs = 0, pacedEndNs = 0;
    if (pacedCount > 0) {
        QTimer pace;
        pace.setTimerType(Qt::PreciseTimer);
        pacedStartNs = clock.nsecsElapsed();
        QObject::connect(&pace, &QTimer::timeout, [&] {
            const qint64 due = (clock.nsecsElapsed() - pacedStartNs) * pacedRate / 1000000000LL + 1;
            while (sent < total && sent - count < due)
                place(++sent);
            if (sent == total)
                pace.stop();
        });
        pace.start(1);
        pacedFilled = ServeUntil([&] { return filled >= total; }, pacedSeconds * 1000 + 120000);
        pacedEndNs = clock.nsecsElapsed();
    }

    // A little longer, to see any doubled news.
    Serve(1000);

    int failedCalls = 0;
    for (auto& r : replies) {
        r.waitForFinished();
        failedCalls += r.isError();
    }
    int lost = 0, doubled = 0, repeated = 0;
    for (int id = 1; id <= sent; ++id) {
        lost += fills[id] == 0;
        doubled += fillSize[id] > 1;
        repeated += fills[id] > 1;
    }

    const double seconds = double(doneNs) / 1e9;
    const double ordersPerSecond = floodFilled / seconds;
    const std::vector<double> floodMs = latencies(1, count);
    std::printf("Flood\n");
    std::printf("orders placed:             %d in %.3f s\n", count, double(placedNs) / 1e9);
    std::printf("orders filled:             %d in %.3f s%s\n", floodFilled, seconds, allFilled ? "" : " (gave up waiting)");
    std::printf("orders per second:         %.0f\n", ordersPerSecond);
    std::printf("NewOrder -> Filled news:   median %.2f ms, p99 %.2f ms (orders queue up behind each other)\n",
                Percentile(floodMs, 0.5), Percentile(floodMs, 0.99));
    const double queueRate = (queueRateBefore + queueRateAfter) / 2;
    std::printf("event queue rate:          %.0f messages/s (measured here with its normal pacing: %.0f before, "
                "%.0f after the flood)\n",
                queueRate, queueRateBefore, queueRateAfter);
    if (before.posted >= 0 && after.posted >= before.posted) {
        const double perOrder = double(after.posted - before.posted) / count;
        std::printf("queued controller messages: %lld for %d orders = %.2f per order\n",
                    after.posted - before.posted, count, perOrder);
        const double programRate = double(after.delivered - before.delivered) / seconds;
        std::printf("program's queue in the flood: %.0f messages/s delivered (%.2f of the queue rate; a queue "
                    "that runs dry between passes sleeps its 20 ms idle pause)\n",
                    programRate, queueRate > 0 ? programRate / queueRate : 0.0);
        if (perOrder > 0 && queueRate > 0) {
            const double ceiling = queueRate / perOrder;
            std::printf("ceiling (queue rate / messages per order): %.0f orders/s; orders/s = %.2f of it (target at least 0.9)\n",
                        ceiling, ordersPerSecond / ceiling);
        }
    } else {
        std::printf("queued controller messages: not reported by the program\n");
    }
    std::printf("bare round trips/second:   %.0f (baseline, same bus, same run)\n", bareRate);
    if (bareRate > 0)
        std::printf("orders/s : bare rate =     %.2f\n", ordersPerSecond / bareRate);

    if (pacedCount > 0) {
        const std::vector<double> pacedMs = latencies(count + 1, total);
        std::printf("\nPaced: %d orders/s for %d s\n", pacedRate, pacedSeconds);
        std::printf("orders sent:               %d in %.3f s, filled %zu%s\n", sent - count,
                    double(pacedEndNs - pacedStartNs) / 1e9, pacedMs.size(), pacedFilled ? "" : " (gave up waiting)");
        std::printf("NewOrder -> Filled news:   median %.2f ms, p99 %.2f ms\n", Percentile(pacedMs, 0.5),
                    Percentile(pacedMs, 0.99));
        std::printf("simulated broker's own fill delay: 0 ms (a one-lot market order fills when it is submitted); "
                    "target p99 under 100 ms\n");
    }

    std::printf("\nNewOrder calls failed: %d\n", failedCalls);
    std::printf("news calls received:       %lld (%.2f per order)\n", static_cast<long long>(road.Host().Records().size()),
                double(road.Host().Records().size()) / sent);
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
