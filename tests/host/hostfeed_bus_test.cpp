// The host feed on the bus: the delivery threads make their own objects of the simulated host
// (served in process on a connection of its own) and deliver records to it.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <set>

#include "CallbackHost.h"
#include "common/AutomationTestBus.h"
#include "common/PrivateBusFixture.h"
#include "common/ProcessThreads.h"
#include "common/TestWaits.h"
#include "host/CallbackThreadUnit.h"
#include "host/Corvalent_TLB.h"
#include "host/DataStreamUnit.h"
#include "host/HostCallbackUnit.h"
#include "platform/OleObject.h"

using platform::SafeArray;
using platform::Variant;
using platform::VarType;

namespace {

bool WaitFor(const std::function<bool()>& pred, int ms = 15000)
{
    QDeadlineTimer deadline(ScaledMs(ms));
    while (!pred() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return pred();
}

// A registered thread that has stopped delivering (none is registered while a start waits for
// the previous thread to end).
bool Inactive(const std::shared_ptr<TCorvalentCallbackThread>& thread)
{
    return thread && !thread->Active();
}

// A record of `fields` Integer ids 1.. with Double values; the first value is `first`.
TDataStreamJob* Record(const std::string& symbol, int fields, double first)
{
    TDataStreamJob* job = AcquireStreamJob();
    EXPECT_NE(job, nullptr);
    job->Symbol = symbol;
    SafeArray ids = SafeArray::Vector(VarType::Integer, fields);
    SafeArray values = SafeArray::Vector(VarType::Double, fields);
    for (int i = 0; i < fields; ++i) {
        ids.Integers()[std::size_t(i)] = i + 1;
        values.Doubles()[std::size_t(i)] = i == 0 ? first : i;
    }
    job->FieldIds = Variant(std::move(ids));
    job->Values = Variant(std::move(values));
    return job;
}

class HostFeedBusTest : public WithPrivateBus<::testing::Test> {
protected:

    void SetUp() override
    {
        InitHostFeedUnit();
        platform::SetOutgoingCallTimeout(5000);
        StartHost();
    }
    void TearDown() override
    {
        StopSnapshotServer();
        StopDepthServer();
        StopHistoryServer();
        EXPECT_TRUE(WaitFor([] { return DataStreamBuffer->FreeCount() == kDataStreamJobs; }))
            << DataStreamBuffer->FreeCount();
        if (host) {
            EXPECT_TRUE(WaitFor([&] { return host->LiveObjects() == 0; })) << "host objects left";
        }
        StopHost();
        platform::SetOutgoingCallTimeout(5000);
    }
    void StartHost()
    {
        static int n = 0;
        busName = QStringLiteral("feedhost%1").arg(++n);
        bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QDBusConnection::SessionBus, busName));
        host = std::make_unique<simhost::CallbackHost>(*bus);
        QString error;
        ASSERT_TRUE(host->Start(&error)) << error.toStdString();
    }
    void StopHost()
    {
        host.reset();
        if (bus)
            QDBusConnection::disconnectFromBus(busName);
        bus.reset();
    }
    void StartStreams()
    {
        StartSnapshotServer();
        StartHistoryServer();
        StartDepthServer();
    }

    QString busName;
    std::unique_ptr<QDBusConnection> bus;
    std::unique_ptr<simhost::CallbackHost> host;
};

} // namespace

