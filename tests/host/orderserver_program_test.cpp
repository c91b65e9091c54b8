// The real program as an automation server on a private session bus: registration switches,
// activation, object lifetime and the end of a bus-started program, reply shapes, bad input.
#include <gtest/gtest.h>

#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <csignal>

#include "app/TypeLibrary.h"
#include "common/AutomationTestBus.h"
#include "platform/DBusVariant.h"

using namespace platform;

namespace {

// The bus name the program claims. StartProgram treats the program as up once this name is owned,
// and a program started by the bus must give it back after its last release.
const QString kName = QStringLiteral("CVOrderServerZAD.RoravIdirar");
// Invoke sends to this interface unless told otherwise; Release goes through a different
// interface.
const QString kIface = QStringLiteral("CVOrderServerZAD.IOrderServer");

// Each test gets a fresh private session bus and at most one program process, held in program_.
// TearDown stops that process before the bus goes away.
class OrderServerProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Called first in every test, before any call that carries variant arguments.
        RegisterDBusVariantType();
        bus_ = std::make_unique<AutomationTestBus>();
        // A fatal assertion here skips the test body when no private daemon could be started.
        ASSERT_TRUE(bus_->Ok()) << "cannot start a private dbus-daemon";
    }
    void TearDown() override
    {
        // Tests such as the ones using ExitCode may already have seen the program end, so only a
        // live process is stopped.
        if (program_ && program_->state() != QProcess::NotRunning) {
            program_->terminate();
            // Gives the program 10 s to end on terminate before it is killed. The second wait lets
            // a killed process be reaped before program_ is reset.
            if (!program_->waitForFinished(10000))
                program_->kill();
            program_->waitForFinished(5000);
        }
        // The process is dropped before the bus, so the program never outlives its private daemon.
        program_.reset();
        bus_.reset();
    }

    // An empty programFile leaves the choice of executable to the bus helper. The program counts
    // as started once it owns kName.
    void StartProgram(const QStringList& args, const QString& programFile = {})
    {
        program_ = bus_->StartProgram(args, {}, programFile);
        ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
            // A program that dies early also ends the wait, so a crash does not cost the full
            // wait.
            return bus_->NameOwned(kName) || program_->state() == QProcess::NotRunning;
        })) << "the program did not claim its bus name";
        // When the program ended instead of claiming its name, its output is printed with the
        // failure.
        ASSERT_EQ(program_->state(), QProcess::Running) << program_->readAll().toStdString();
    }

    // Asks the factory object for a new instance and returns its object path. On an error reply
    // the argument list is empty, so the result is an empty path; EXPECT lets the test carry on
    // with it.
    QString Create(QDBusConnection client)
    {
        QDBusMessage m = QDBusMessage::createMethodCall(kName, "/Factory", "CVOrderServerZAD.IClassFactory", "CreateInstance");
        QDBusMessage r = bus_->Call(client, m);
        EXPECT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
        return r.arguments().value(0).value<QDBusObjectPath>().path();
    }
    QDBusMessage Invoke(QDBusConnection client, const QString& path, const QString& member, const QList<QVariant>& args = {},
                        const QString& iface = kIface)
    {
        QDBusMessage m = QDBusMessage::createMethodCall(kName, path, iface, member);
        m.setArguments(args);
        return bus_->Call(client, m);
    }
    // True only for a plain reply to Release on the IUnknown interface. Any error reply gives
    // false.
    bool Release(QDBusConnection client, const QString& path)
    {
        return Invoke(client, path, "Release", {}, "CVOrderServerZAD.IUnknown").type() == QDBusMessage::ReplyMessage;
    }
    // Waits for the program to end and returns its exit code (-1 if it kept running).
    int ExitCode(int timeoutMs = 30000)
    {
        // Returns -1 when the program is still running once timeoutMs has passed.
        if (!AutomationTestBus::WaitFor([&] { return program_->state() == QProcess::NotRunning; }, timeoutMs))
            return -1;
        // A crash also gives -1, so 0 means an ordinary exit with code 0.
        return program_->exitStatus() == QProcess::NormalExit ? program_->exitCode() : -1;
    }
    // Returns true when the program did not end within ms; while it keeps running, the call always
    // waits the full ms.
    bool StaysRunning(int ms = 1500)
    {
        return !AutomationTestBus::WaitFor([&] { return program_->state() == QProcess::NotRunning; }, ms);
    }

    std::unique_ptr<AutomationTestBus> bus_;
    std::unique_ptr<QProcess> program_;
};

