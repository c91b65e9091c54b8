/*
 * Implements the responsiveness probe and the helpers that fault-injection cases use around a
 * running order road. The probe's timer sends an asynchronous GetOrderStatus each period and keeps
 * each call's watcher and age in a list. When a watcher finishes, it raises the longest answer
 * time and records any bad reply, and LongestMs also counts calls still open at their current age.
 * The free helpers read the program's state from D-Bus replies, /proc, the simulated broker's call
 * log and the program's trace output, and ExpectEachOrderFoundAndSentOnce combines them into the
 * end-of-run checks.
 */
#include "common/FaultInjectionSupport.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdio>

#include "CallbackHost.h"
#include "core/CVOrderServerDBUnit.h"

ResponsivenessProbe::ResponsivenessProbe(OrderRoadE2E& road, int refId, int periodMs) : road_(road), refId_(refId)
{
    // The timer fires on this thread's event loop, so probe calls go out only while the test's
    // loop is being served.
    QObject::connect(&timer_, &QTimer::timeout, [this] { Send(); });
    timer_.start(periodMs);
}

ResponsivenessProbe::~ResponsivenessProbe()
{
    // Stopped before the members are destroyed; pending_ is declared after timer_, so it goes
    // first.
    timer_.stop();
}

void ResponsivenessProbe::Send()
{
    // Answered calls are dropped here, never inside their own signal.
    pending_.remove_if([](const Pending& p) { return p.watcher->isFinished() && !p.watcher->property("open").toBool(); });
    // The 60 s call time-out is far above kResponsiveMs, so a blocked call stays open and
    // LongestMs counts it at its age instead of it ending early in a time-out error.
    QDBusPendingCall call = road_.Bus().Client().asyncCall(road_.CallOf(QStringLiteral("GetOrderStatus"), {refId_}), 60000);
    // std::list keeps each element at the same address while others are added or removed, which
    // the finished lambda relies on by holding raw pointers to this watcher and age.
    Pending& p = pending_.emplace_back();
    p.age.start();
    p.watcher = std::make_unique<QDBusPendingCallWatcher>(call);
    // open is true until the finished handler has run; Send drops only finished calls whose open
    // is false.
    p.watcher->setProperty("open", true);
    QDBusPendingCallWatcher* w = p.watcher.get();
    const QElapsedTimer* age = &p.age;
    QObject::connect(w, &QDBusPendingCallWatcher::finished, [this, w, age] {
        // age starts just before the call is queued, so a 120 ms round trip raises longest_ to 120
        // only if nothing slower was seen.
        longest_ = std::max(longest_, age->elapsed());
        ++answered_;
        const QDBusMessage r = w->reply();
        // A good reply has signature iidb and true as its fourth argument; otherwise the
        // signature, or for an error the error text, goes into bad_.
        if (r.type() != QDBusMessage::ReplyMessage || r.signature() != QLatin1String("iidb") ||
            !r.arguments().value(3).toBool())
            bad_ << (r.type() == QDBusMessage::ReplyMessage ? r.signature() : r.errorMessage());
        w->setProperty("open", false);
    });
}

bool ResponsivenessProbe::HasAnswered() const
{
    // answered_ grows only inside the finished lambda, so it can change only while WaitFor serves
    // the loop, within WaitFor's default limit.
    return AutomationTestBus::WaitFor([this] { return answered_ > 0; });
}

qint64 ResponsivenessProbe::LongestMs() const
{
    // Calls still open count at their current age: one waiting 3000 ms makes the result 3000 even
    // if every answered call took 40 ms.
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
    // Both a D-Bus error and a reply whose fourth argument is false give -1, so the caller cannot
    // tell them apart.
    if (r.type() != QDBusMessage::ReplyMessage || !r.arguments().value(3).toBool())
        return -1;
    return r.arguments().value(0).toInt();
}