// Records queued from the main thread reach the host in queue order per thread, each record
// once, with their field ids and value types intact; every thread has a host object of its own.
TEST_F(HostFeedBusTest, RecordsReachTheHostInOrderPerThread)
{
    std::vector<double> snapshotOrder;
    host->Feed().OnRecord([&](const simhost::FeedRecord& r) {
        if (r.kind == QLatin1String("Snapshot"))
            snapshotOrder.push_back(r.values.Array().Doubles()[0]);
    });
    StartStreams();
    ASSERT_TRUE(WaitFor([&] { return host->LiveObjects() == 3; }));

    const int quotes = 2500;
    for (int i = 0; i < quotes; ++i)
        QueueSnapshotJob(Record("S" + std::to_string(i % 5), 3, i));
    for (int i = 0; i < 45; ++i)
        QueueDepthJob(Record("ESZ6", 4, i));
    for (int i = 0; i < 25; ++i) {
        TDataStreamJob* job = AcquireStreamJob();
        job->Tag = 3;
        job->RowCount = 2;
        job->InProgress = 1;
        SafeArray rows(VarType::Double, {{0, 2}, {0, 2}});
        job->FieldIds = Variant(SafeArray::Vector(VarType::Integer, 2));
        job->Values = Variant(std::move(rows));
        QueueHistoryJob(job);
    }
    TDataStreamJob* end = AcquireStreamJob();
    end->Tag = 3;
    end->RowCount = 0;
    end->InProgress = 0;
    end->FieldIds = Variant(SafeArray::Vector(VarType::Integer, 0));
    end->Values = Variant(SafeArray(VarType::Double, {{0, 0}, {0, 0}}));
    QueueHistoryJob(end);

    simhost::DataFeedHost& feed = host->Feed();
    ASSERT_TRUE(WaitFor([&] {
        return feed.Records("Snapshot") == quotes && feed.Records("Depth") == 45 && feed.Records("History") == 26;
    })) << feed.Records("Snapshot") << " " << feed.Records("Depth") << " " << feed.Records("History");

    ASSERT_EQ(snapshotOrder.size(), std::size_t(quotes));
    for (int i = 0; i < quotes; ++i)
        ASSERT_EQ(snapshotOrder[std::size_t(i)], i) << "record " << i << " out of order or doubled";
    EXPECT_GE(feed.Calls("SnapshotUpdateBulk"), 1) << "a long queue travels in bulk";
    EXPECT_EQ(feed.Symbols("Snapshot").value("S4").records, quotes / 5);
    EXPECT_EQ(simhost::VariantText(feed.Symbols("Snapshot").value("S4").lastFieldIds),
              "Array of Integer[0..2](Integer:1, Integer:2, Integer:3)");
    EXPECT_EQ(simhost::VariantText(feed.Symbols("Depth").value("ESZ6").lastValues),
              "Array of Double[0..3](Double:44, Double:1, Double:2, Double:3)");
    const simhost::FeedHistoryStats history = feed.History().value(3);
    EXPECT_EQ(history.records, 26);
    EXPECT_EQ(history.rows, 50);
    EXPECT_TRUE(history.ended);
    EXPECT_EQ(history.afterEnd, 0) << "the end record comes after the data queued before it";
    EXPECT_TRUE(SnapshotServerThread()->Active());
    EXPECT_TRUE(DepthServerThread()->Active());
    EXPECT_TRUE(HistoryServerThread()->Active());
}

// Records at the edges travel: no fields, 10,000 fields, NaN and infinities, an empty and a
// 1 MB symbol, a value array of Variants with text in it.
TEST_F(HostFeedBusTest, RecordsAtTheEdgesTravel)
{
    StartSnapshotServer();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QueueSnapshotJob(Record("EMPTY", 0, 0));
    QueueSnapshotJob(Record("WIDE", 10000, 7));
    TDataStreamJob* odd = Record("ODD", 3, nan);
    odd->Values.Array().Doubles()[1] = inf;
    odd->Values.Array().Doubles()[2] = -inf;
    QueueSnapshotJob(odd);
    QueueSnapshotJob(Record("", 1, 1));
    const std::string big(1u << 20, 'Z');
    QueueSnapshotJob(Record(big, 1, 1));
    TDataStreamJob* text = Record("TEXT", 2, 0);
    SafeArray mixed = SafeArray::Vector(VarType::Variant, 2);
    mixed.Variants()[0] = Variant(1.25);
    mixed.Variants()[1] = Variant("NYMEX");
    text->Values = Variant(std::move(mixed));
    QueueSnapshotJob(text);

    const auto& symbols = host->Feed().Symbols("Snapshot");
    ASSERT_TRUE(WaitFor([&] { return host->Feed().Records("Snapshot") == 6; }));
    EXPECT_EQ(simhost::VariantText(symbols.value("EMPTY").lastFieldIds), "Array of Integer[0..-1]()");
    EXPECT_EQ(symbols.value("WIDE").lastValues.Array().ElementCount(), 10000u);
    EXPECT_EQ(simhost::VariantText(symbols.value("ODD").lastValues), "Array of Double[0..2](Double:nan, Double:inf, Double:-inf)");
    EXPECT_EQ(symbols.value("").records, 1);
    EXPECT_EQ(symbols.value(QString::fromStdString(big)).records, 1);
    EXPECT_EQ(simhost::VariantText(symbols.value("TEXT").lastValues),
              "Array of Variant[0..1](Double:1.25, String:\"NYMEX\")");
    EXPECT_TRUE(SnapshotServerThread()->Active());
}

