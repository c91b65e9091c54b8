/*
 * Checks how the program reads its start switches and how it writes and removes its bus
 * registration. ParseStartSwitches is driven through a table of argument lists. RegisterServer and
 * UnregisterServer are given a temporary data home and their files are read back as text and as
 * introspection XML. ApplyStartSwitches combines both and takes its data home from XDG_DATA_HOME,
 * so its test sets that variable first and unsets it at the end. That test also resets the
 * started-by-bus flag, which would otherwise carry over into later tests.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <vector>

#include "app/TypeLibrary.h"
#include "platform/ComLifetime.h"

using namespace typelib;

namespace {

// The program's name goes in front because the parser skips the first argument; {"/regserver"} is
// passed as a count of 2.
StartMode Parse(std::vector<const char*> args)
{
    args.insert(args.begin(), "CVOrderServerZAD");
    return ParseStartSwitches(static_cast<int>(args.size()), args.data());
}

TEST(StartSwitchTest, Table)
{
    // One expected mode per argument list; a failure names the list's first argument, or "(none)".
    struct Case {
        std::vector<const char*> args;
        StartMode mode;
    } cases[] = {
        {{}, StartMode::Plain},
        {{"/regserver"}, StartMode::RegServer},
        {{"-RegServer"}, StartMode::RegServer},
        {{"/REGSERVER"}, StartMode::RegServer},
        {{"-unregserver"}, StartMode::UnregServer},
        {{"-Embedding"}, StartMode::Com},
        {{"/automation"}, StartMode::Com},
        // COM mode wins over registration, registration over unregistration.
        {{"/regserver", "-embedding"}, StartMode::Com},
        {{"/unregserver", "/regserver"}, StartMode::RegServer},
        // Only whole switches after / or - count.
        {{"regserver"}, StartMode::Plain},
        {{"--regserver"}, StartMode::Plain},
        {{"/regserverx"}, StartMode::Plain},
        {{"/"}, StartMode::Plain},
        {{"\\regserver"}, StartMode::Plain},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Parse(c.args), c.mode) << (c.args.empty() ? "(none)" : c.args.front());
    // The program's own name is never a switch.
    const char* self[] = {"/regserver"};
    // With a count of 1 the single argument is the program's name, so "/regserver" there leaves
    // the mode Plain.
    EXPECT_EQ(ParseStartSwitches(1, self), StartMode::Plain);
}

// Gives an empty string when the file cannot be opened, so a missing file fails the comparison
// instead of stopping the test.
QString ReadAll(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

TEST(RegistrationTest, WritesAndRemovesActivationAndInterfaces)
{
    QTemporaryDir dir;
    const std::string home = dir.path().toStdString();
    std::string error;
    // The path holds a space so that the expected Exec line shows it quoted.
    ASSERT_TRUE(RegisterServer(home, "/opt/order server/CVOrderServerZAD", &error)) << error;

    const QString service = ReadAll(ServiceFilePath(home));
    EXPECT_EQ(service, "[D-BUS Service]\nName=CVOrderServerZAD.RoravIdirar\n"
                       "Exec=\"/opt/order server/CVOrderServerZAD\" -Embedding\n");

    // The interface files are valid introspection documents with every member and DISPID.
    struct Expect {
        // The interface name, its total number of methods, and the sixth method's name and DispId.
        const char* iface;
        int methods;
        const char* sixthMember;
        int sixthDispId;
    } expects[] = {{"CVOrderServerZAD.IOrderServer", 21, "GetPositionInfo", 6},
                   {"CVOrderServerZAD.ICVZADEvent", 13, "OnDepthUpdate", 2}};
    for (const auto& e : expects) {
        QXmlStreamReader xml(ReadAll(InterfaceFilePath(home, e.iface)));
        int methods = 0;
        QString lastMethod;
        bool sawSixth = false;
        while (!xml.atEnd()) {
            xml.readNext();
            if (!xml.isStartElement())
                continue;
            if (xml.name() == QLatin1String("method")) {
                ++methods;
                lastMethod = xml.attributes().value("name").toString();
            }
            // An annotation seen while the method count is 6 follows the sixth method's start
            // element, so lastMethod names the method it belongs to.
            if (xml.name() == QLatin1String("annotation") && methods == 6 &&
                xml.attributes().value("name") == QLatin1String("CVOrderServerZAD.DispId")) {
                EXPECT_EQ(lastMethod, e.sixthMember);
                EXPECT_EQ(xml.attributes().value("value").toInt(), e.sixthDispId);
                sawSixth = true;
            }
        }
        EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
        EXPECT_EQ(methods, e.methods) << e.iface;
        EXPECT_TRUE(sawSixth) << e.iface;
    }

    // Beside them, what the program calls on a host: the factory, the news and data-server members
    // (the data-server ones answer an HRESULT) and Release, each on its own interface.
    {
        // Each method is recorded as "interface.method", using the name of the interface element
        // that encloses it; 14 are expected across all interfaces in the file.
        QXmlStreamReader xml(ReadAll(InterfaceFilePath(home, kHostInterfaceName)));
        QStringList members;
        QString iface;
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement() && xml.name() == QLatin1String("interface"))
                iface = xml.attributes().value("name").toString();
            if (xml.isStartElement() && xml.name() == QLatin1String("method"))
                members << iface + "." + xml.attributes().value("name").toString();
        }
        EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
        EXPECT_EQ(members.size(), 14);
        for (const char* m : {"Corvalent.IClassFactory.CreateInstance", "Corvalent.IUnknown.Release",
                              "Corvalent.ICVDataServerCallback.OnOrderStatusUpdate",
                              "Corvalent.ICVDataServerCallback.SnapshotUpdateBulk"})
            EXPECT_TRUE(members.contains(m)) << m;
    }

    // After unregistering, the service file and both kinds of interface file must be gone.
    ASSERT_TRUE(UnregisterServer(home, &error)) << error;
    EXPECT_FALSE(QFile::exists(QString::fromStdString(ServiceFilePath(home))));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(InterfaceFilePath(home, "CVOrderServerZAD.IOrderServer"))));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(InterfaceFilePath(home, kHostInterfaceName))));
    // Unregistering twice is not an error.
    EXPECT_TRUE(UnregisterServer(home, &error));
}

TEST(RegistrationTest, ApplyStartSwitchesFollowsTheMode)
{
    QTemporaryDir dir;
    // ApplyStartSwitches reads the data home from this variable, so registration lands in the
    // temporary directory that ServiceFilePath(home) points to.
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    const std::string home = dir.path().toStdString();
    const QString serviceFile = QString::fromStdString(ServiceFilePath(home));
    auto apply = [](std::vector<const char*> args, int& exitCode) {
        args.insert(args.begin(), "CVOrderServerZAD");
        return ApplyStartSwitches(static_cast<int>(args.size()), args.data(), "/x/CVOrderServerZAD", exitCode);
    };
    int code = -1;
    // Registering and unregistering return false, meaning the program should stop, and set the
    // exit code to 0 on success.
    EXPECT_FALSE(apply({"/RegServer"}, code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(QFile::exists(serviceFile));

    EXPECT_FALSE(apply({"-unregserver"}, code));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(QFile::exists(serviceFile));

    // A plain start registers too and goes on, not as a bus-started program.
    EXPECT_TRUE(apply({}, code));
    EXPECT_TRUE(QFile::exists(serviceFile));
    EXPECT_FALSE(platform::StartedByCom());
    EXPECT_TRUE(apply({"-Embedding"}, code));
    EXPECT_TRUE(platform::StartedByCom());
    // The started-by-bus flag outlives this call, so it is cleared here.
    platform::SetStartedByCom(false);

    // A registration that cannot be written fails REGSERVER only.
    QFile blocker(dir.path() + "/blocked");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The data home now points at a regular file, so nothing can be created beneath it and
    // registration fails.
    qputenv("XDG_DATA_HOME", (dir.path() + "/blocked").toUtf8());
    EXPECT_FALSE(apply({"/regserver"}, code));
    EXPECT_NE(code, 0);
    EXPECT_TRUE(apply({}, code));
    EXPECT_EQ(code, 0);
    // Unset so that tests run after this one do not inherit the blocked data home.
    qunsetenv("XDG_DATA_HOME");
}

} // namespace