// Registration switches: one writes a service file that starts the program with -Embedding, and
// another removes it. Neither switch creates a window, and the program ends after each.
TEST_F(OrderServerProgramTest, RegistrationSwitchesWriteRemoveAndEnd)
{
    const std::string service = typelib::ServiceFilePath(bus_->DataHome().toStdString());
    QByteArray out;
    // RunToEnd returns the exit code and fills out with the program's output.
    EXPECT_EQ(bus_->RunToEnd("CVOrderServerZAD", {"-RegServer"}, &out), 0);
    EXPECT_TRUE(QFile::exists(QString::fromStdString(service)));
    EXPECT_EQ(out.indexOf("form-created"), -1) << "a window was created";
    QFile f(QString::fromStdString(service));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The service file must start this program with the -Embedding switch.
    EXPECT_NE(f.readAll().indexOf("/CVOrderServerZAD\" -Embedding"), -1);

    // This uses a slash and upper case where the switch above uses a dash and mixed case; both
    // must work.
    EXPECT_EQ(bus_->RunToEnd("CVOrderServerZAD", {"/UNREGSERVER"}, &out), 0);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(service)));
    EXPECT_EQ(out.indexOf("form-created"), -1);
}

// A program started by hand keeps running after all its objects are released.
TEST_F(OrderServerProgramTest, ProgramStartedByHandKeepsRunningWithoutObjects)
{
    StartProgram({});
    QDBusConnection client = bus_->Client();
    // Two instances from one client must get distinct object paths.
    const QString a = Create(client), b = Create(client);
    ASSERT_NE(a, b);
    EXPECT_TRUE(Release(client, a));
    EXPECT_TRUE(Release(client, b));
    EXPECT_TRUE(StaysRunning());
    // A plain start registers the program too.
    EXPECT_TRUE(QFile::exists(QString::fromStdString(typelib::ServiceFilePath(bus_->DataHome().toStdString()))));
}

// Started with -Embedding, the program ends with code 0 at its last release. It saves no settings
// and writes no settings file beside itself.
TEST_F(OrderServerProgramTest, BusStartedProgramEndsAtItsLastReleaseWithoutSaving)
{
    // A copy of its own, so that a settings file written beside it would be seen.
    const QString program = bus_->CopyProgram();
    const QString settingsFile = QFileInfo(program).absolutePath() + "/CVORDERSERVERZAD.INI";
    StartProgram({"-Embedding"}, program);
    QDBusConnection client = bus_->Client();
    const QString a = Create(client), b = Create(client);
    EXPECT_TRUE(Release(client, a));
    // Object b is still live, so releasing a alone must not end the program.
    EXPECT_TRUE(StaysRunning());
    EXPECT_TRUE(Release(client, b));
    EXPECT_EQ(ExitCode(), 0);
    const QByteArray out = program_->readAll();
    EXPECT_NE(out.indexOf("ended-by-last-release"), -1) << out.toStdString();
    EXPECT_EQ(out.indexOf("SaveSettings"), -1) << out.toStdString();
    EXPECT_FALSE(QFile::exists(settingsFile));
}

TEST_F(OrderServerProgramTest, AClientThatLeavesWithoutReleaseCountsAsReleased)
{
    StartProgram({"/Automation"});
    {
        QDBusConnection leaver = bus_->Client("leaver");
        Create(leaver);
        Create(leaver);
    }
    EXPECT_TRUE(StaysRunning(500));
    // Closing the connection makes the client leave the bus. The program must count its two
    // objects as released and end.
    bus_->DropClient("leaver");
    EXPECT_EQ(ExitCode(), 0);
}

TEST_F(OrderServerProgramTest, ActivationStartsTheProgramOnTheFirstCall)
{
    // Registering writes the service file the bus needs to start the program on demand.
    ASSERT_EQ(bus_->RunToEnd("CVOrderServerZAD", {"/regserver"}), 0);
    ASSERT_FALSE(bus_->NameOwned(kName));
    QDBusConnection client = bus_->Client();
    const QString path = Create(client);  // the bus starts the program with -Embedding
    ASSERT_FALSE(path.isEmpty());
    EXPECT_TRUE(bus_->NameOwned(kName));
    // Order 7 was never placed; the call still gets a reply.
    QDBusMessage r = Invoke(client, path, "GetOrderStatus", {7});
    EXPECT_EQ(r.type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(Release(client, path));
    // Started by the bus: it ends with its last object and gives its name back.
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return !bus_->NameOwned(kName); }));
}

