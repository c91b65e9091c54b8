// Host faults: the host's callback object fails every call, hangs past the program's time-out, or
// the host leaves the bus and comes back, during the order road and during the market-data
// stream. Throughout, the program answers the host's calls; orders are neither lost nor doubled,
// news and records reach the host again once it is back, and nothing is left behind.
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QElapsedTimer>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "CallbackHost.h"
#include "common/FaultInjectionSupport.h"
#include "core/CVOrderServerDBUnit.h"
#include "platform/DBusVariant.h"
#include "platform/DateTime.h"
#include "platform/Variant.h"

namespace {

constexpr int kDeadlineMs = 30000;

enum class HostFault { Fails, Hangs, Vanishes };

const struct {
    HostFault fault;
    const char* name;
} kFaults[] = {{HostFault::Fails, "fails"}, {HostFault::Hangs, "hangs"}, {HostFault::Vanishes, "vanishes"}};

// Starts the fault; the stream's calls fail through the feed's own switch.
void Begin(OrderRoadE2E& road, HostFault fault, bool stream)
{
    switch (fault) {
    case HostFault::Fails:
        if (stream)
            road.Host().Feed().FailFrom(QString(), 1, QStringLiteral("host refuses"));
        else
            road.Host().FailWith(QString(), QStringLiteral("host refuses"));
        break;
    case HostFault::Hangs:
        road.Host().DelayBy(QString(), -1);
        break;
    case HostFault::Vanishes:
        road.DropHost();
        break;
    }
}

// Ends it; a host that comes back is a new one.
bool End(OrderRoadE2E& road, HostFault fault)
{
    switch (fault) {
    case HostFault::Fails:
        road.Host().FailWith(QString(), QString());
        road.Host().Feed().FailFrom(QString(), 0, QString());
        return true;
    case HostFault::Hangs:
        road.Host().DelayBy(QString(), 0);
        return true;
    case HostFault::Vanishes:
        return road.RestoreHost();
    }
    return false;
}

bool NewsSays(simhost::CallbackHost& host, int refId, int status)
{
    for (const auto& r : host.Records())
        if (r.method == "OnOrderStatusUpdate" && r.args.value(0).toInt() == refId && r.args.value(2).toInt() == status)
            return true;
    return false;
}

QVariant Sym(const QString& s)
{
    return platform::VariantToDBus(platform::Variant(s.toStdString()));
}

} // namespace

TEST(FaultInjectionHostTest, HostFaultsDuringTheOrderRoad)
{
    OrderRoadE2E road("walk 0\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    const int probeId = 9;
    const int threadsBefore = faults::OpenWithWorkingOrder(road, probeId);
    ASSERT_GE(threadsBefore, 0);

    qint64 longest = 0;
    std::set<int> placed{probeId};
    int caseNo = 0;
    for (const auto& c : kFaults) {
        ++caseNo;
        SCOPED_TRACE(c.name);
        const int market = caseNo * 10 + 1, limit = caseNo * 10 + 2, after = caseNo * 10 + 3;
        placed.insert({market, limit, after});
        ResponsivenessProbe probe(road, probeId);

        Begin(road, c.fault, false);
        ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, market, 0.0, market)).type(),
                  QDBusMessage::ReplyMessage);
        ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 1, limit, 1.0, limit)).type(),
                  QDBusMessage::ReplyMessage);
        AutomationTestBus::WaitFor([&] { return faults::StatusOf(road, limit) == OrderStatus::Open; }, 1500);
        ASSERT_EQ(road.Invoke("CancelOrder", {limit}).type(), QDBusMessage::ReplyMessage);
        // The road goes on without the host's news: polling shows it.
        EXPECT_TRUE(AutomationTestBus::WaitFor([&] {
            return faults::StatusOf(road, market) == OrderStatus::Filled &&
                   faults::StatusOf(road, limit) == OrderStatus::Cancelled;
        }, kDeadlineMs)) << "market " << faults::StatusOf(road, market) << ", limit " << faults::StatusOf(road, limit);
        // Past the program's 5 s time-out for a hung host.
        if (c.fault == HostFault::Hangs)
            AutomationTestBus::WaitFor([] { return false; }, 6000);

        ASSERT_TRUE(End(road, c.fault));
        if (c.fault == HostFault::Vanishes) {   // a host that comes back starts again
            ASSERT_EQ(road.Invoke("StartOrderProcessing").type(), QDBusMessage::ReplyMessage);
        }
        ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, after, 0.0, after)).type(),
                  QDBusMessage::ReplyMessage);
        EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return NewsSays(road.Host(), after, OrderStatus::Filled); },
                                               kDeadlineMs))
            << "no news of order " << after << " once the host is back";
        EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return road.Host().LiveObjects() == 1; }, kDeadlineMs))
            << road.Host().LiveObjects() << " host objects";

        EXPECT_LT(probe.LongestMs(), faults::kResponsiveMs) << "the program stopped answering behind the host";
        EXPECT_TRUE(probe.HasAnswered()) << "the program answered no GetOrderStatus";
        EXPECT_TRUE(probe.BadAnswers().isEmpty()) << probe.BadAnswers().join(", ").toStdString();
        longest = std::max(longest, probe.LongestMs());
    }
    faults::NoteLongest("during host faults on the order road", longest);

    // A limit order may be withdrawn before it was sent.
    faults::ExpectEachOrderFoundAndSentOnce(road, placed, [](int refId) { return refId % 10 == 2; });
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return faults::ProgramThreads(road) <= threadsBefore; }, 10000))
        << faults::ProgramThreads(road) << " threads, " << threadsBefore << " before";
    EXPECT_EQ(road.Program().state(), QProcess::Running);
}

