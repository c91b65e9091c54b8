// Round trips over the session bus: IOrderServer.GetOrderStatus on the real program, for an order
// it holds (placed with NewOrder at the start; the program accepts orders and does not connect, so
// the order stays where it is) and for one it does not, beside
// (a) a bare method with GetOrderStatus's reply shape (i, i, d, b: status, fill size, fill price,
// found), served from the main thread of a minimal QtDBus server (this benchmark re-run with
// --bare-server), the transport's floor, and
// (b) org.freedesktop.DBus.Peer.Ping to the order server. The table shows each alone; the ratios
// to the bare method come from blocks of calls run alternately (BENCH_ROUNDS rounds, default 200).
// Run it on its own bus:  dbus-run-session -- build/bench/bench_automation_roundtrip
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cstdint>
#include <algorithm>
#include <map>
#include <vector>
#include <memory>

#include "app/TypeLibrary.h"
#include "platform/ComServer.h"
#include "platform/DBusVariant.h"
#include "platform/Variant.h"

namespace {

const QString kBareName = QStringLiteral("CVOrderServerZAD.BenchBare");
const QString kServerName = QStringLiteral("CVOrderServerZAD.RoravIdirar");
// The host id of the order the program holds, and one it has never seen.
constexpr int kHeldOrder = 7;
constexpr int kUnknownOrder = 999999;

// IOrderServer's GetOrderStatus served by the automation server code without a controller behind
// it: shows how much of the difference is the server path and how much the program around it.
class StubObject : public platform::ComObject {
public:
    void Call(const platform::ComMethod&, std::vector<platform::Variant>& args) override
    {
        args[1] = platform::Variant(std::int32_t{4});
        args[4] = platform::Variant(false);
    }
};
const QString kStubName = QStringLiteral("CVOrderServerZAD.BenchServer");
QString g_stubObject;

class BareServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "CVOrderServerZAD.BenchBare")
public slots:
    // The reply GetOrderStatus gives: status, fill size, fill price, found.
    int OrderStatus(int refId, int& fillSize, double& fillPrice, bool& found)
    {
        found = refId == kHeldOrder;
        fillSize = found ? 1 : 0;
        fillPrice = found ? 100.25 : 0.0;
        return found ? 0 : 4;
    }
};

QDBusConnection* g_bus = nullptr;
QString g_object;

QDBusMessage Call(const QString& service, const QString& path, const QString& iface, const QString& member,
                  const QList<QVariant>& args = {})
{
    QDBusMessage m = QDBusMessage::createMethodCall(service, path, iface, member);
    m.setArguments(args);
    return g_bus->call(m, QDBus::Block, 10000);
}

void Check(const QDBusMessage& reply, benchmark::State& state)
{
    if (reply.type() != QDBusMessage::ReplyMessage)
        state.SkipWithError(reply.errorMessage().toStdString().c_str());
}

QDBusMessage BareCall(int refId)
{
    return Call(kBareName, "/bare", "CVOrderServerZAD.BenchBare", "OrderStatus", {refId});
}

QDBusMessage OrderStatusCall(int refId)
{
    return Call(kServerName, g_object, "CVOrderServerZAD.IOrderServer", "GetOrderStatus", {refId});
}

QDBusMessage ServerPathCall(int refId)
{
    return Call(kStubName, g_stubObject, "CVOrderServerZAD.IOrderServer", "GetOrderStatus", {refId});
}

QDBusMessage PingCall(int)
{
    return Call(kServerName, g_object, "org.freedesktop.DBus.Peer", "Ping");
}

void BM_Call(benchmark::State& state, QDBusMessage (*call)(int), int refId)
{
    for (auto _ : state) {
        QDBusMessage r = call(refId);
        Check(r, state);
        benchmark::DoNotOptimize(r);
    }
}

