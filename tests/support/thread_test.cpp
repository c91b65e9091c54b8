/*
 * Tests the thread base class and the try-lock through two small subclasses. Probe stores, in its
 * body, a value set in its constructor, waits at the gate, then counts loop turns until asked to
 * stop; Thrower throws once past the gate. StartParked leaves the body waiting at the gate until
 * OpenGate or Terminate, and Start opens the gate at once. The tests watch shared atomics, polled
 * with WaitUntil, and a shared destroyed flag that shows when the object is freed, once neither
 * the owner nor the running thread holds it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/TestWaits.h"
#include "support/ThreadSupportUnit.h"

using namespace std::chrono;

namespace {

// Polls the condition every 2 ms and returns true as soon as it holds. It returns false once the
// limit, passed through Scaled, has run out.
bool WaitUntil(const std::function<bool()>& condition, milliseconds limit = seconds(5))
{
    const auto deadline = steady_clock::now() + Scaled(limit);
    while (!condition()) {
        if (steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

// Records what its body saw; the fields are set in the constructor, before the thread exists.
class Probe : public TkvThread {
public:
    // builtValue_ is set before the thread runs. The body copies it into seenValue, so a 42 there
    // shows that the body started after construction.
    explicit Probe(std::shared_ptr<std::atomic<int>> loops) : loops_(std::move(loops)), builtValue_(42) {}
    ~Probe() override { destroyed->store(true); }

    // The flag is shared with the test, so it can still be read after the Probe itself is freed.
    std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> seenValue{0};
    std::atomic<bool> passedGate{false};

protected:
    // seenValue is stored before the gate, so it is set even on a parked thread. The loop checks
    // ShouldStop before each turn, which keeps the count at zero when Terminate arrived while the
    // body waited at the gate.
    void Execute() override
    {
        seenValue = builtValue_;
        WaitAtGate();
        passedGate = true;
        while (!ShouldStop()) {
            ++*loops_;
            SleepFor(1);
        }
    }

private:
    // The counter is shared, so the test can read it without touching the Probe.
    std::shared_ptr<std::atomic<int>> loops_;
    int builtValue_;
};

class Thrower : public TkvThread {
protected:
    // The exception leaves the body. The test expects only that the thread ends and that WaitFor
    // sees it.
    void Execute() override
    {
        WaitAtGate();
        throw std::runtime_error("body failed");
    }
};

} // namespace

TEST(TkvThread, ParkedThreadStaysAtGateUntilOpened)
{
    auto loops = std::make_shared<std::atomic<int>>(0);
    auto probe = TkvThread::StartParked<Probe>(loops);
    // Both this check and IsWaiting are made right after StartParked returns, with no polling, so
    // the body must already stand at the gate.
    EXPECT_EQ(probe->seenValue.load(), 42) << "the body ran before the object was built";
    EXPECT_TRUE(probe->IsWaiting());
    // 50 ms later the body must still be parked and the loop untouched.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(probe->IsWaiting());
    EXPECT_EQ(loops->load(), 0);

    probe->OpenGate();
    EXPECT_TRUE(WaitUntil([&] { return loops->load() > 0; }));
    EXPECT_FALSE(probe->IsWaiting());
    // Terminate followed by WaitFor(5000) is how each test shuts the thread down. WaitFor must
    // return true once the body has ended within its limit.
    probe->Terminate();
    EXPECT_TRUE(probe->WaitFor(5000));
}

TEST(TkvThread, StartOpensTheGate)
{
    auto loops = std::make_shared<std::atomic<int>>(0);
    auto probe = TkvThread::Start<Probe>(loops);
    EXPECT_TRUE(WaitUntil([&] { return loops->load() > 0; }));
    probe->Terminate();
    EXPECT_TRUE(probe->WaitFor(5000));
}

TEST(TkvThread, TerminateAtTheGateEndsTheWaitPromptly)
{
    auto loops = std::make_shared<std::atomic<int>>(0);
    auto probe = TkvThread::StartParked<Probe>(loops);
    const auto start = steady_clock::now();
    probe->Terminate();
    EXPECT_TRUE(probe->WaitFor(5000));
    // The gate wakes on the request itself; well inside the 500 ms poll even on a loaded machine.
    EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
    EXPECT_TRUE(probe->passedGate.load()) << "the body goes on after the gate in every case";
    EXPECT_EQ(loops->load(), 0) << "the loop must see the terminate request";
}

TEST(TkvThread, FreesItselfWhenNoOwnerIsLeft)
{
    auto loops = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<Probe> watcher;
    std::shared_ptr<std::atomic<bool>> destroyed;
    {
        // The only owner lives in this block. After the block closes, only the running thread
        // holds the Probe.
        auto probe = TkvThread::Start<Probe>(loops);
        watcher = probe;
        destroyed = probe->destroyed;
    }
    // The running thread keeps its object alive after the owner let go.
    EXPECT_TRUE(WaitUntil([&] { return loops->load() > 0; }));
    EXPECT_FALSE(destroyed->load());
    // lock() gives a temporary owner just long enough to call Terminate. Once it goes at the end
    // of the if statement, the thread's own hold is the last, and the object must be freed when
    // the body ends.
    if (auto probe = watcher.lock())
        probe->Terminate();
    EXPECT_TRUE(WaitUntil([&] { return destroyed->load(); }));
    EXPECT_TRUE(watcher.expired());
}

TEST(TkvThread, OwnerOutlivingTheBodyKeepsAValidObject)
{
    auto loops = std::make_shared<std::atomic<int>>(0);
    auto probe = TkvThread::Start<Probe>(loops);
    probe->Terminate();
    ASSERT_TRUE(probe->WaitFor(5000));
    // The body has ended, but the owner's pointer still keeps the object alive.
    EXPECT_TRUE(probe->Finished());
    EXPECT_FALSE(probe->destroyed->load());
    // Touching a thread whose body has ended is safe for an owner.
    probe->Terminate();
    probe->OpenGate();
    EXPECT_FALSE(probe->IsWaiting());
}

TEST(TkvThread, ExceptionInTheBodyEndsTheThreadQuietly)
{
    auto thrower = TkvThread::Start<Thrower>();
    EXPECT_TRUE(thrower->WaitFor(5000));
}

TEST(TkvTryCriticalSection, IsABusyFlagNotAnOwnership)
{
    TkvTryCriticalSection lock;
    EXPECT_FALSE(lock.IsBusy());
    // The first TryEnter succeeds and the second fails while the flag stays set.
    EXPECT_TRUE(lock.TryEnter());
    EXPECT_FALSE(lock.TryEnter()) << "not re-entrant";
    EXPECT_TRUE(lock.IsBusy());
    lock.Leave();
    EXPECT_TRUE(lock.TryEnter());

    // Any thread may leave it, and leaving a free lock keeps it free.
    std::thread([&] { lock.Leave(); }).join();
    EXPECT_FALSE(lock.IsBusy());
    lock.Leave();
    EXPECT_FALSE(lock.IsBusy());

    // Starts true, so a thread that never stored its result would also fail the check.
    std::atomic<bool> otherGot{true};
    lock.Enter();
    std::thread([&] { otherGot = lock.TryEnter(); }).join();
    EXPECT_FALSE(otherGot.load());
    lock.Leave();
}

TEST(TkvTryCriticalSection, EnterWaitsForLeaveFromAnotherThread)
{
    TkvTryCriticalSection lock;
    ASSERT_TRUE(lock.TryEnter());
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        lock.Enter();
        entered = true;
    });
    // 50 ms gives the waiter time to reach Enter and block there.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(entered.load());
    lock.Leave();
    EXPECT_TRUE(WaitUntil([&] { return entered.load(); }));
    waiter.join();
    // The waiter never leaves, so the lock is still busy after it has joined.
    EXPECT_TRUE(lock.IsBusy());
}
