// The program as a process: one copy per program name, how a later copy reaches the running one,
// and ends that skip the close question and the settings file.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <thread>

#include "app/SingleInstanceUnit.h"
#include "common/ControllerTestSupport.h"
#include "common/PrivateBusFixture.h"
#include "core/SettingsFile.h"
#include "core/SettingsTypes.h"

using controller_test::ProgramCopy;

TEST(InstanceLockName, FollowsTheProgramFileName)
{
    struct Case {
        const char* path;
        const char* name;
    };
    const Case cases[] = {
        {"/opt/order/CVOrderServerZAD", "PREVINST:Cvorderserverzad"},
        {"CVOrderServerZAD", "PREVINST:Cvorderserverzad"},
        {"/a.b/OrderServer.Test.bin", "PREVINST:Orderserver"},
        {"./cvORDER", "PREVINST:cvorder"},
        {"/x/y/Z", "PREVINST:Z"},
        {"/x/.hidden", "PREVINST:"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InstanceLockName(c.path), c.name) << c.path;
    // Another file name is another instance.
    EXPECT_NE(InstanceLockName("/p/CVOrderServerZAD"), InstanceLockName("/p/CVOrderServerZAD2"));
}

TEST(SingleInstance, TheLockDecidesWhoRuns)
{
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    {
        TSingleInstance first(folder, "PREVINST:Test");
        ASSERT_EQ(first.Acquire(), TSingleInstance::TResult::First) << first.ErrorText();
        TSingleInstance second(folder, "PREVINST:Test");
        EXPECT_EQ(second.Acquire(), TSingleInstance::TResult::AnotherRunning);
        TSingleInstance other(folder, "PREVINST:Other");
        EXPECT_EQ(other.Acquire(), TSingleInstance::TResult::First);
    }
    // Released with its holder: the next one is first again.
    TSingleInstance again(folder, "PREVINST:Test");
    EXPECT_EQ(again.Acquire(), TSingleInstance::TResult::First);
}

TEST(SingleInstance, AFolderThatCannotHoldTheLockIsAFailureNotAnotherCopy)
{
    QTemporaryDir dir;
    QFile file(dir.filePath("plainfile"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    for (const std::string& folder : {file.fileName().toStdString(), std::string(), dir.filePath("missing").toStdString()}) {
        TSingleInstance instance(folder, "PREVINST:Test");
        EXPECT_EQ(instance.Acquire(), TSingleInstance::TResult::Failed) << folder;
        EXPECT_FALSE(instance.ErrorText().empty());
    }
}

TEST(SingleInstance, ShowRequestReachesTheListener)
{
    QTemporaryDir dir;
    TSingleInstance first(dir.path().toStdString(), "PREVINST:Show");
    ASSERT_EQ(first.Acquire(), TSingleInstance::TResult::First);
    int shows = 0;
    ASSERT_TRUE(first.Listen([&] { ++shows; }));

    // The asking side blocks, so it runs on its own thread while this one serves.
    TSingleInstance second(dir.path().toStdString(), "PREVINST:Show");
    ASSERT_EQ(second.Acquire(), TSingleInstance::TResult::AnotherRunning);
    bool sent = false;
    std::thread asker([&] { sent = second.AskRunningCopyToShow(5000); });
    EXPECT_TRUE(controller_test::PumpUntil([&] { return shows == 1; }));
    asker.join();
    EXPECT_TRUE(sent);
}

// An ending copy lets go before it is gone: the next copy is the first at once, and what is left
// of the ending one (its socket, its end) does not get in that copy's way.
TEST(SingleInstance, ACopyThatLetsGoLeavesTheLockAndTheShowRequestsToTheNext)
{
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    int shows = 0;
    TSingleInstance next(folder, "PREVINST:Show");
    {
        TSingleInstance ending(folder, "PREVINST:Show");
        ASSERT_EQ(ending.Acquire(), TSingleInstance::TResult::First);
        ASSERT_TRUE(ending.Listen([] { ADD_FAILURE() << "the copy that let go was asked to show"; }));
        ending.Release();
        ASSERT_EQ(next.Acquire(), TSingleInstance::TResult::First);
        ASSERT_TRUE(next.Listen([&] { ++shows; }));
        // Taking it back is not possible once the next copy holds it.
        EXPECT_EQ(ending.Acquire(), TSingleInstance::TResult::AnotherRunning);
    }
    TSingleInstance later(folder, "PREVINST:Show");
    ASSERT_EQ(later.Acquire(), TSingleInstance::TResult::AnotherRunning);
    bool sent = false;
    std::thread asker([&] { sent = later.AskRunningCopyToShow(5000); });
    EXPECT_TRUE(controller_test::PumpUntil([&] { return shows == 1; }));
    asker.join();
    EXPECT_TRUE(sent);
}

class ProgramProcessCopies : public ::testing::Test {
protected:
    ProgramCopy copy;

    void TearDown() override
    {
        for (QProcess* p : {&first, &second}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    void StartFirst()
    {
        copy.Start(first);
        ASSERT_TRUE(ProgramCopy::WaitForTrace(first, firstErr, "loop-started")) << firstErr.toStdString();
    }

    bool SettingsFileWritten() const
    {
        return !QDir(copy.folder).entryList({"*.INI", "*.ini"}, QDir::Files).isEmpty();
    }

    QProcess first;
    QProcess second;
    QByteArray firstErr;
    QByteArray secondErr;
};

// The copies serve the host's name, which other test programs serve on the shared session bus.
using ProgramProcess = WithPrivateBus<ProgramProcessCopies>;

TEST_F(ProgramProcess, ASecondCopyAsksTheFirstToShowAndEndsWithoutAWindow)
{
    StartFirst();
    copy.Start(second);
    ASSERT_TRUE(second.waitForFinished(ScaledMs(20000)));
    secondErr = second.readAllStandardError();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(secondErr.contains("forwarded-to-running-copy")) << secondErr.toStdString();
    // Said on the terminal too, not only traced: the first copy may be hidden behind its icon. It
    // names that copy, which may be another checkout's of the same name.
    const QByteArray which = "already running (process " + QByteArray::number(first.processId()) + ", " +
                             copy.program.toUtf8() + "); the running copy was asked to show its window";
    EXPECT_TRUE(secondErr.contains(which)) << secondErr.toStdString();
    EXPECT_FALSE(secondErr.contains("form-created")) << secondErr.toStdString();
    EXPECT_TRUE(ProgramCopy::WaitForTrace(first, firstErr, "show-requested")) << firstErr.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);
}

TEST_F(ProgramProcess, ARegistrationAskedOfASecondCopyIsReportedNotWritten)
{
    StartFirst();
    copy.Start(second, {"-regserver"});
    ASSERT_TRUE(second.waitForFinished(ScaledMs(20000)));
    secondErr = second.readAllStandardError();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(secondErr.contains("the registration was not written")) << secondErr.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);
}

// Started by the bus while another process holds the server's bus name (here a copy of another
// folder, which the single-instance lock does not see): it has nothing to serve and nothing
// could ever release it, so it ends as soon as it tries (once ready) with a failing exit code.
TEST_F(ProgramProcess, ABusStartedCopyThatCannotTakeTheBusNameEnds)
{
    StartFirst();
    // The name is taken once the first copy's controller is ready, a while after its loop starts.
    ASSERT_TRUE(ProgramCopy::WaitForTrace(first, firstErr, "automation-served")) << firstErr.toStdString();
    ProgramCopy elsewhere;
    elsewhere.Start(second, {"-Embedding"});
    ASSERT_TRUE(second.waitForFinished(ScaledMs(20000))) << "it runs on with nothing to serve";
    secondErr = second.readAllStandardError();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_NE(second.exitCode(), 0);
    EXPECT_TRUE(secondErr.contains("Cannot claim the bus name")) << secondErr.toStdString();
}

TEST_F(ProgramProcess, AKilledCopyDoesNotBlockTheNextStart)
{
    StartFirst();
    first.kill();
    ASSERT_TRUE(first.waitForFinished(ScaledMs(10000)));
    copy.Start(second);
    EXPECT_TRUE(ProgramCopy::WaitForTrace(second, secondErr, "loop-started")) << secondErr.toStdString();
}

TEST_F(ProgramProcess, TerminationSignalsEndWithoutQuestionOrSaving)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        firstErr.clear();
        StartFirst();
        ASSERT_EQ(::kill(static_cast<pid_t>(first.processId()), sig), 0);
        ASSERT_TRUE(first.waitForFinished(ScaledMs(20000)));
        firstErr += first.readAllStandardError();
        EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(first.exitCode(), 0);
        EXPECT_TRUE(firstErr.contains("ended-by-signal")) << firstErr.toStdString();
        EXPECT_TRUE(firstErr.contains("loop-ended"));
        EXPECT_FALSE(firstErr.contains("Question"));
        EXPECT_FALSE(firstErr.contains("SaveSettings"));
        EXPECT_FALSE(SettingsFileWritten());
    }
}

TEST_F(ProgramProcess, ATerminationSignalEndsTheLoginWaitAtOnce)
{
    // A complete auto-connecting profile and a broker that never answers the login: the program
    // sits in its 10 s login wait when the signal comes.
    ASSERT_TRUE(QFile::link(qEnvironmentVariable("PROGRAM_DIR") + "/ZAD API", copy.folder + "/ZAD API"));
    TOrderServerSettings s;
    s.UseSim = 1;
    s.SimUsername = "user";
    s.SimPassword = "secret";
    s.SimServer = "sim.local";
    s.AutoConnect = true;
    const char* key = "termination-test-key";
    std::string error;
    ASSERT_TRUE(settingsfile::WriteSettingsFile(copy.folder.toStdString() + "/CVORDERSERVERZAD.INI",
                                                settingsfile::SettingsLines(s, "Simulator", key), error))
        << error;
    QFile script(copy.folder + "/sim-script.txt");
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("fail connectserver silent\n");
    script.close();
    qputenv("CVZAD_SIM_SCRIPT", script.fileName().toUtf8());
    qputenv(settingsfile::PasswordKeyVariable, key);
    StartFirst();
    qunsetenv("CVZAD_SIM_SCRIPT");
    qunsetenv(settingsfile::PasswordKeyVariable);
    ASSERT_TRUE(ProgramCopy::WaitForTrace(first, firstErr, "LoginWait")) << firstErr.toStdString();

    ASSERT_EQ(::kill(static_cast<pid_t>(first.processId()), SIGTERM), 0);
    ASSERT_TRUE(first.waitForFinished(ScaledMs(20000)));
    firstErr += first.readAllStandardError();
    // The wait ended for the signal, not at its own end (10 s after it began).
    EXPECT_TRUE(firstErr.contains("LoginWaitEnded terminating")) << firstErr.toStdString();
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_TRUE(firstErr.contains("ended-by-signal")) << firstErr.toStdString();
    EXPECT_FALSE(firstErr.contains("SaveSettings"));
}

TEST_F(ProgramProcess, NoRuntimeFolderIsReportedWithAFailingExitCode)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A runtime folder that is a file: Qt gives no usable folder, or the lock cannot be made.
    QFile file(copy.folder + "/notafolder");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    env.insert("XDG_RUNTIME_DIR", file.fileName());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("CVORDERSERVER_TRACE", "1");
    first.setProcessEnvironment(env);
    first.start(copy.program, {});
    ASSERT_TRUE(first.waitForFinished(ScaledMs(20000)));
    QByteArray err = first.readAllStandardError();
    EXPECT_NE(first.exitCode(), 0) << err.toStdString();
    EXPECT_FALSE(err.contains("form-created"));
}