BENCHMARK_CAPTURE(BM_Call, BareMethod, BareCall, kHeldOrder)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_Call, GetOrderStatus_found, OrderStatusCall, kHeldOrder)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_Call, GetOrderStatus_not_found, OrderStatusCall, kUnknownOrder)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_Call, PeerPing, PingCall, 0)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_Call, ServerPathOnly, ServerPathCall, kHeldOrder)->MinTime(2.0)->UseRealTime();

// The ratios come from blocks run alternately, so that both sides of each ratio see the same load
// of a shared machine: each round times a block of calls of every kind, in an order that rotates
// from round to round, and gives one ratio per kind; the median over the rounds is printed with
// the spread between the 10th and 90th percentiles.
struct Kind {
    const char* name;
    QDBusMessage (*call)(int);
    int refId;
    int found;   // what the reply's last value must say: 1 found, 0 not found, -1 not checked
};

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

void InterleavedRatios(int rounds, int block)
{
    // The bare method answers the held order, so its reply carries as much as the found one's.
    const std::vector<Kind> kinds = {
        {"bare method", BareCall, kHeldOrder, 1},
        {"GetOrderStatus, found", OrderStatusCall, kHeldOrder, 1},
        {"GetOrderStatus, not found", OrderStatusCall, kUnknownOrder, 0},
        {"Peer.Ping", PingCall, 0, -1},
        {"server path only", ServerPathCall, kHeldOrder, -1},
    };
    std::vector<std::vector<double>> perCall(kinds.size()), ratio(kinds.size());
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> us(kinds.size());
        for (std::size_t n = 0; n < kinds.size(); ++n) {
            const std::size_t k = (n + static_cast<std::size_t>(round)) % kinds.size();
            QElapsedTimer t;
            t.start();
            for (int i = 0; i < block; ++i) {
                const QDBusMessage r = kinds[k].call(kinds[k].refId);
                if (r.type() != QDBusMessage::ReplyMessage ||
                    (kinds[k].found >= 0 && r.arguments().value(3).toBool() != (kinds[k].found == 1)))
                    ++failures;
            }
            us[k] = static_cast<double>(t.nsecsElapsed()) / 1000.0 / block;
        }
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            perCall[k].push_back(us[k]);
            ratio[k].push_back(us[k] / us[0]);
        }
    }
    std::printf("\nInterleaved: %d rounds of %d calls of each kind (medians; spread = 10th..90th percentile)\n",
                rounds, block);
    for (std::size_t k = 0; k < kinds.size(); ++k)
        std::printf("  %-26s %7.1f us per call\n", kinds[k].name, Percentile(perCall[k], 0.5));
    for (std::size_t k = 1; k < kinds.size(); ++k)
        std::printf("  %s / bare = %.2fx (spread %.2f..%.2f)%s\n", kinds[k].name, Percentile(ratio[k], 0.5),
                    Percentile(ratio[k], 0.1), Percentile(ratio[k], 0.9),
                    k == 1 || k == 2 ? "  target <= 1.25x" : "");
    if (failures)
        std::printf("  %d calls failed or answered found/not found wrongly\n", failures);
}