// Each member must answer with its documented reply shape, checked both through the client's
// printed output and on the wire.
TEST_F(OrderServerProgramTest, EveryMemberAnswersWithItsShape)
{
    StartProgram({});
    // All 21 members in one client run; a controller with nothing yet answers false / Empty / 4.
    QByteArray out;
    // Members and their arguments in one client run, each call separated by "--".
    const QStringList calls = {
        "Connected", "--", "NewOrder", "ESZ6", "empty", "1", "CME", "1", "0", "0", "1", "5000.25", "70", "empty", "--",
        "CancelOrder", "70", "--", "GetOrderStatus", "7", "--", "GetPositionSize", "ES", "empty", "1", "empty", "--",
        "GetPositionInfo", "ES", "empty", "1", "empty", "--", "GetAllPositionSpec", "--", "GetAccountInfo", "--",
        "AddSymbol", "ES", "--", "DeleteSymbol", "ES", "--", "StopStreaming", "--", "StartStreaming", "--",
        "Symbol2LCSymbolEx", "ESZ5", "--", "AddDepthSymbol", "ES", "--", "DeleteDepthSymbol", "ES", "--",
        "StartOrderProcessing", "--", "StopOrderProcessing", "--", "RequestHistory", "i:42", "1", "45000", "3", "--",
        "CancelRequest", "3", "--", "HeartBeat", "1", "--", "GetOrderDetails", "7", "8"};
    ASSERT_EQ(bus_->RunToEnd("orderserver-client", calls, &out), 0) << out.toStdString();
    const std::string text = out.toStdString();
    const char* expected[] = {
        "Connected: ok\n  Value = false\n",
        "NewOrder: ok\n",
        "GetOrderStatus: ok\n  Status = 4\n  FillSize = 0\n  FillPrice = 0\n  Value = false\n",
        "GetPositionSize: ok\n  PosSize = 0\n  Value = false\n",
        "GetPositionInfo: ok\n  PosSize = 0\n  PosCost = 0\n  Value = false\n",
        "GetAllPositionSpec: ok\n  AccountList = Empty\n  SymbolList = Empty\n  SymExpList = Empty\n"
        "  SymTypeList = Empty\n  SymExchList = Empty\n  PosSizeList = Empty\n  PosCostList = Empty\n  Value = false\n",
        "GetAccountInfo: ok\n  AccountInfo = Empty\n  Value = false\n",
        // Mapped through the simulator's symbol table and the futureroot.ini beside the program.
        "Symbol2LCSymbolEx: ok\n  APriceFactor = 50\n  Value = String \"ES25Z\"\n",
        "RequestHistory: ok\n",
        "HeartBeat: ok\n",
    };
    // Each expected block must appear word for word in the client's output.
    for (const char* e : expected)
        EXPECT_NE(text.find(e), std::string::npos) << "missing:\n" << e << "in:\n" << text;
    // Not found, before the controller is ready as after: Status 4, empty texts and zeros.
    const std::string details =
        "GetOrderDetails: ok\n  Account = String \"\"\n  Sym = String \"\"\n  SymExp = String \"\"\n"
        "  SymExch = String \"\"\n  SymType = 0\n  OrderType = 0\n  OrderMod = 0\n  TimeFrame = 0\n  OrderSize = 0\n"
        "  OrderPrice = 0\n  Status = 4\n  FillSize = 0\n  FillPrice = 0\n  Value = false\n";
    // GetOrderDetails for an unknown order: Status 4 with empty strings and zeros.
    EXPECT_NE(text.find(details), std::string::npos) << text;
    // No call in the run may print an error.
    EXPECT_EQ(text.find("error"), std::string::npos) << text;

    // On the wire the outs are reply values, the Boolean result last.
    QDBusConnection client = bus_->Client();
    const QString path = Create(client);
    QDBusMessage r = Invoke(client, path, "GetOrderStatus", {7});
    // The reply is status, fill size and fill price, followed by the Boolean result.
    EXPECT_EQ(r.signature(), "iidb");
    // Here the result is a variant structure rather than a Boolean; it follows the price factor.
    EXPECT_EQ(Invoke(client, path, "Symbol2LCSymbolEx", {VariantToDBus(Variant("ES"))}).signature(), "d(qv)");
}