// A depth record carries the broker's elements with their own types, arrays nested as deep as
// the server lets them through included, in single calls and in calls of ten.
TEST_F(HostFeedBusTest, DepthElementsTravelWithTheirTypes)
{
    auto depthRecord = [](const std::string& symbol) {
        TDataStreamJob* job = Record(symbol, 5, 0);
        Variant nested(std::int32_t(1));
        for (int i = 0; i < 12; ++i) {
            SafeArray a = SafeArray::Vector(VarType::Variant, 1);
            a.Variants()[0] = nested;
            nested = Variant(std::move(a));
        }
        SafeArray values = SafeArray::Vector(VarType::Variant, 5);
        values.Variants() = {Variant(true), Variant::FromDate(45000.5), Variant::Null(), Variant(), nested};
        job->Values = Variant(std::move(values));
        return job;
    };
    QString nestedText = QStringLiteral("Integer:1");
    for (int i = 0; i < 12; ++i)
        nestedText = QStringLiteral("Array of Variant[0..0](%1)").arg(nestedText);
    const QString expected = QStringLiteral("Array of Variant[0..4](Boolean:true, Date:45000.5, Null, Empty, %1)").arg(nestedText);

    host->DelayBy(QStringLiteral("DepthUpdate"), 300);   // the ten queue up behind the first call
    StartDepthServer();
    QueueDepthJob(depthRecord("ONE"));
    ASSERT_TRUE(WaitFor([&] { return host->Feed().Calls(QStringLiteral("DepthUpdate")) == 1; }));
    for (int i = 0; i < 10; ++i)
        QueueDepthJob(depthRecord("TEN" + std::to_string(i)));
    ASSERT_TRUE(WaitFor([&] { return host->Feed().Records("Depth") == 11; }));
    EXPECT_EQ(host->Feed().Calls(QStringLiteral("DepthUpdate10")), 1);
    const auto& symbols = host->Feed().Symbols("Depth");
    EXPECT_EQ(simhost::VariantText(symbols.value("ONE").lastValues), expected);
    EXPECT_EQ(simhost::VariantText(symbols.value("TEN9").lastValues), expected);
    EXPECT_TRUE(DepthServerThread()->Active());
}

// A host that answers with an error, a failure HRESULT, hangs past the time-out or vanishes: the
// depth thread stops delivering for good, the snapshot thread on its own connection goes on, and
// no job is lost (the teardown checks the pool).
TEST_F(HostFeedBusTest, AFailingHostStopsOnlyTheThreadThatCalledIt)
{
    enum class Fault { ErrorReply, FailureResult, Hang, Vanish };
    for (Fault fault : {Fault::ErrorReply, Fault::FailureResult, Fault::Hang, Fault::Vanish}) {
        SCOPED_TRACE(int(fault));
        if (!host)
            StartHost();
        platform::SetOutgoingCallTimeout(fault == Fault::Hang ? 500 : 5000);
        switch (fault) {
        case Fault::ErrorReply: host->Feed().FailFrom(QStringLiteral("DepthUpdate"), 2, QStringLiteral("depth refused")); break;
        case Fault::FailureResult: host->Feed().ResultFor(QStringLiteral("DepthUpdate"), int(platform::E_FAIL)); break;
        case Fault::Hang: host->DelayBy(QStringLiteral("DepthUpdate"), -1); break;
        case Fault::Vanish: host->DelayBy(QStringLiteral("DepthUpdate"), 60000); break;
        }
        StartSnapshotServer();
        StartDepthServer();
        ASSERT_TRUE(WaitFor([&] { return host->LiveObjects() == 2; }));
        for (int i = 0; i < 3; ++i)
            QueueDepthJob(Record("D", 2, i));
        ASSERT_TRUE(WaitFor([&] { return host->Feed().Calls(QStringLiteral("DepthUpdate")) >= 1; }));
        if (fault == Fault::Vanish) {
            StopHost();   // leaves the bus while the call waits
        }
        ASSERT_TRUE(WaitFor([] { return Inactive(DepthServerThread()); }));
        EXPECT_FALSE(DepthInbox->Accepting());
        QueueDepthJob(Record("D", 2, 9));   // refused: straight back to the pool
        if (fault != Fault::Vanish) {
            QueueSnapshotJob(Record("S", 2, 1));
            ASSERT_TRUE(WaitFor([&] { return host->Feed().Records("Snapshot") == 1; }));
            EXPECT_TRUE(SnapshotServerThread()->Active());
        }
        StopSnapshotServer();
        StopDepthServer();
        EXPECT_TRUE(WaitFor([] { return DataStreamBuffer->FreeCount() == kDataStreamJobs; }));
        if (host) {
            EXPECT_TRUE(WaitFor([&] { return host->LiveObjects() == 0; }));
            host->DelayBy(QStringLiteral("DepthUpdate"), 0);
            host->Feed().FailFrom(QStringLiteral("DepthUpdate"), 0, {});
            host->Feed().ResultFor(QStringLiteral("DepthUpdate"), 0);
            host->Feed().Clear();
        }
    }
}

