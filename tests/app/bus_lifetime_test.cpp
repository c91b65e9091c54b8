// No copy of the program outlives the session bus it serves: a copy the bus started for a call
// that makes no object ends by itself, and any copy ends when its bus goes away, keeping what its
// kind of normal end keeps. Without a window the log's lines reach standard error.
#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "common/AutomationTestBus.h"
#include "common/TestWaits.h"
#include "platform/DBusVariant.h"

namespace {

const QString kName = QStringLiteral("CVOrderServerZAD.RoravIdirar");
// Short, so the tests stay quick; the program's own figure is longer (docs/wire.md).
const QString kFirstObjectWaitMs = QStringLiteral("1500");

class BusLifetimeTest : public ::testing::Test {
protected:
    void SetUp() override { StartBus(); }
    // `hold`: ORDERSERVER_TEST_HOLD for the copies the bus starts.
    void StartBus(const QByteArray& hold = {})
    {
        platform::RegisterDBusVariantType();
        bus_.reset();
        // The daemon's environment is what the copies it starts get.
        qputenv("ORDERSERVER_FIRST_OBJECT_WAIT_MS", kFirstObjectWaitMs.toUtf8());
        if (!hold.isEmpty())
            qputenv("ORDERSERVER_TEST_HOLD", hold);
        bus_ = std::make_unique<AutomationTestBus>();
        qunsetenv("ORDERSERVER_FIRST_OBJECT_WAIT_MS");
        qunsetenv("ORDERSERVER_TEST_HOLD");
        ASSERT_TRUE(bus_->Ok()) << "cannot start a private dbus-daemon";
    }
    void TearDown() override
    {
        if (program_ && program_->state() != QProcess::NotRunning) {
            program_->kill();
            program_->waitForFinished(5000);
        }
        program_.reset();
        bus_.reset();
    }

    QDBusMessage Call(const QString& path, const QString& iface, const QString& member)
    {
        return bus_->Call(bus_->Client(), QDBusMessage::createMethodCall(kName, path, iface, member));
    }
    void Register() { ASSERT_EQ(bus_->RunToEnd("CVOrderServerZAD", {"/regserver"}), 0); }
    bool NameGoes() { return AutomationTestBus::WaitFor([&] { return !bus_->NameOwned(kName); }); }
    // Waits for the program this test started to end (false if it runs on).
    bool Ends(int timeoutMs = 30000)
    {
        return AutomationTestBus::WaitFor([&] { return program_->state() == QProcess::NotRunning; }, timeoutMs);
    }

