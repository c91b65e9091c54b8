// Starting a child process while worker threads run leaves this process's workers working: a new
// worker still starts afterwards and its gate handshake (a hand-over under the thread's own lock)
// is not mistaken for a race. In a ThreadSanitizer build this holds only with the clone wrapper
// beside this test (VforkAsFork.cpp); without it the sanitizer ends the program at the next
// thread start or reports the handshake.
#include <QProcess>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "common/TestWaits.h"
#include "support/ThreadSupportUnit.h"

namespace {

// Works until told to stop, so that the process has more than one thread while the child starts.
class Busy : public TkvThread {
protected:
    void Execute() override
    {
        WaitAtGate();
        while (SleepFor(1)) {
        }
    }
};

// Passes its gate and records that it did.
class Gate : public TkvThread {
public:
    std::atomic<bool> passed{false};

protected:
    void Execute() override
    {
        WaitAtGate();
        passed.store(true);
    }
};

} // namespace

TEST(ProcessStart, WorkersStartAndHandOverWhileAChildRuns)
{
    auto busy = TkvThread::Start<Busy>();
    // One child that ends at once and one that still runs while the next workers start, as the
    // private bus daemon and the program run beside the end-to-end tests.
    QProcess quick;
    quick.start(QStringLiteral("true"), {});
    ASSERT_TRUE(quick.waitForFinished(ScaledMs(10000)));
    EXPECT_EQ(quick.exitCode(), 0);
    QProcess running;
    running.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(running.waitForStarted(ScaledMs(10000)));

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::shared_ptr<Gate> gate = TkvThread::StartParked<Gate>();
        EXPECT_TRUE(gate->IsWaiting());
        gate->OpenGate();
        ASSERT_TRUE(gate->WaitFor(ScaledMs(5000)));
        EXPECT_TRUE(gate->passed.load());
        EXPECT_FALSE(gate->IsWaiting());
    }

    running.kill();
    running.waitForFinished(ScaledMs(5000));
    busy->Terminate();
    EXPECT_TRUE(busy->WaitFor(ScaledMs(5000)));
}