namespace {

// A host object whose class offers the interface but answers with a value of another type.
class WrongReplyHost : public QDBusVirtualObject {
public:
    QString introspect(const QString& path) const override
    {
        return path == QLatin1String("/Factory") ? QString()
                                                 : QStringLiteral("  <interface name=\"Corvalent.ICVDataServerCallback\">"
                                                                  "<method name=\"SnapshotUpdateBulk\"/></interface>\n");
    }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() == QLatin1String("CreateInstance"))
            return connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath("/Instance/1"))));
        if (message.member() == QLatin1String("Release"))
            return connection.send(message.createReply());
        // The bus hands a virtual object its Introspect calls too.
        if (message.member() == QLatin1String("Introspect"))
            return connection.send(message.createReply(QStringLiteral("<node>%1</node>").arg(introspect(message.path()))));
        ++calls;
        return connection.send(message.createReply(QStringLiteral("OK")));
    }
    int calls = 0;
};

} // namespace

TEST_F(HostFeedBusTest, AReplyOfTheWrongTypeIsAFailedCall)
{
    StopHost();
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("wronghost"));
    WrongReplyHost wrong;
    ASSERT_TRUE(other.registerVirtualObject(QStringLiteral("/"), &wrong, QDBusConnection::SubPath));
    ASSERT_TRUE(other.registerService(QStringLiteral("Corvalent.CVDataServerCallback")));
    StartSnapshotServer();
    QueueSnapshotJob(Record("S", 1, 1));
    EXPECT_TRUE(WaitFor([] { return Inactive(SnapshotServerThread()); }));
    EXPECT_EQ(wrong.calls, 1);
    StopSnapshotServer();
    EXPECT_TRUE(WaitFor([] { return DataStreamBuffer->FreeCount() == kDataStreamJobs; }));
    other.unregisterService(QStringLiteral("Corvalent.CVDataServerCallback"));
    other.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus(QStringLiteral("wronghost"));
}

namespace {

// A host class whose objects describe themselves with the given introspection; counts the
// objects it made and released.
class DescribedHost : public QDBusVirtualObject {
public:
    explicit DescribedHost(QString xml) : xml_(std::move(xml)) {}
    QString introspect(const QString&) const override { return {}; }
    // The bus hands a virtual object its Introspect calls too.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() == QLatin1String("Introspect"))
            return connection.send(message.createReply(QStringLiteral("<node>%1</node>").arg(xml_)));
        if (message.member() == QLatin1String("CreateInstance")) {
            ++made;
            return connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath("/Instance/1"))));
        }
        if (message.member() == QLatin1String("Release"))
            ++released;
        return connection.send(message.createReply());
    }
    std::atomic<int> made{0}, released{0};

private:
    QString xml_;
};

} // namespace