    std::unique_ptr<AutomationTestBus> bus_;
    std::unique_ptr<QProcess> program_;
};

// A call that only looks (an introspection) or one for an object of a copy that has ended (a
// second Release) starts a copy that no release could ever end.
TEST_F(BusLifetimeTest, ABusStartedCopyThatGetsNoObjectEndsByItself)
{
    Register();
    struct Case {
        const char* what;
        const char* path;
        const char* iface;
        const char* member;
        QDBusMessage::MessageType answer;
    };
    const Case cases[] = {
        {"introspection", "/Factory", "org.freedesktop.DBus.Introspectable", "Introspect", QDBusMessage::ReplyMessage},
        {"release of a gone object", "/RoravIdirar/1", "CVOrderServerZAD.IUnknown", "Release", QDBusMessage::ErrorMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(bus_->NameOwned(kName));
        EXPECT_EQ(Call(c.path, c.iface, c.member).type(), c.answer);  // the bus starts a copy for it
        EXPECT_TRUE(NameGoes()) << "the copy runs on with no object";
    }
}

TEST_F(BusLifetimeTest, ABusStartedCopyThatHoldsAnObjectOutlivesTheFirstObjectWait)
{
    Register();
    QDBusMessage created = Call("/Factory", "CVOrderServerZAD.IClassFactory", "CreateInstance");
    ASSERT_EQ(created.type(), QDBusMessage::ReplyMessage) << created.errorMessage().toStdString();
    const QString path = created.arguments().value(0).value<QDBusObjectPath>().path();
    // Well past the wait for a first object.
    AutomationTestBus::WaitFor([] { return false; }, 3 * kFirstObjectWaitMs.toInt());
    QDBusMessage status = QDBusMessage::createMethodCall(kName, path, "CVOrderServerZAD.IOrderServer", "GetOrderStatus");
    status << 7;
    EXPECT_EQ(bus_->Call(bus_->Client(), status).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(Call(path, "CVOrderServerZAD.IUnknown", "Release").type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(NameGoes());
}

// A host may ask for its object just as a bus-started copy gives up waiting for one. Its call
// reaches either that copy, which then serves it, or, once the copy's name has gone, a new copy
// the bus starts, which must not find the ending copy's lock and leave the call to nobody. The
// ending copy is held on either side of giving up its name while the host asks.
TEST_F(BusLifetimeTest, AHostAskingAsTheFirstObjectWaitEndsGetsAnObject)
{
    struct Case {
        const char* what;
        const char* step;    // where the ending copy is held
        bool nameWhileHeld;  // whether it still owns the name there, and so serves the call
    };
    const Case cases[] = {
        {"asked after the name went, while the copy ends", "name-given-up", false},
        {"asked before the name goes", "end-decided", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString hold = dir.path() + "/hold";
        QFile holdFile(hold);
        ASSERT_TRUE(holdFile.open(QIODevice::WriteOnly));
        holdFile.close();
        StartBus(QByteArray(c.step) + ":" + hold.toUtf8());
        Register();

        // A look starts a copy that gets no object; it ends, and is held on its way.
        ASSERT_EQ(Call("/Factory", "org.freedesktop.DBus.Introspectable", "Introspect").type(),
                  QDBusMessage::ReplyMessage);
        QDBusConnection client = bus_->Client();
        const uint ending = client.interface()->servicePid(kName).value();
        ASSERT_TRUE(AutomationTestBus::WaitFor([&] { return QFile::exists(hold + ".held"); }))
            << "the copy did not reach " << c.step;
        ASSERT_EQ(bus_->NameOwned(kName), c.nameWhileHeld);

        QDBusPendingCall created = client.asyncCall(
            QDBusMessage::createMethodCall(kName, "/Factory", "CVOrderServerZAD.IClassFactory", "CreateInstance"),
            ScaledMs(30000));
        // The bus handles a client's messages in order: once it answers this, it has passed the
        // CreateInstance on to the held copy, or started a copy for it.
        ASSERT_TRUE(client.interface()->call(QStringLiteral("GetId")).type() == QDBusMessage::ReplyMessage);
        // Held before its name went, the copy must go on to see the call; held after, it stays
        // held until the call is answered, the lock it would have kept then still its own.
        if (c.nameWhileHeld)
            QFile::remove(hold);
        AutomationTestBus::WaitFor([&] { return created.isFinished(); }, 35000);
        QFile::remove(hold);
        const QDBusMessage reply = created.reply();
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();

        EXPECT_EQ(client.interface()->servicePid(kName).value() == ending, c.nameWhileHeld);
        // The object is there for the host's calls through the name.
        const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
        QDBusMessage status = QDBusMessage::createMethodCall(kName, path, "CVOrderServerZAD.IOrderServer", "GetOrderStatus");
        status << 7;
        EXPECT_EQ(bus_->Call(client, status).type(), QDBusMessage::ReplyMessage);
        EXPECT_EQ(Call(path, "CVOrderServerZAD.IUnknown", "Release").type(), QDBusMessage::ReplyMessage);
        EXPECT_TRUE(NameGoes());
    }
}

// Started by hand, the normal end is the user's confirmed close, which saves the settings; started
// by the bus, it is the last release, which saves nothing. A lost bus ends either the same way,
// without a question. The hand-started copy here also finds an unreadable settings file: the line
// about it at the start and the one about keeping it aside at the end both reach standard error.
TEST_F(BusLifetimeTest, ACopyWhoseBusGoesAwayEndsKeepingWhatItsNormalEndKeeps)
{
    struct Case {
        const char* what;
        QStringList args;
        bool saves;
    };
    const Case cases[] = {
        {"started by hand", {}, true},
        {"started by the bus, holding an object", {"-Embedding"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!bus_)
            SetUp();
        const QString program = bus_->CopyProgram();
        const QString folder = QFileInfo(program).absolutePath();
        const QString settings = folder + "/CVORDERSERVERZAD.INI";
        QFile::remove(settings);
        for (const QString& kept : QDir(folder).entryList({"*.unreadable*"}))
            QFile::remove(folder + "/" + kept);
        if (c.saves) {
            QFile garbage(settings);
            ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
            garbage.write("not a settings file\n");
        }
        program_ = bus_->StartProgram(c.args, {}, program);
        ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
            return bus_->NameOwned(kName) || program_->state() == QProcess::NotRunning;
        }));
        ASSERT_EQ(program_->state(), QProcess::Running) << program_->readAll().toStdString();
        if (!c.saves) {
            QDBusMessage created = Call("/Factory", "CVOrderServerZAD.IClassFactory", "CreateInstance");
            ASSERT_EQ(created.type(), QDBusMessage::ReplyMessage);
        }

        bus_->KillDaemon();
        ASSERT_TRUE(Ends()) << "the copy runs on without its bus";
        const QByteArray out = program_->readAll();
        EXPECT_EQ(program_->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program_->exitCode(), 0);
        EXPECT_TRUE(out.contains("ended-by-bus-lost")) << out.toStdString();
        EXPECT_FALSE(out.contains("trace: Question")) << out.toStdString();
        EXPECT_EQ(out.contains("trace: SaveSettings"), c.saves) << out.toStdString();
        if (c.saves) {
            EXPECT_TRUE(QFile::exists(settings));
            EXPECT_EQ(QDir(folder).entryList({"*.unreadable*"}).size(), 1);
            EXPECT_TRUE(out.contains("CVOrderServerZAD log: The settings file")) << out.toStdString();
            EXPECT_TRUE(out.contains("CVOrderServerZAD log: The unreadable settings file was kept as"))
                << out.toStdString();
        } else {
            EXPECT_FALSE(QFile::exists(settings));
        }
        program_.reset();
        bus_.reset();
    }
}

// The simulated host is started by hand or by the bus the same way, so it too must not linger
// after its session: it says when it serves and ends when its bus goes away.
TEST_F(BusLifetimeTest, TheSimulatedHostEndsWithItsBus)
{
    program_ = bus_->StartProgram({"--quiet"}, {}, AutomationTestBus::ProgramDir() + "/cvdataserver-sim");
    ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
        return bus_->NameOwned("Corvalent.CVDataServerCallback") || program_->state() == QProcess::NotRunning;
    }));
    ASSERT_EQ(program_->state(), QProcess::Running) << program_->readAll().toStdString();
    bus_->KillDaemon();
    ASSERT_TRUE(Ends()) << "the simulated host runs on without its bus";
    const QByteArray out = program_->readAll();
    EXPECT_EQ(program_->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program_->exitCode(), 0);
    EXPECT_TRUE(out.contains("cvdataserver-sim: serving Corvalent.CVDataServerCallback")) << out.toStdString();
    EXPECT_TRUE(out.contains("the session bus connection was lost")) << out.toStdString();
}

} // namespace