TEST(FaultInjectionHostTest, HostFaultsDuringTheStream)
{
    OrderRoadE2E road("walk 0\nmd_rate 200\nmd_unknown on\nhist_rows 12\nhist_chunk 5\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    const int probeId = 9;
    ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 1, 1, 1.0, probeId)).type(),
              QDBusMessage::ReplyMessage);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return faults::StatusOf(road, probeId) == OrderStatus::Open; }));
    const int threadsBefore = faults::ProgramThreads(road);

    qint64 longest = 0;
    int caseNo = 0;
    for (const auto& c : kFaults) {
        ++caseNo;
        SCOPED_TRACE(c.name);
        const QString before = QStringLiteral("HB%1").arg(caseNo), during = QStringLiteral("HD%1").arg(caseNo);
        const QString after = QStringLiteral("HA%1").arg(caseNo);
        const int tagDuring = caseNo * 10 + 1, tagAfter = caseNo * 10 + 2;
        ResponsivenessProbe probe(road, probeId);

        // The stream runs (the controller serves it once it is ready).
        ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
            road.Invoke("StartStreaming");
            road.Invoke("AddSymbol", {Sym(before)});
            return AutomationTestBus::WaitFor([&] { return road.Host().Feed().Symbols("Snapshot").value(before).records > 2; },
                                              1500);
        }, kDeadlineMs)) << "no stream";
        EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return road.Host().LiveObjects() == 3; }, kDeadlineMs));

        Begin(road, c.fault, true);
        ASSERT_EQ(road.Invoke("AddDepthSymbol", {Sym(during)}).type(), QDBusMessage::ReplyMessage);
        ASSERT_EQ(road.Invoke("RequestHistory", {Sym(during), 1, dt::Now(), tagDuring}).type(), QDBusMessage::ReplyMessage);
        AutomationTestBus::WaitFor([] { return false; }, c.fault == HostFault::Hangs ? 6000 : 1500);
        ASSERT_TRUE(End(road, c.fault));

        // A host whose calls failed starts the stream again and gets it.
        ASSERT_EQ(road.Invoke("StartStreaming").type(), QDBusMessage::ReplyMessage);
        ASSERT_EQ(road.Invoke("AddSymbol", {Sym(after)}).type(), QDBusMessage::ReplyMessage);
        ASSERT_EQ(road.Invoke("RequestHistory", {Sym(after), 1, dt::Now(), tagAfter}).type(), QDBusMessage::ReplyMessage);
        EXPECT_TRUE(AutomationTestBus::WaitFor([&] {
            return road.Host().Feed().Symbols("Snapshot").value(after).records > 2 &&
                   road.Host().Feed().History().value(tagAfter).ended;
        }, kDeadlineMs)) << "after the fault: " << road.Host().Feed().Symbols("Snapshot").value(after).records
                         << " records, request ended " << road.Host().Feed().History().value(tagAfter).ended;
        EXPECT_EQ(road.Host().Feed().History().value(tagAfter).afterEnd, 0);
        // The request made during the fault ends too, once the stream runs again.
        EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return road.Host().Feed().History().value(tagDuring).ended; },
                                               kDeadlineMs))
            << "request " << tagDuring << " never ended";

        // Stopping releases every feed object, also those that waited on a hung host.
        ASSERT_EQ(road.Invoke("StopStreaming").type(), QDBusMessage::ReplyMessage);
        EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return road.Host().LiveObjects() == 0; }, kDeadlineMs))
            << road.Host().LiveObjects() << " host objects left";
        EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return faults::ProgramThreads(road) <= threadsBefore; }, kDeadlineMs))
            << faults::ProgramThreads(road) << " threads, " << threadsBefore << " before streaming";

        EXPECT_LT(probe.LongestMs(), faults::kResponsiveMs) << "the program stopped answering behind the host";
        EXPECT_TRUE(probe.HasAnswered()) << "the program answered no GetOrderStatus";
        EXPECT_TRUE(probe.BadAnswers().isEmpty()) << probe.BadAnswers().join(", ").toStdString();
        longest = std::max(longest, probe.LongestMs());
    }
    faults::NoteLongest("during host faults on the stream", longest);
    EXPECT_EQ(faults::StatusOf(road, probeId), OrderStatus::Open);
    EXPECT_EQ(road.Program().state(), QProcess::Running);
    EXPECT_EQ(faults::RestartStreamEndAndReadPools(road).join(", ").toStdString(),
              "feed-jobs-free 10000/10000, history-requests-free 2000/2000");
}