// Creating the host's object checks that it offers the data-server interface with its bulk
// member: an object that does not is released again and the creation fails with E_NOINTERFACE.
TEST_F(HostFeedBusTest, AnObjectWithoutTheInterfaceIsRefused)
{
    StopHost();
    const struct {
        const char* name;
        const char* xml;
        platform::HRESULT code;
    } cases[] = {
        {"another interface", "<interface name=\"Corvalent.IOther\"><method name=\"SnapshotUpdateBulk\"/></interface>",
         platform::E_NOINTERFACE},
        {"no bulk member", "<interface name=\"Corvalent.ICVDataServerCallback\"><method name=\"SnapshotUpdate\"/></interface>",
         platform::E_NOINTERFACE},
        {"nothing said", "", platform::E_NOINTERFACE},
        {"the interface", "<interface name=\"Corvalent.ICVDataServerCallback\"><method name=\"SnapshotUpdateBulk\"/></interface>",
         platform::S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        static int serial = 0;
        const QString name = QStringLiteral("describedhost%1").arg(++serial);
        QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        DescribedHost host{QString::fromLatin1(c.xml)};
        ASSERT_TRUE(other.registerVirtualObject(QStringLiteral("/"), &host, QDBusConnection::SubPath));
        ASSERT_TRUE(other.registerService(QLatin1String(HostCallbackProgId)));
        // Made on a thread of its own, as a delivery thread does: this one serves the host.
        auto made = std::async(std::launch::async, [] {
            try {
                ICVDataServerCallbackPtr object = CoCVDataServerCallback::Create();
                return object ? platform::S_OK : platform::E_FAIL;
            } catch (const platform::OleError& e) {
                return e.Code();
            }
        });
        ASSERT_TRUE(WaitFor([&] { return made.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_EQ(made.get(), c.code);
        EXPECT_EQ(host.made, 1);
        EXPECT_TRUE(WaitFor([&] { return host.released == 1; })) << "the object made is released";
        other.unregisterService(QLatin1String(HostCallbackProgId));
        other.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(name);
    }
}

// With no host serving the name, each thread's first record fails; the records come back.
TEST_F(HostFeedBusTest, NoHostMeansNoDeliveryAndNoLeak)
{
    StopHost();
    StartStreams();
    QueueSnapshotJob(Record("S", 1, 1));
    QueueDepthJob(Record("D", 1, 1));
    EXPECT_TRUE(WaitFor([] { return Inactive(SnapshotServerThread()) && Inactive(DepthServerThread()); }));
    for (int i = 0; i < 100; ++i)
        QueueSnapshotJob(Record("S", 1, 1));
    EXPECT_EQ(SnapshotInbox->Count(), 0u);
}

// The host restarts its stream in a tight loop while its factory does not answer (each creation
// waits 10 s): the starts wait for the threads still waiting in the factory instead of making
// three more threads, each with its bus connection and the object the host makes for it, every
// time. Once the factory answers again, the start made then gets a working stream as soon as the
// old threads are done.
TEST_F(HostFeedBusTest, RestartsWhileTheFactoryHangsHoldFewConnections)
{
    host->DelayBy(QStringLiteral("CreateInstance"), -1);
    StartStreams();
    ASSERT_TRUE(WaitFor([&] { return host->LiveObjects() == 3; }));
    const int threadsBefore = ThreadsOfThisProcess();
    int mostThreads = 0, mostObjects = 0;
    for (int i = 0; i < 100; ++i) {
        StopSnapshotServer();
        StopHistoryServer();
        StopDepthServer();
        StartStreams();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);   // the host takes its calls
        mostThreads = std::max(mostThreads, ThreadsOfThisProcess());
        mostObjects = std::max(mostObjects, host->LiveObjects());
    }
    EXPECT_LE(mostThreads, threadsBefore + 3);
    EXPECT_LE(mostObjects, 6) << "one ending and one in use for each kind at most";

    host->DelayBy(QStringLiteral("CreateInstance"), 0);
    StopSnapshotServer();
    StopHistoryServer();
    StopDepthServer();
    StartStreams();
    QueueSnapshotJob(Record("AFTER", 2, 1));
    QueueDepthJob(Record("AFTER", 2, 1));
    EXPECT_TRUE(WaitFor([&] {
        return host->Feed().Symbols("Snapshot").value("AFTER").records == 1 &&
               host->Feed().Symbols("Depth").value("AFTER").records == 1;
    }, 30000)) << "no stream after the factory answered again";
    EXPECT_TRUE(WaitFor([&] { return host->LiveObjects() == 3; })) << host->LiveObjects() << " host objects";
}
