// The automation server on a bus: factory, objects, release by call and by leaving, errors.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "platform/ComLifetime.h"
#include "platform/ComServer.h"
#include "platform/DBusVariant.h"
#include "common/TestWaits.h"

using namespace platform;

struct WireBoundForTest {
    qint32 lower = 0;
    qint32 count = 0;
};
Q_DECLARE_METATYPE(WireBoundForTest)

QDBusArgument& operator<<(QDBusArgument& a, const WireBoundForTest& b)
{
    a.beginStructure();
    a << b.lower << b.count;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, WireBoundForTest& b)
{
    a.beginStructure();
    a >> b.lower >> b.count;
    a.endStructure();
    return a;
}

namespace {

const ComInterface& TestInterface()
{
    static const ComInterface iface{
        "CVOrderServerZAD.ITest",
        "Test interface",
        "{00000000-0000-0000-0000-000000000001}",
        {
            {"Echo", 1, {{"X", "(qv)"}, {"N", "i"}, {"D", "d"}, {"Y", "(qv)", true}, {"Twice", "i", true}, {"Value", "b", true}}},
            {"Fail", 2, {}},
            {"Boom", 3, {}},
        }};
    return iface;
}

class TestObject : public ComObject {
public:
    explicit TestObject(int& alive) : alive_(alive) { ++alive_; }
    ~TestObject() override { --alive_; }
    void Call(const ComMethod& method, std::vector<Variant>& args) override
    {
        switch (method.dispId) {
        case 1:
            args[3] = args[0];
            args[4] = Variant(args[1].ToInteger() * 2);
            args[5] = Variant(true);
            break;
        case 2: throw OleError(DISP_E_OVERFLOW, "too big");
        default: throw std::runtime_error("boom");
        }
    }

private:
    int& alive_;
};

bool WaitFor(const std::function<bool()>& condition, int ms = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > ScaledMs(ms))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class ComServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        progId_ = QStringLiteral("CVOrderServerZAD.Test%1").arg(QCoreApplication::applicationPid());
        qDBusRegisterMetaType<WireBoundForTest>();
        qDBusRegisterMetaType<QList<WireBoundForTest>>();
        serverBus_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "com-server");
        ASSERT_TRUE(serverBus_.isConnected()) << "needs a session bus (run under dbus-run-session)";
        server_ = std::make_unique<ComServer>(progId_, TestInterface(),
                                              [this] {
                                                  ++created_;
                                                  return std::make_unique<TestObject>(alive_);
                                              },
                                              serverBus_, 0);
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
        ResetComObjectCount();
        Connect();
    }
    void TearDown() override
    {
        server_.reset();
        QDBusConnection::disconnectFromBus("com-client");
        QDBusConnection::disconnectFromBus("com-server");
        ResetComObjectCount();
    }
    // The connection closes once nothing refers to it any more.
    void Disconnect()
    {
        client_ = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus("com-client");
    }
    void Connect() { client_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "com-client"); }

    QDBusMessage Call(const QString& path, const QString& iface, const QString& member, const QList<QVariant>& args = {})
    {
        QDBusMessage m = QDBusMessage::createMethodCall(progId_, path, iface, member);
        m.setArguments(args);
        QDBusPendingCall call = client_.asyncCall(m, 10000);
        WaitFor([&] { return call.isFinished(); }, 15000);
        return call.reply();
    }
    QString Create()
    {
        QDBusMessage r = Call("/Factory", "CVOrderServerZAD.IClassFactory", "CreateInstance");
        EXPECT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
        return r.arguments().value(0).value<QDBusObjectPath>().path();
    }

    QString progId_;
    QDBusConnection serverBus_{QString()};
    QDBusConnection client_{QString()};
    std::unique_ptr<ComServer> server_;
    int alive_ = 0;
    std::atomic<int> created_{0};
};