// The objects of a host that left the bus went with it: what the program still holds of them
// reaches nothing in the host that came back, neither its news nor its release, which would
// otherwise drop an object the new host made for the program's own feed threads.
TEST(FaultInjectionHostTest, ObjectsOfAVanishedHostReachNothingInItsSuccessor)
{
    OrderRoadE2E road("walk 0\nmd_rate 200\nmd_unknown on\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    ASSERT_EQ(road.Invoke("StartOrderProcessing").type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return road.Host().LiveObjects() == 1; }, kDeadlineMs));

    // Once the controller serves the stream, the new host gets one stream start: its objects are
    // numbered as the old host's were.
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
        road.Invoke("StartStreaming");
        return AutomationTestBus::WaitFor([&] { return road.Host().Feed().Records() > 0; }, 1500);
    }, kDeadlineMs)) << "no stream";
    ASSERT_EQ(road.Invoke("StopStreaming").type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return road.Host().LiveObjects() == 1; }, kDeadlineMs));

    road.DropHost();
    ASSERT_TRUE(road.RestoreHost());
    ASSERT_EQ(road.Invoke("StartStreaming").type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return road.Host().LiveObjects() == 3; }, kDeadlineMs));

    // News of an order placed before the new host started order processing has nowhere to go.
    ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, 5, 0.0, 5)).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return faults::StatusOf(road, 5) == OrderStatus::Filled; }));
    AutomationTestBus::WaitFor([] { return false; }, 500);
    EXPECT_EQ(road.Host().Records().size(), 0) << road.Host().Records().value(0).Line().toStdString();

    // Starting order processing again drops the stale object and makes a new one: four in all.
    ASSERT_EQ(road.Invoke("StartOrderProcessing").type(), QDBusMessage::ReplyMessage);
    AutomationTestBus::WaitFor([] { return false; }, 500);
    EXPECT_EQ(road.Host().LiveObjects(), 4);
    // Every feed thread still delivers.
    const QString symbol = QStringLiteral("VH1");
    ASSERT_EQ(road.Invoke("AddDepthSymbol", {Sym(symbol)}).type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] {
        return road.Host().Feed().Symbols("Snapshot").value(symbol).records > 2 &&
               road.Host().Feed().Symbols("Depth").value(symbol).records > 2;
    }, kDeadlineMs)) << road.Host().Feed().Symbols("Snapshot").value(symbol).records << " quotes, "
                     << road.Host().Feed().Symbols("Depth").value(symbol).records << " depth records";
    ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, 6, 0.0, 6)).type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return NewsSays(road.Host(), 6, OrderStatus::Filled); }, kDeadlineMs));
}

