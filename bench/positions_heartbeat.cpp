// Position questions and the heartbeat at scale.
// 1. IOrderServer.GetPositionSize over the session bus with 10,000 positions in the table, beside
//    a bare method of the same signature served by the same process and connection (the
//    transport's floor). Blocks of calls alternate so both see the same load; the ratio is
//    printed per repetition with its median and spread.
// 2. A heartbeat that lists 100,000 orders to the simulated host (build/bin/cvdataserver-sim, run
//    as a child): time to build the lists, time until the host answered, and the message's size
//    as the bus daemon counted it.
// Run it on its own bus:  dbus-run-session -- build/bench/bench_positions_heartbeat
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/CVOrderServerDBUnit.h"
#include "core/CVOrderServerFormUnit.h"
#include "host/ExtOrderServerUnit.h"
#include "platform/DBusVariant.h"
#include "platform/Variant.h"
#include "support/SupportStartup.h"

namespace {

constexpr int kPositions = 10000;
constexpr int kOrders = 100000;
constexpr int kBlock = 200;
constexpr int kRepetitions = 15;
const QString kServerName = QStringLiteral("CVOrderServerZAD.RoravIdirar");
const QString kBareName = QStringLiteral("CVOrderServerZAD.BenchBarePositions");

// Answers any call at once with GetPositionSize's reply shape (PosSize, Value).
class BareObject : public QDBusVirtualObject {
public:
    explicit BareObject(QDBusConnection c) : connection_(std::move(c)) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& m, const QDBusConnection&) override
    {
        connection_.send(m.createReply(QVariantList{QVariant(std::int32_t{0}), QVariant(true)}));
        return true;
    }

private:
    QDBusConnection connection_;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The bus daemon's statistics for this process's connection: the most bytes it held at once from
// us. With one large message sent at a time, that is the largest message's size. -1 when the
// daemon keeps no statistics.
long long PeakBytesSent(QDBusConnection& bus)
{
    QDBusMessage m = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats");
    m.setArguments({bus.baseService()});
    QDBusMessage r = bus.call(m, QDBus::Block, 5000);
    if (r.type() != QDBusMessage::ReplyMessage)
        return -1;
    const QVariantMap stats = qdbus_cast<QVariantMap>(r.arguments().value(0));
    return stats.contains("PeakIncomingBytes") ? stats.value("PeakIncomingBytes").toLongLong() : -1;
}

// The client side of part 1, on its own thread and connection (the server runs on the main thread).
void PositionRoundTrips(QDBusConnection bus, std::vector<double>& serverUs, std::vector<double>& bareUs,
                        std::string& error)
{
    QDBusMessage create = QDBusMessage::createMethodCall(kServerName, "/Factory", "CVOrderServerZAD.IClassFactory",
                                                         "CreateInstance");
    QDBusMessage made = bus.call(create, QDBus::Block, 10000);
    const QString object = made.arguments().value(0).value<QDBusObjectPath>().path();
    if (object.isEmpty()) {
        error = "CreateInstance failed: " + made.errorMessage().toStdString();
        return;
    }
    using platform::Variant;
    using platform::VariantToDBus;
    const QList<QVariant> args{VariantToDBus(Variant("S5000")), VariantToDBus(Variant("")), 1,
                               VariantToDBus(Variant(""))};
    QDBusMessage query = QDBusMessage::createMethodCall(kServerName, object, "CVOrderServerZAD.IOrderServer",
                                                        "GetPositionSize");
    query.setArguments(args);
    QDBusMessage bare = QDBusMessage::createMethodCall(kBareName, "/bare", "CVOrderServerZAD.BenchBare",
                                                       "GetPositionSize");
    bare.setArguments(args);
    // The answer must be the real one: the benchmark would mean nothing against a failing call.
    QDBusMessage check = bus.call(query, QDBus::Block, 10000);
    if (check.arguments().value(1).toBool() != true || check.arguments().value(0).toInt() != 5000) {
        error = "GetPositionSize did not find the position: " + check.errorMessage().toStdString();
        return;
    }
    auto block = [&](const QDBusMessage& m) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBlock; ++i) {
            QDBusMessage r = bus.call(m, QDBus::Block, 10000);
            if (r.type() != QDBusMessage::ReplyMessage)
                error = r.errorMessage().toStdString();
        }
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kBlock;
    };
    block(query);   // warm up both paths
    block(bare);
    for (int rep = 0; rep < kRepetitions; ++rep) {
        double s = 0, b = 0;
        // Alternate which goes first so neither always follows the other.
        for (int k = 0; k < 4; ++k) {
            if ((rep + k) % 2) {
                s += block(query);
                b += block(bare);
            } else {
                b += block(bare);
                s += block(query);
            }
        }
        serverUs.push_back(s / 4);
        bareUs.push_back(b / 4);
    }
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "no session bus: run under dbus-run-session\n");
        return 1;
    }
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    InitSupportUnits();
    auto* form = new TCVOrderServerForm;
    CVOrderServerForm = form;
    form->Settings.AcceptOrders = true;
    form->Settings.AutoConnect = false;
    std::string error;
    if (!StartOrderServerClass(&error)) {
        std::fprintf(stderr, "cannot serve the order server: %s\n", error.c_str());
        return 1;
    }
    BareObject bareObject(bus);
    if (!bus.registerVirtualObject("/bare", &bareObject) || !bus.registerService(kBareName)) {
        std::fprintf(stderr, "cannot serve the bare method\n");
        return 1;
    }

    // ---- 1. GetPositionSize against the bare round trip ----
    {
        std::lock_guard lock(form->PositionsLock);
        for (int i = 0; i < kPositions; ++i) {
            auto p = std::make_unique<TCVOrderServerPosition>();
            p->Account = "SIM-10001";
            p->Symbol = "S" + std::to_string(i);
            p->SymType = SymType::Future;
            p->HasBrokerPosition = true;
            p->PosSize = i;
            p->PosCost = 100.0 + i;
            form->Positions->Add(std::move(p));
        }
    }
    form->AccountName = "SIM-10001";
    std::vector<double> serverUs, bareUs;
    std::string clientError;
    QThread* client = QThread::create([&] {
        QDBusConnection c = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "bench-client");
        PositionRoundTrips(c, serverUs, bareUs, clientError);
        QDBusConnection::disconnectFromBus("bench-client");
    });
    client->start();
    while (!client->isFinished())
        app.processEvents(QEventLoop::AllEvents, 20);
    client->wait();
    delete client;
    if (!clientError.empty()) {
        std::fprintf(stderr, "position round trips failed: %s\n", clientError.c_str());
        return 1;
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < serverUs.size(); ++i)
        ratios.push_back(serverUs[i] / bareUs[i]);
    std::printf("GetPositionSize with %d positions: %.1f us, bare method of the same signature: %.1f us "
                "(medians over %d repetitions of %d x %d calls each)\n",
                kPositions, Median(serverUs), Median(bareUs), kRepetitions, 4, kBlock);
    std::printf("GetPositionSize / bare = %.2fx median, %.2fx - %.2fx over repetitions (target <= 1.25x)\n\n",
                Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));

    // ---- 2. A heartbeat listing 100,000 orders to the simulated host ----
    QProcess host;
    host.setProgram(QCoreApplication::applicationDirPath() + "/../bin/cvdataserver-sim");
    host.start();
    QElapsedTimer wait;
    wait.start();
    while (!bus.interface()->isServiceRegistered("Corvalent.CVDataServerCallback") && wait.elapsed() < 10000)
        QThread::msleep(50);
    form->StartOrderProcessing();
    wait.restart();
    while (form->HostCallback.IsEmpty() && wait.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (form->HostCallback.IsEmpty()) {
        std::fprintf(stderr, "the simulated host did not start (%s)\n", qPrintable(host.program()));
        return 1;
    }
    {
        std::lock_guard lock(form->OrderLock);
        for (int i = 0; i < kOrders; ++i) {
            auto o = std::make_unique<TCVOrderServerItem>();
            o->OrderRefId = i + 1;
            o->Symbol = "ES";
            form->Orders->Add(std::move(o));
        }
    }
    form->Ready = true;
    std::vector<double> collectMs, answerMs;
    for (int rep = 0; rep < 7; ++rep) {
        // A negative caller is told of every order every time.
        platform::Variant refs, external;
        auto t0 = std::chrono::steady_clock::now();
        form->CollectHeartBeat(-1, refs, external);
        collectMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        t0 = std::chrono::steady_clock::now();
        form->ReportHeartBeat(-1);
        answerMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    const long long bytes = PeakBytesSent(bus);
    std::printf("Heartbeat listing %d orders: lists built in %.1f ms (%.1f - %.1f), answered by the host in %.1f ms "
                "(%.1f - %.1f, including the host's own reading); message size %lld bytes (%.1f per order)\n",
                kOrders, Median(collectMs), *std::min_element(collectMs.begin(), collectMs.end()),
                *std::max_element(collectMs.begin(), collectMs.end()), Median(answerMs),
                *std::min_element(answerMs.begin(), answerMs.end()), *std::max_element(answerMs.begin(), answerMs.end()),
                bytes, double(bytes) / kOrders);
    host.kill();
    host.waitForFinished(5000);
    std::fflush(stdout);
    std::_Exit(0);
}