TEST_F(ComServerTest, FactoryMakesObjectsThatAnswerAndRelease)
{
    const QString a = Create(), b = Create();
    EXPECT_NE(a, b);
    EXPECT_EQ(alive_, 2);
    EXPECT_EQ(ComObjectCount(), 2);

    QDBusMessage r = Call(a, "CVOrderServerZAD.ITest", "Echo", {VariantToDBus(Variant("ES")), 21, 1.5});
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
    EXPECT_EQ(r.signature(), "(qv)ib");
    EXPECT_EQ(VariantFromDBus(r.arguments()[0]), Variant("ES"));
    EXPECT_EQ(r.arguments()[1].toInt(), 42);
    EXPECT_EQ(r.arguments()[2].toBool(), true);

    // Without an interface name the member is found too, as late-bound callers send it.
    EXPECT_EQ(Call(a, QString(), "Echo", {VariantToDBus(Variant()), 1, 0.0}).type(), QDBusMessage::ReplyMessage);

    EXPECT_EQ(Call(a, QString(), "Release").type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(alive_, 1);
    EXPECT_EQ(ComObjectCount(), 1);
    QDBusMessage gone = Call(a, "CVOrderServerZAD.ITest", "Echo", {VariantToDBus(Variant()), 1, 0.0});
    EXPECT_EQ(gone.errorName(), "org.freedesktop.DBus.Error.UnknownObject");
    EXPECT_EQ(Call(b, "CVOrderServerZAD.IUnknown", "Release").type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(ComObjectCount(), 0);
}

TEST_F(ComServerTest, AClientThatLeavesReleasesWhatItHeld)
{
    Create();
    Create();
    ASSERT_EQ(alive_, 2);
    Disconnect();
    EXPECT_TRUE(WaitFor([&] { return alive_ == 0; }));
    EXPECT_EQ(ComObjectCount(), 0);
    EXPECT_EQ(server_->LiveObjects(), 0);
}

TEST_F(ComServerTest, ClientsThatLeaveRightAfterCreatingReleaseEverything)
{
    // Each client asks for an object and closes its connection without waiting for the answer, on
    // a thread of their own while this one serves: the server learns of a departure while, or even
    // before, it makes the object.
    std::atomic<bool> done{false};
    // Some leave at once, some a moment later, until enough objects were made however busy the
    // machine is. "A moment" grows while no object gets made: a busy server reads a request only
    // after the clients that a quiet one would still have seen have all left.
    std::thread clients([&] {
        int momentUs = 100, made = 0, sinceMade = 0;
        for (int i = 0; i < 4000 && created_.load() < 150; ++i) {
            const QString name = QStringLiteral("leaver-%1").arg(i);
            {
                QDBusConnection c = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
                c.asyncCall(QDBusMessage::createMethodCall(progId_, "/Factory", "CVOrderServerZAD.IClassFactory",
                                                           "CreateInstance"));
                // A call to the bus itself returns once the request above has been passed on.
                c.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
                std::this_thread::sleep_for(std::chrono::microseconds(momentUs * (i % 8)));
            }
            QDBusConnection::disconnectFromBus(name);
            if (created_.load() > made) {
                made = created_.load();
                sinceMade = 0;
            } else if (++sinceMade == 100 && momentUs < 50000) {
                momentUs *= 2;
                sinceMade = 0;
            }
        }
        done = true;
    });
    WaitFor([&] { return done.load(); }, 60000);
    clients.join();
    // Settled: no creation for a while.
    int seen = -1;
    while (seen != created_.load()) {
        seen = created_.load();
        QElapsedTimer t;
        t.start();
        WaitFor([&] { return t.elapsed() > 500; });
    }
    EXPECT_GT(created_.load(), 0);
    EXPECT_TRUE(WaitFor([&] { return alive_ == 0; }, 5000)) << alive_ << " of " << created_.load() << " objects left";
    EXPECT_EQ(server_->LiveObjects(), 0);
    EXPECT_EQ(ComObjectCount(), 0);
    // Still serving.
    const QString a = Create();
    EXPECT_EQ(Call(a, QString(), "Echo", {VariantToDBus(Variant(1)), 2, 0.5}).type(), QDBusMessage::ReplyMessage);
}

TEST_F(ComServerTest, ErrorsKeepTheServerServing)
{
    const QString a = Create();
    struct Case {
        const char* member;
        QList<QVariant> args;
        QString errorName;
        const char* text;
    } cases[] = {
        {"Fail", {}, ErrorNameForCode(DISP_E_OVERFLOW), "too big"},
        {"Boom", {}, ErrorNameForCode(E_UNEXPECTED), "boom"},
        {"Echo", {1, 1, 1.0}, "org.freedesktop.DBus.Error.InvalidArgs", "Echo takes ((qv)id), got (iid)"},
        {"Echo", {VariantToDBus(Variant()), 1}, "org.freedesktop.DBus.Error.InvalidArgs", "got ((qv)i)"},
        {"Echo", {VariantToDBus(Variant()), 1, std::nan("")}, ErrorNameForCode(E_INVALIDARG), "D is not a finite number"},
        {"Echo", {VariantToDBus(Variant()), 1, HUGE_VAL}, ErrorNameForCode(E_INVALIDARG), "not a finite number"},
        {"Nope", {}, "org.freedesktop.DBus.Error.UnknownMethod", "No method Nope"},
    };
    for (const auto& c : cases) {
        QDBusMessage r = Call(a, "CVOrderServerZAD.ITest", c.member, c.args);
        ASSERT_EQ(r.type(), QDBusMessage::ErrorMessage) << c.member;
        EXPECT_EQ(r.errorName(), c.errorName) << c.text;
        EXPECT_NE(r.errorMessage().indexOf(c.text), -1) << r.errorMessage().toStdString();
    }
    EXPECT_EQ(Call("/RoravIdirar/1", QString(), "Release").type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(Call("/Test" + QString::number(QCoreApplication::applicationPid()).prepend("") + "/999", QString(), "Echo").type(),
              QDBusMessage::ErrorMessage);
    // Still serving.
    EXPECT_EQ(Call(a, QString(), "Echo", {VariantToDBus(Variant(1)), 2, 0.5}).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(alive_, 1);
}

// A Variant array of two elements: a large text, then a malformed element (an Integer tag that
// carries a text).
QVariant ArrayWithABadElement(const QString& bigText)
{
    QDBusArgument payload;
    payload.beginStructure();
    payload << QList<WireBoundForTest>{{0, 2}};
    payload.beginArray(QMetaType::fromType<Variant>());
    payload.beginStructure();
    payload << quint16(8) << QDBusVariant(bigText);
    payload.endStructure();
    payload.beginStructure();
    payload << quint16(3) << QDBusVariant(QStringLiteral("not a number"));
    payload.endStructure();
    payload.endArray();
    payload.endStructure();
    QDBusArgument tagged;
    tagged.beginStructure();
    tagged << quint16(kVarArrayFlag | 12) << QDBusVariant(QVariant::fromValue(payload));
    tagged.endStructure();
    return QVariant::fromValue(tagged);
}

TEST_F(ComServerTest, RefusedCallsReleaseWhatTheyReadAndServingGoesOn)
{
    // Each refused call carries 1 MB; a reader that kept the message would have the bus connection
    // stop reading after about 60 of them.
    const QString a = Create();
    const QString big(1 << 20, QLatin1Char('x'));
    const QVariant bad = ArrayWithABadElement(big);
    for (int i = 0; i < 90; ++i) {
        QDBusMessage r = Call(a, "CVOrderServerZAD.ITest", "Echo", {bad, 1, 0.0});
        ASSERT_EQ(r.type(), QDBusMessage::ErrorMessage) << "call " << i;
        ASSERT_EQ(r.errorName().toStdString(), ErrorNameForCode(E_INVALIDARG).toStdString())
            << "call " << i << ": " << r.errorMessage().toStdString();
    }
    QDBusMessage ok = Call(a, QString(), "Echo", {VariantToDBus(Variant("still here")), 2, 0.5});
    ASSERT_EQ(ok.type(), QDBusMessage::ReplyMessage) << ok.errorMessage().toStdString();
    EXPECT_EQ(VariantFromDBus(ok.arguments()[0]), Variant("still here"));
    EXPECT_EQ(Call(a, QString(), "Release").type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(alive_, 0);
    EXPECT_EQ(server_->LiveObjects(), 0);
    EXPECT_EQ(ComObjectCount(), 0);
}

TEST_F(ComServerTest, ObjectsDescribeThemselves)
{
    const QString a = Create();
    QDBusMessage r = Call(a, "org.freedesktop.DBus.Introspectable", "Introspect");
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
    const QString xml = r.arguments().value(0).toString();
    EXPECT_NE(xml.indexOf("<interface name=\"CVOrderServerZAD.ITest\">"), -1) << xml.toStdString();
    EXPECT_NE(xml.indexOf("<arg name=\"Twice\" type=\"i\" direction=\"out\"/>"), -1);
    EXPECT_NE(xml.indexOf("CVOrderServerZAD.IUnknown"), -1);
    EXPECT_EQ(Call(a, "org.freedesktop.DBus.Peer", "Ping").type(), QDBusMessage::ReplyMessage);
}

TEST_F(ComServerTest, OrphansOutliveTheirClientForTheReleaseDelay)
{
    // A second server with a delay: a client that leaves keeps its objects for that long.
    server_.reset();
    QDBusConnection::disconnectFromBus("com-server");
    serverBus_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "com-server");
    server_ = std::make_unique<ComServer>(progId_, TestInterface(),
                                          [this] { return std::make_unique<TestObject>(alive_); }, serverBus_, 300);
    ASSERT_TRUE(server_->Start());
    Create();
    Disconnect();
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(WaitFor([&] { return alive_ == 0; }));
    EXPECT_GE(t.elapsed(), 250);
}

// A copy giving up its name holds the CreateInstance calls that reached it before the name went,
// then either takes the name back and serves them, or, when another process claimed the name
// meanwhile, answers them with an error instead of leaving the caller to its time-out.
TEST_F(ComServerTest, CallsReachingAWithdrawingServerAreServedOrRefusedNeverLeft)
{
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "the name taken meanwhile" : "the name free");
        QDBusMessage m = QDBusMessage::createMethodCall(progId_, "/Factory", "CVOrderServerZAD.IClassFactory",
                                                        "CreateInstance");
        QDBusPendingCall call = client_.asyncCall(m, 60000);
        // The bus handles a connection's messages in order: once it has answered this, it has
        // passed the CreateInstance on, ahead of the answer to the ReleaseName below.
        ASSERT_TRUE(client_.interface()->isServiceRegistered(progId_).value());

        QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "com-other");
        int decided = 0;
        bool asked = false;
        bool resumed = false;
        server_->Withdraw([&](bool wasAsked) {
            ++decided;
            asked = wasAsked;
            if (taken) {
                ASSERT_TRUE(other.registerService(progId_));
            }
            resumed = server_->Resume();
        });
        ASSERT_TRUE(WaitFor([&] { return decided == 1 && call.isFinished(); }));
        EXPECT_TRUE(asked);
        EXPECT_EQ(resumed, !taken);
        const QDBusMessage r = call.reply();
        if (taken) {
            EXPECT_EQ(r.type(), QDBusMessage::ErrorMessage);
            EXPECT_EQ(created_, 0);
            // Nothing was made for the refused call; the server may claim the name again.
            other.unregisterService(progId_);
            EXPECT_TRUE(server_->Resume());
        } else {
            EXPECT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
            EXPECT_EQ(created_, 1);
            EXPECT_EQ(Create().isEmpty(), false) << "serves on after taking the name back";
            created_ = 0;
        }
        other = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus("com-other");
    }
}

} // namespace
