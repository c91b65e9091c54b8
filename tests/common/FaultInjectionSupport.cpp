#include "common/FaultInjectionSupport.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QFile>
#include <QRegularExpression>

#include <cstdio>

#include "CallbackHost.h"

ResponsivenessProbe::ResponsivenessProbe(OrderRoadE2E& road, int refId, int periodMs) : road_(road), refId_(refId)
{
    QObject::connect(&timer_, &QTimer::timeout, [this] { Send(); });
    timer_.start(periodMs);
}

ResponsivenessProbe::~ResponsivenessProbe()
{
    timer_.stop();
}

void ResponsivenessProbe::Send()
{
    // Answered calls are dropped here, never inside their own signal.
    pending_.remove_if([](const Pending& p) { return p.watcher->isFinished() && !p.watcher->property("open").toBool(); });
    QDBusPendingCall call = road_.Bus().Client().asyncCall(road_.CallOf(QStringLiteral("GetOrderStatus"), {refId_}), 60000);
    Pending& p = pending_.emplace_back();
    p.age.start();
    p.watcher = std::make_unique<QDBusPendingCallWatcher>(call);
    p.watcher->setProperty("open", true);
    QDBusPendingCallWatcher* w = p.watcher.get();
    const QElapsedTimer* age = &p.age;
    QObject::connect(w, &QDBusPendingCallWatcher::finished, [this, w, age] {
        longest_ = std::max(longest_, age->elapsed());
        ++answered_;
        const QDBusMessage r = w->reply();
        if (r.type() != QDBusMessage::ReplyMessage || r.signature() != QLatin1String("iidb") ||
            !r.arguments().value(3).toBool())
            bad_ << (r.type() == QDBusMessage::ReplyMessage ? r.signature() : r.errorMessage());
        w->setProperty("open", false);
    });
}

qint64 ResponsivenessProbe::LongestMs() const
{
    qint64 longest = longest_;
    for (const Pending& p : pending_)
        if (p.watcher->property("open").toBool())
            longest = std::max(longest, p.age.elapsed());
    return longest;
}

namespace faults {

int StatusOf(OrderRoadE2E& road, int refId)
{
    const QDBusMessage r = road.Invoke(QStringLiteral("GetOrderStatus"), {refId});
    if (r.type() != QDBusMessage::ReplyMessage || !r.arguments().value(3).toBool())
        return -1;
    return r.arguments().value(0).toInt();
}

int ProgramThreads(OrderRoadE2E& road)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(road.Program().processId()));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpression line(QStringLiteral("^Threads:\\s+(\\d+)"), QRegularExpression::MultilineOption);
    const auto m = line.match(QString::fromLatin1(status.readAll()));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

QMap<int, int> SubmitsBySize(OrderRoadE2E& road)
{
    // SubmitOrder(account, symbol, type, modifier, price, size, time frame)
    static const QRegularExpression call(QStringLiteral("^SubmitOrder\\((.*)\\)$"));
    QMap<int, int> bySize;
    for (const QString& line : road.Sim(QStringLiteral("calls")).split(QLatin1Char('\n'))) {
        const auto m = call.match(line);
        if (m.hasMatch())
            ++bySize[m.captured(1).split(QStringLiteral(", ")).value(5).toInt()];
    }
    return bySize;
}

QStringList EndAndReadPools(OrderRoadE2E& road)
{
    QProcess& program = road.Program();
    program.terminate();
    AutomationTestBus::WaitFor([&] { return program.state() == QProcess::NotRunning; }, 30000);
    QStringList pools;
    for (const QString& line : QString::fromUtf8(program.readAll()).split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("trace: ")) && line.contains(QLatin1String("-free ")))
            pools << line.mid(7).trimmed();
    return pools;
}

QStringList RestartStreamEndAndReadPools(OrderRoadE2E& road)
{
    // The broker falls quiet: a symbol whose unsubscription failed would go on streaming.
    road.Sim(QStringLiteral("md_rate 0"));
    const int before = road.Host().Feed().Symbols(QStringLiteral("Snapshot")).value(QStringLiteral("##ZAD##")).records;
    road.Invoke(QStringLiteral("StartStreaming"));
    AutomationTestBus::WaitFor([&] {
        return road.Host().Feed().Symbols(QStringLiteral("Snapshot")).value(QStringLiteral("##ZAD##")).records > before &&
               road.Host().LiveObjects() >= 3;
    }, 30000);
    AutomationTestBus::WaitFor([] { return false; }, 1000);   // the dispose thread's round
    return EndAndReadPools(road);
}

void NoteLongest(const std::string& what, qint64 ms)
{
    std::printf("longest GetOrderStatus answer %s: %lld ms\n", what.c_str(), static_cast<long long>(ms));
    std::fflush(stdout);
}

} // namespace faults
