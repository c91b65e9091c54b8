// The real program and its standard streams: started with them closed, it opens /dev/null in
// their place, so no descriptor it opens later (the event loop's wake-up) takes their number and
// gets written into; started with a standard error nobody reads, what it writes there (its own
// lines, the log's copy, the traces) holds up nothing.
#include <gtest/gtest.h>

#include <QDBusObjectPath>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "common/AutomationTestBus.h"
#include "platform/DBusVariant.h"

namespace {

const QString kName = QStringLiteral("CVOrderServerZAD.RoravIdirar");

class StandardStreamsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::RegisterDBusVariantType();
        ASSERT_TRUE(bus.Ok());
    }

    // Started by hand on the test bus; `inChild` runs in the new process just before the program.
    std::unique_ptr<QProcess> Start(const QStringList& args, std::function<void()> inChild)
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(bus.Environment());
        p->setChildProcessModifier(std::move(inChild));
        p->start(bus.CopyProgram(), args);
        EXPECT_TRUE(p->waitForStarted(10000));
        EXPECT_TRUE(AutomationTestBus::WaitFor([&] {
            return bus.NameOwned(kName) || p->state() == QProcess::NotRunning;
        })) << "the program did not claim its bus name";
        EXPECT_EQ(p->state(), QProcess::Running);
        return p;
    }

    // A host's first steps: an object, an answer from it (an unknown order: false, Status 4), and
    // the object let go.
    void ExpectAnswers()
    {
        QDBusMessage create = QDBusMessage::createMethodCall(kName, "/Factory", "CVOrderServerZAD.IClassFactory",
                                                             "CreateInstance");
        QDBusMessage r = bus.Call(bus.Client(), create, 20000);
        ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
        const QString path = r.arguments().value(0).value<QDBusObjectPath>().path();
        QDBusMessage m = QDBusMessage::createMethodCall(kName, path, "CVOrderServerZAD.IOrderServer", "GetOrderStatus");
        m.setArguments({7});
        r = bus.Call(bus.Client(), m);
        ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
        EXPECT_EQ(r.arguments().value(0).toInt(), 4);
        QDBusMessage release = QDBusMessage::createMethodCall(kName, path, "CVOrderServerZAD.IUnknown", "Release");
        EXPECT_EQ(bus.Call(bus.Client(), release).type(), QDBusMessage::ReplyMessage);
    }

    static std::string Target(qint64 pid, int fd)
    {
        const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        char buffer[512];
        const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
        return n < 0 ? std::string("(closed)") : std::string(buffer, static_cast<std::size_t>(n));
    }

    static void End(QProcess& p)
    {
        if (p.state() != QProcess::NotRunning)
            p.terminate();
        EXPECT_TRUE(p.waitForFinished(20000)) << "the program did not end";
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(5000);
        }
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
    }

    AutomationTestBus bus;
};

TEST_F(StandardStreamsTest, StartedWithThemClosedItRunsOnDevNull)
{
    auto program = Start({}, [] {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
    });
    ASSERT_EQ(program->state(), QProcess::Running);
    ExpectAnswers();
    // By now the event loop, the bus connections and the log's writer have opened theirs.
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ(Target(program->processId(), fd), "/dev/null") << "descriptor " << fd;
    End(*program);
}

// With a standard error that is a full pipe nobody reads, started by hand (its line on the
// terminal, the log's copy) and as the bus starts it, with the traces the test bus turns on.
TEST_F(StandardStreamsTest, AStandardErrorNobodyReadsHoldsUpNothing)
{
    for (const QStringList& args : {QStringList{}, QStringList{QStringLiteral("-Embedding")}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        int pipeFds[2];
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        ASSERT_EQ(::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK), 0);
        const std::string filler(4096, 'x');
        while (::write(pipeFds[1], filler.data(), filler.size()) > 0) {
        }
        ASSERT_EQ(::fcntl(pipeFds[1], F_SETFL, 0), 0);   // the program's writes block as usual
        const int writeEnd = pipeFds[1];
        auto program = Start(args, [writeEnd] { ::dup2(writeEnd, STDERR_FILENO); });
        ::close(pipeFds[1]);
        if (program->state() == QProcess::Running)
            ExpectAnswers();
        // It ends (by itself at its last release when the bus started it), the lines of its end
        // still unread.
        End(*program);
        ::close(pipeFds[0]);
    }
}

} // namespace
