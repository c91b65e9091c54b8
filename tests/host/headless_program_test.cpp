// The real program on a bus whose environment names no display at all (DISPLAY, WAYLAND_DISPLAY
// and QT_QPA_PLATFORM unset), or one that cannot be opened: started by hand, by bus activation
// and for /regserver, it runs on the offscreen platform and answers its host.
#include <gtest/gtest.h>

#include <QDBusObjectPath>

#include "common/AutomationTestBus.h"
#include "platform/DBusVariant.h"
#include "platform/DisplayPlatform.h"

namespace {

const QString kName = QStringLiteral("CVOrderServerZAD.RoravIdirar");

TEST(DisplayPlatform, ChoiceFollowsWhatTheEnvironmentNames)
{
    using platform::DisplayEnvironment;
    const struct {
        const char* name;
        DisplayEnvironment env;
        std::string choice;
    } cases[] = {
        {"nothing named", {}, "offscreen"},
        {"the user's platform", {"xcb", "", "", "", false}, ""},
        {"a -platform argument", {"", "", "", "", true}, ""},
        {"an X display", {"", ":0", "", "", false}, "xcb;offscreen"},
        {"a Wayland session", {"", ":0", "wayland-0", "wayland", false}, "wayland;xcb;offscreen"},
        {"Wayland named outside a Wayland session", {"", ":0", "wayland-0", "x11", false}, "xcb;wayland;offscreen"},
        {"an X display that cannot be opened", {"", ":97", "", "", false, false}, "offscreen"},
        {"Wayland beside an X display that cannot be opened", {"", ":97", "wayland-0", "wayland", false, false},
         "wayland;offscreen"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::ChooseDisplayPlatform(c.env), c.choice) << c.name;
}

class HeadlessProgramTest : public ::testing::Test {
protected:
    void SetUp() override { platform::RegisterDBusVariantType(); }

    static QString Create(AutomationTestBus& bus)
    {
        QDBusMessage m = QDBusMessage::createMethodCall(kName, "/Factory", "CVOrderServerZAD.IClassFactory",
                                                        "CreateInstance");
        QDBusMessage r = bus.Call(bus.Client(), m, 60000);
        EXPECT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
        return r.arguments().value(0).value<QDBusObjectPath>().path();
    }
    // GetOrderStatus on a new object: an unknown order is answered (false, Status 4).
    static void ExpectAnswers(AutomationTestBus& bus)
    {
        const QString path = Create(bus);
        ASSERT_FALSE(path.isEmpty());
        QDBusMessage m = QDBusMessage::createMethodCall(kName, path, "CVOrderServerZAD.IOrderServer", "GetOrderStatus");
        m.setArguments({7});
        QDBusMessage r = bus.Call(bus.Client(), m);
        ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
        EXPECT_EQ(r.arguments().value(0).toInt(), 4);
        EXPECT_FALSE(r.arguments().value(3).toBool());
        QDBusMessage release = QDBusMessage::createMethodCall(kName, path, "CVOrderServerZAD.IUnknown", "Release");
        EXPECT_EQ(bus.Call(bus.Client(), release).type(), QDBusMessage::ReplyMessage);
    }
    static void StartedByHandAnswers(AutomationTestBus& bus)
    {
        std::unique_ptr<QProcess> program = bus.StartProgram({}, {}, bus.CopyProgram());
        ASSERT_TRUE(AutomationTestBus::WaitFor([&] {
            return bus.NameOwned(kName) || program->state() == QProcess::NotRunning;
        })) << "the program did not claim its bus name";
        ASSERT_EQ(program->state(), QProcess::Running) << program->readAll().toStdString();
        ExpectAnswers(bus);
        const qint64 pid = program->processId();
        program->terminate();
        EXPECT_TRUE(program->waitForFinished(20000));
        EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
        // With no window to see, the terminal is told, with how to stop it.
        const QByteArray out = program->readAll();
        EXPECT_TRUE(out.contains("started without a window")) << out.toStdString();
        EXPECT_TRUE(out.contains("kill " + QByteArray::number(pid))) << out.toStdString();
    }
};

TEST_F(HeadlessProgramTest, NoDisplayAtAll)
{
    AutomationTestBus bus(AutomationTestBus::DisplayMode::ProgramChooses);
    ASSERT_TRUE(bus.Ok());
    ASSERT_FALSE(bus.Environment().contains("DISPLAY"));
    ASSERT_FALSE(bus.Environment().contains("QT_QPA_PLATFORM"));
    QByteArray out;
    ASSERT_EQ(bus.RunToEnd("CVOrderServerZAD", {"/regserver"}, &out), 0) << out.toStdString();

    // Started by the bus on the first call: it serves, and ends with its last object.
    ExpectAnswers(bus);
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return !bus.NameOwned(kName); }));

    StartedByHandAnswers(bus);
}

TEST_F(HeadlessProgramTest, ADisplayThatCannotBeOpened)
{
    AutomationTestBus bus(AutomationTestBus::DisplayMode::ProgramChooses, QStringLiteral(":97"));
    ASSERT_TRUE(bus.Ok());
    QByteArray out;
    ASSERT_EQ(bus.RunToEnd("CVOrderServerZAD", {"/regserver"}, &out), 0) << out.toStdString();
    // One line of its own says what happened, instead of Qt's plugin errors.
    EXPECT_TRUE(out.contains("the display :97 cannot be opened")) << out.toStdString();
    EXPECT_FALSE(out.contains("xcb")) << out.toStdString();
    ExpectAnswers(bus);
    EXPECT_TRUE(AutomationTestBus::WaitFor([&] { return !bus.NameOwned(kName); }));
    StartedByHandAnswers(bus);
}

} // namespace