TEST_F(OrderServerProgramTest, TheClientWithNoServerSaysHowToGetOne)
{
    // Nothing registered on this bus and nothing running: the bus cannot start the program.
    QByteArray out;
    EXPECT_EQ(bus_->RunToEnd("orderserver-client", {"GetOrderStatus", "7"}, &out), 1) << out.toStdString();
    EXPECT_TRUE(out.contains("ServiceUnknown")) << out.toStdString();
    EXPECT_TRUE(out.contains("start it here")) << out.toStdString();
    EXPECT_TRUE(out.contains("-regserver")) << out.toStdString();
}

// Malformed calls must get a named error with a telling message, and the program must keep serving
// afterwards.
TEST_F(OrderServerProgramTest, BadInputGetsAClearErrorAndServingGoesOn)
{
    StartProgram({});
    QDBusConnection client = bus_->Client();
    const QString path = Create(client);

    // 1 << 20 = 1,048,576 doubles, about 8 MiB of payload. The matching case expects the call to
    // succeed.
    SafeArray big = SafeArray::Vector(VarType::Double, 1 << 20);
    QDBusArgument wrongShape;
    wrongShape.beginStructure();
    wrongShape << QList<int>{1, 2, 3};
    wrongShape.endStructure();
    // A (qv) pair whose variant holds a structure around an int list. The AddSymbol case expects
    // this to be refused with E_INVALIDARG naming Symbol.
    QDBusArgument raw;
    raw.beginStructure();
    raw << quint16(0x2005) << QDBusVariant(QVariant::fromValue(wrongShape));
    raw.endStructure();
    const QVariant nullSymbol = VariantToDBus(Variant::Null());
    const QVariant es = VariantToDBus(Variant("ES"));

    // An empty error means the call must succeed. Otherwise the reply must carry that error name
    // and a message containing text.
    struct Case {
        const char* name;
        const char* member;
        QList<QVariant> args;
        QString error;  // empty: the call succeeds
        const char* text;
    } cases[] = {
        {"integer sent as text", "GetOrderStatus", {QString("7")}, "org.freedesktop.DBus.Error.InvalidArgs", "takes (i)"},
        {"variant sent bare", "AddSymbol", {QString("ES")}, "org.freedesktop.DBus.Error.InvalidArgs", "takes ((qv))"},
        {"missing argument", "CancelOrder", {}, "org.freedesktop.DBus.Error.InvalidArgs", "got ()"},
        {"null symbol for history", "RequestHistory", {nullSymbol, 1, 45000.0, 1}, ErrorNameForCode(DISP_E_TYPEMISMATCH), "(Null)"},
        {"array payload of the wrong shape", "AddSymbol", {QVariant::fromValue(raw)}, ErrorNameForCode(E_INVALIDARG), "Symbol"},
        {"NaN price", "NewOrder", {es, es, 1, es, 1, 0, 0, 1, std::nan(""), 9, es}, ErrorNameForCode(E_INVALIDARG), "OrderPrice"},
        {"infinite date", "RequestHistory", {es, 1, -HUGE_VAL, 1}, ErrorNameForCode(E_INVALIDARG), "ADate"},
        {"a million doubles as a symbol", "AddSymbol", {VariantToDBus(Variant(big))}, QString(), ""},
        {"unknown member", "Nothing", {}, "org.freedesktop.DBus.Error.UnknownMethod", "Nothing"},
    };
    for (const auto& c : cases) {
        QDBusMessage r = Invoke(client, path, c.member, c.args);
        if (c.error.isEmpty()) {
            EXPECT_EQ(r.type(), QDBusMessage::ReplyMessage) << c.name << ": " << r.errorMessage().toStdString();
            continue;
        }
        // A non-error reply to a bad call stops the whole test.
        ASSERT_EQ(r.type(), QDBusMessage::ErrorMessage) << c.name;
        EXPECT_EQ(r.errorName(), c.error) << c.name;
        EXPECT_NE(r.errorMessage().indexOf(c.text), -1) << c.name << ": " << r.errorMessage().toStdString();
    }
    // Still serving.
    EXPECT_EQ(Invoke(client, path, "GetOrderStatus", {7}).type(), QDBusMessage::ReplyMessage);
    // The process must still be running after every bad call above.
    EXPECT_EQ(program_->state(), QProcess::Running);
}

} // namespace