bool WaitForName(const QString& name, int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (g_bus->interface()->isServiceRegistered(name))
            return true;
        QThread::msleep(50);
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "--bare-server") {
        BareServer server;
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.registerObject("/bare", &server, QDBusConnection::ExportAllSlots);
        if (!bus.registerService(kBareName))
            return 1;
        platform::ComServer stub(kStubName, typelib::IOrderServer(), [] { return std::make_unique<StubObject>(); },
                                 QDBusConnection::connectToBus(QDBusConnection::SessionBus, "stub"), 0);
        if (!stub.Start())
            return 1;
        return app.exec();
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "no session bus: run under dbus-run-session\n");
        return 1;
    }
    g_bus = &bus;
    QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("XDG_DATA_HOME", runtime.path() + "/data");
    env.insert("QT_QPA_PLATFORM", "offscreen");

    QProcess bare, program;
    bare.setProcessEnvironment(env);
    bare.start(QCoreApplication::applicationFilePath(), {"--bare-server"});
    const QString programDir = qEnvironmentVariableIsSet("PROGRAM_DIR") ? qEnvironmentVariable("PROGRAM_DIR")
                                                                        : QCoreApplication::applicationDirPath() + "/../bin";
    // A copy of the program with its own settings: AutoConnect off, so that polling an order does
    // not also start a login each time and the figure is the automation path's own; AcceptOrders
    // on, else GetOrderStatus answers "not found" before it looks.
    const QString programCopy = runtime.path() + "/CVOrderServerZAD";
    QFile::copy(programDir + "/CVOrderServerZAD", programCopy);
    QFile ini(runtime.path() + "/CVORDERSERVERZAD.INI");
    if (ini.open(QIODevice::WriteOnly))
        ini.write("AutoConnect=0\r\nAcceptOrders=1\r\n");
    ini.close();
    program.setProcessEnvironment(env);
    program.start(programCopy, {});
    if (!WaitForName(kBareName, 20000) || !WaitForName(kServerName, 60000)) {
        std::fprintf(stderr, "servers did not start (is %s/CVOrderServerZAD built? is another copy on this bus?)\n",
                     programDir.toStdString().c_str());
        return 1;
    }
    if (!WaitForName(kStubName, 20000)) {
        std::fprintf(stderr, "the stub server did not start\n");
        return 1;
    }
    g_stubObject = Call(kStubName, "/Factory", "CVOrderServerZAD.IClassFactory", "CreateInstance")
                       .arguments().value(0).value<QDBusObjectPath>().path();
    QDBusMessage made = Call(kServerName, "/Factory", "CVOrderServerZAD.IClassFactory", "CreateInstance");
    g_object = made.arguments().value(0).value<QDBusObjectPath>().path();
    if (g_object.isEmpty()) {
        std::fprintf(stderr, "CreateInstance failed: %s\n", made.errorMessage().toStdString().c_str());
        return 1;
    }

    // The order the found calls ask for. Not logged in, the program keeps it as it is.
    using platform::Variant;
    using platform::VariantToDBus;
    platform::RegisterDBusVariantType();
    QDBusMessage placed = Call(kServerName, g_object, "CVOrderServerZAD.IOrderServer", "NewOrder",
                               {VariantToDBus(Variant("ESZ5")), VariantToDBus(Variant("")), 1, VariantToDBus(Variant("CME")),
                                0, 0, 0, 1, 0.0, kHeldOrder, VariantToDBus(Variant("SIM-10001"))});
    const QDBusMessage held = OrderStatusCall(kHeldOrder), unknown = OrderStatusCall(kUnknownOrder);
    if (placed.type() != QDBusMessage::ReplyMessage || !held.arguments().value(3).toBool() ||
        unknown.type() != QDBusMessage::ReplyMessage || unknown.arguments().value(3).toBool()) {
        std::fprintf(stderr, "the program does not hold the order it was given (%s)\n",
                     (placed.errorMessage() + held.errorMessage()).toStdString().c_str());
        return 1;
    }
    const QDBusMessage bareHeld = BareCall(kHeldOrder);
    if (bareHeld.arguments().size() != held.arguments().size()) {
        std::fprintf(stderr, "the bare method's reply has %lld values, GetOrderStatus's %lld\n",
                     static_cast<long long>(bareHeld.arguments().size()), static_cast<long long>(held.arguments().size()));
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const int rounds = qEnvironmentVariableIsSet("BENCH_ROUNDS") ? qEnvironmentVariableIntValue("BENCH_ROUNDS") : 200;
    InterleavedRatios(std::max(rounds, 1), 100);

    Call(kServerName, g_object, "CVOrderServerZAD.IUnknown", "Release");
    program.terminate();
    bare.terminate();
    program.waitForFinished(10000);
    bare.waitForFinished(10000);
    return 0;
}

#include "automation_roundtrip.moc"