// The host's class factory answers after the feed threads have given up on it (10 s): the program
// went on serving meanwhile, the objects made too late for the feed threads are released, and the
// news object of a start that a later start replaced is released too, so the host ends with just
// the objects the program uses.
TEST(FaultInjectionHostTest, ObjectsAHungFactoryMadeTooLateAreReleased)
{
    OrderRoadE2E road("walk 0\nmd_rate 200\nmd_unknown on\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    const int probeId = 9;
    ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 1, 1, 1.0, probeId)).type(),
              QDBusMessage::ReplyMessage);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return faults::StatusOf(road, probeId) == OrderStatus::Open; }));

    ResponsivenessProbe probe(road, probeId);
    road.Host().DelayBy("CreateInstance", 12000);
    QElapsedTimer since;
    since.start();
    ASSERT_EQ(road.Invoke("StartOrderProcessing").type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(road.Invoke("StartStreaming").type(), QDBusMessage::ReplyMessage);
    // The factory's late answers arrive; the host has made four objects by now. The delays run on
    // the host's clock and the program's time-outs on its own, so this wait is real time, not
    // stretched for an instrumented build (the waits below are).
    AutomationTestBus::WaitFor([&] { return since.elapsed() >= 25000; }, 25000);
    road.Host().DelayBy("CreateInstance", 0);
    EXPECT_LT(probe.LongestMs(), faults::kResponsiveMs) << "the program stopped answering behind the host's factory";
    faults::NoteLongest("while the host's factory hung", probe.LongestMs());

    ASSERT_EQ(road.Invoke("StartOrderProcessing").type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(road.Invoke("StartStreaming").type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(road.Invoke("AddSymbol", {Sym("LF1")}).type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, 7, 0.0, 7)).type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] {
        return NewsSays(road.Host(), 7, OrderStatus::Filled) && road.Host().Feed().Symbols("Snapshot").value("LF1").records > 2;
    }, kDeadlineMs));
    // One object for the news, one for each feed thread.
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return road.Host().LiveObjects() == 4; }, 10000))
        << road.Host().LiveObjects() << " host objects";
}

namespace {

// The program's open files (from /proc), or -1.
int ProgramFiles(OrderRoadE2E& road)
{
    QDir fds(QStringLiteral("/proc/%1/fd").arg(road.Program().processId()));
    return fds.exists() ? int(fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size()) : -1;
}

} // namespace

// The host restarts its stream over and over while its class factory does not answer: the program
// keeps a few feed threads and bus connections instead of three more for each start, keeps
// answering, and once the factory answers again one more start gives a working stream.
TEST(FaultInjectionHostTest, AStormOfStreamStartsWhileTheFactoryHangs)
{
    OrderRoadE2E road("walk 0\nmd_rate 200\nmd_unknown on\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    const int probeId = 9;
    ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 1, 1, 1.0, probeId)).type(),
              QDBusMessage::ReplyMessage);
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return faults::StatusOf(road, probeId) == OrderStatus::Open; }));
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
        road.Invoke("StartStreaming");
        road.Invoke("AddSymbol", {Sym("SB")});
        return AutomationTestBus::WaitFor([&] { return road.Host().Feed().Symbols("Snapshot").value("SB").records > 2; },
                                          1500);
    }, kDeadlineMs)) << "no stream";
    const int threadsBefore = faults::ProgramThreads(road);
    const int filesBefore = ProgramFiles(road);

    ResponsivenessProbe probe(road, probeId);
    road.Host().DelayBy("CreateInstance", -1);
    int mostThreads = 0, mostFiles = 0;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(road.Invoke("StartStreaming").type(), QDBusMessage::ReplyMessage);
        mostThreads = std::max(mostThreads, faults::ProgramThreads(road));
        mostFiles = std::max(mostFiles, ProgramFiles(road));
    }
    EXPECT_LE(mostThreads, threadsBefore + 6) << threadsBefore << " threads before";
    EXPECT_LE(mostFiles, filesBefore + 6) << filesBefore << " files before";
    EXPECT_LT(probe.LongestMs(), faults::kResponsiveMs) << "the program stopped answering during the storm";
    faults::NoteLongest("during a storm of stream starts", probe.LongestMs());

    road.Host().DelayBy("CreateInstance", 0);
    ASSERT_EQ(road.Invoke("StartStreaming").type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(road.Invoke("AddSymbol", {Sym("SA")}).type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return road.Host().Feed().Symbols("Snapshot").value("SA").records > 2; },
                                           kDeadlineMs)) << "no stream after the storm";
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return road.Host().LiveObjects() == 3; }, kDeadlineMs))
        << road.Host().LiveObjects() << " host objects";
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return faults::ProgramThreads(road) <= threadsBefore; }, kDeadlineMs))
        << faults::ProgramThreads(road) << " threads, " << threadsBefore << " before the storm";
    EXPECT_EQ(faults::StatusOf(road, probeId), OrderStatus::Open);
}