int ProgramThreads(OrderRoadE2E& road)
{
    // The child's status file is found by its pid; if it cannot be opened, the result is -1.
    QFile status(QStringLiteral("/proc/%1/status").arg(road.Program().processId()));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // MultilineOption lets ^ match the Threads line in the middle of the file.
    const QRegularExpression line(QStringLiteral("^Threads:\\s+(\\d+)"), QRegularExpression::MultilineOption);
    const auto m = line.match(QString::fromLatin1(status.readAll()));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

QMap<int, int> SubmitsBySize(OrderRoadE2E& road)
{
    // SubmitOrder(account, symbol, type, modifier, price, size, time frame)
    static const QRegularExpression call(QStringLiteral("^SubmitOrder\\((.*)\\)$"));
    QMap<int, int> bySize;
    // Each SubmitOrder line is split on ", " and its sixth argument counted, e.g. SubmitOrder(A,
    // ESZ5, 0, 1, 1.0, 7, D) adds one to bySize[7].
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
    // The wait's result is not checked; readAll then takes whatever output the child has produced.
    program.terminate();
    AutomationTestBus::WaitFor([&] { return program.state() == QProcess::NotRunning; }, 30000);
    QStringList pools;
    // Only trace lines naming a "-free " pool are kept, with the 7-character "trace: " prefix cut
    // off.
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
    // Waits until the snapshot feed has more records than before and the host holds at least three
    // live objects; the result is not checked, so the pools are read either way.
    AutomationTestBus::WaitFor([&] {
        return road.Host().Feed().Symbols(QStringLiteral("Snapshot")).value(QStringLiteral("##ZAD##")).records > before &&
               road.Host().LiveObjects() >= 3;
    }, 30000);
    // A condition that never holds makes this a plain one-second wait that keeps serving the loop.
    AutomationTestBus::WaitFor([] { return false; }, 1000);   // the dispose thread's round
    return EndAndReadPools(road);
}

void NoteLongest(const std::string& what, qint64 ms)
{
    std::printf("longest GetOrderStatus answer %s: %lld ms\n", what.c_str(), static_cast<long long>(ms));
    // Flushed at once so the line appears in order with the test framework's own output.
    std::fflush(stdout);
}

int OpenWithWorkingOrder(OrderRoadE2E& road, int probeId)
{
    // Each stage gives -1 on failure: processing must start, then the host must hold exactly one
    // live object within 30 s.
    if (road.Invoke(QStringLiteral("StartOrderProcessing")).type() != QDBusMessage::ReplyMessage ||
        !AutomationTestBus::WaitFor([&] { return road.Host().LiveObjects() == 1; }, 30000))
        return -1;
    // probeId serves as both size and host id; the order counts as placed once its status reaches
    // Open.
    if (road.Invoke(QStringLiteral("NewOrder"), OrderRoadE2E::OrderArgs("ESZ5", 0, 1, probeId, 1.0, probeId)).type() !=
            QDBusMessage::ReplyMessage ||
        !AutomationTestBus::WaitFor([&] { return StatusOf(road, probeId) == OrderStatus::Open; }))
        return -1;
    return ProgramThreads(road);
}

void ExpectEachOrderFoundAndSentOnce(OrderRoadE2E& road, const std::set<int>& placed, bool (*mayBeWithdrawn)(int))
{
    for (int refId : placed)
        EXPECT_GE(StatusOf(road, refId), 0) << "order " << refId << " is lost";
    const QMap<int, int> submits = SubmitsBySize(road);
    int total = 0;
    for (auto it = submits.begin(); it != submits.end(); ++it) {
        // Sizes equal host ids, so each key must be a placed id and counted once; bySize {7: 2}
        // fails the count check for order 7.
        EXPECT_TRUE(placed.count(it.key())) << "the broker got an order of size " << it.key();
        EXPECT_EQ(it.value(), 1) << "order " << it.key() << " was sent " << it.value() << " times";
        total += it.value();
    }
    // An id that mayBeWithdrawn accepts may have no submit at all; every other placed id needs
    // exactly one.
    for (int refId : placed)
        if (!mayBeWithdrawn(refId)) {
            EXPECT_EQ(submits.value(refId), 1) << "order " << refId;
        }
    // The broker numbers submits from kFirstSimBrokerId in order, so with 3 submits the ids 500001
    // to 500003 are checked, and none may be held as an external record.
    EXPECT_EQ(road.ExternalRecordsAmong(OrderRoadE2E::kFirstSimBrokerId, total), 0);
}

} // namespace faults