namespace {

// A host that owns the host's name, takes the program's call to its factory and leaves the bus
// without answering it, as a host that exits or crashes in its factory does.
class LeavingHost : public QDBusVirtualObject {
public:
    LeavingHost(AutomationTestBus& bus, QString member) : bus_(bus), member_(std::move(member)) {}
    ~LeavingHost() override { Leave(); }
    bool Start()
    {
        QDBusConnection c = bus_.Client(kConnection);
        return c.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath) &&
               c.registerService(QString::fromLatin1(simhost::kServiceName));
    }
    void Leave()
    {
        if (std::exchange(left_, true))
            return;
        bus_.Client(kConnection).unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
        bus_.DropClient(kConnection);
    }
    bool Reached() const { return reached_; }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& m, const QDBusConnection&) override
    {
        if (m.path() != QLatin1String("/Factory") || m.member() != member_)
            return false;
        reached_ = true;   // and no answer
        return true;
    }

private:
    static inline const QString kConnection = QStringLiteral("leaving-host");
    AutomationTestBus& bus_;
    QString member_;
    bool reached_ = false;
    bool left_ = false;
};

// What the program has written to its log so far (its output, kept across reads).
struct ProgramLog {
    QByteArray text;
    int Count(OrderRoadE2E& road, const char* line)
    {
        text += road.Program().readAll();
        return int(text.count(line));
    }
};

} // namespace

// News held for a host that has not yet taken its name survive a host that takes it and leaves
// inside its factory, before or while it makes the object: that host has gone, like one that never
// came, and the name's next owner gets the object and every order's news.
TEST(FaultInjectionHostTest, NewsHeldForALateHostSurviveAnOwnerThatLeavesInsideItsFactory)
{
    OrderRoadE2E road("walk 0\n");
    ASSERT_TRUE(road.Error().isEmpty()) << road.Error().toStdString();
    const char* const waitingLine = "Waiting for the host: nobody owns";
    const char* const failedLine = "Host call CreateInstance failed";
    // The broker reports every order again once a login is a second old (an order's state may
    // reach the host more than once); that is over before these orders are placed.
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return road.Sim(QStringLiteral("calls")).contains("GetAllOrders"); }))
        << "no GetAllOrders after the login";
    ProgramLog log;
    int caseNo = 0;
    for (const char* member : {"CreateInstance", "Introspect"}) {
        ++caseNo;
        SCOPED_TRACE(member);
        road.DropHost();
        const int waitsBefore = log.Count(road, waitingLine);
        ASSERT_EQ(road.Invoke("StartOrderProcessing").type(), QDBusMessage::ReplyMessage);
        ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return log.Count(road, waitingLine) > waitsBefore; }))
            << "the program does not wait for the host";
        std::vector<int> orders;
        for (int k = 1; k <= 5; ++k) {
            orders.push_back(caseNo * 10 + k);
            ASSERT_EQ(road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 0, 1, 0.0, orders.back())).type(),
                      QDBusMessage::ReplyMessage);
        }
        for (int refId : orders)
            ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return faults::StatusOf(road, refId) == OrderStatus::Filled; },
                                                   kDeadlineMs)) << "order " << refId;

        LeavingHost leaving(road.Bus(), QString::fromLatin1(member));
        ASSERT_TRUE(leaving.Start());
        ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return leaving.Reached(); }, kDeadlineMs))
            << "the program did not call the factory";
        const int waits = log.Count(road, waitingLine), failures = log.Count(road, failedLine);
        leaving.Leave();
        // The next owner comes once the program has seen the host go.
        ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
            return log.Count(road, waitingLine) > waits || log.Count(road, failedLine) > failures;
        }, kDeadlineMs)) << "the program did not notice the host leave";
        EXPECT_EQ(log.Count(road, failedLine), failures) << "a host that left was taken for a failed one";

        ASSERT_TRUE(road.RestoreHost());
        EXPECT_TRUE(AutomationTestBus::WaitFor([&] {
            return std::all_of(orders.begin(), orders.end(),
                               [&](int refId) { return NewsSays(road.Host(), refId, OrderStatus::Filled); });
        }, kDeadlineMs)) << road.Host().Records().size() << " news calls reached the next owner";
        std::map<int, int> newsPerOrder;
        for (const auto& r : road.Host().Records())
            if (r.method == "OnOrderStatusUpdate")
                ++newsPerOrder[r.args.value(0).toInt()];
        // Each order's held news reaches the next owner. An order whose last change the program
        // handles only after the object is made is told once more, as any change is.
        for (int refId : orders)
            EXPECT_GE(newsPerOrder[refId], 1) << "order " << refId;
        EXPECT_EQ(road.Host().LiveObjects(), 1);
    }
    EXPECT_EQ(road.Program().state(), QProcess::Running);
}
