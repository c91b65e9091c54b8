/*
 * Tests TkvEventQueueThread, which accepts posted window messages into an incoming list, moves
 * them in batches to a pending list with TransferIncoming, and delivers the head with DeliverNext
 * through a replaceable poster, drawing records from a shared TkvEventQueueBuffer pool. The
 * fixture drives a queue that is never started, using a fake tick source and a poster that fails
 * on request, so retry modes, delays, uniqueness and batch limits can be checked step by step. The
 * later tests run a real worker thread and deliver through the platform message pump, then check
 * pausing, termination, calls made after stop, and targets destroyed while messages wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/EventQueueThreadUnit.h"

using namespace std::chrono;
using platform::DWORD;

namespace {

// One successful post as the fake poster recorded it.
struct Sent {
    std::uint32_t msg;
    platform::WPARAM wParam;
};

// A queue that was never started, driven by hand against a fake clock and a poster that fails
// on demand.
class QueueFixture : public ::testing::Test {
protected:
    // Also called directly by the retry test to reset between cases; each call makes a fresh
    // 16-record pool and a fresh queue wired to the fake clock and poster.
    void SetUp() override
    {
        clock = 0;
        failWith = 0;
        failOnly = 0;
        attempts = 0;
        sent.clear();
        pool = std::make_shared<TkvEventQueueBuffer>(16);
        queue = std::make_shared<TkvEventQueueThread>(pool);
        // The tick source reads the 64-bit atomic clock, so tests decide exactly when each attempt
        // happens.
        queue->SetTickSource([this] { return clock.load(); });
        queue->SetPoster([this](platform::WindowTarget*, std::uint32_t msg, platform::WPARAM w, platform::LPARAM,
                                DWORD& error) {
            ++attempts;
            // With failOnly at 0 every message fails; otherwise only the message with that number
            // fails, and the others are recorded as sent.
            if (failWith != 0 && (failOnly == 0 || failOnly == msg)) {
                error = failWith;
                return false;
            }
            sent.push_back({msg, w});
            return true;
        });
    }

    void Post(std::uint32_t msg, int mode, int delay = 0, bool unique = false, platform::WPARAM w = 0)
    {
        // lParam is always 0; mode picks the retry behaviour, delay is in milliseconds and unique
        // asks to drop a duplicate.
        queue->PostEvent(&target, msg, w, 0, mode, delay, unique);
    }
    // One worker pass as the thread makes it, with the clock moved on by the sleep it would take.
    bool Pass(std::uint64_t stepMs = 20)
    {
        // Delivery happens before the clock moves, so every attempt is stamped with the time of
        // its pass, and messages posted since then are only picked up by the transfer that
        // follows.
        const bool idle = queue->DeliverNext();
        clock += stepMs;
        queue->TransferIncoming();
        return idle;
    }
    std::vector<std::uint32_t> SentMsgs() const
    {
        std::vector<std::uint32_t> out;
        for (auto& s : sent)
            out.push_back(s.msg);
        return out;
    }

    // Two distinct targets, so the uniqueness test can tell targets apart by address.
    struct Dummy : platform::WindowTarget {
        void WndProc(platform::Message&) override {}
    } target, other;
    std::shared_ptr<TkvEventQueueBuffer> pool;
    std::shared_ptr<TkvEventQueueThread> queue;
    std::atomic<std::uint64_t> clock{0};
    DWORD failWith = 0;
    std::uint32_t failOnly = 0; // 0 = every message fails
    int attempts = 0;
    std::vector<Sent> sent;
};

} // namespace

TEST_F(QueueFixture, RetryModesAgainstAPostThatKeepsFailing)
{
    struct Case {
        int mode;
        DWORD error;
        int attemptsBeforeDrop; // -1: never dropped within the run
    };
    // Attempts come every 20 ms; mode 3 gives up at the first failure more than 1000 ms after the
    // first attempt, i.e. the attempt at 1020 ms.
    const Case cases[] = {
        {0, platform::ERROR_NOT_ENOUGH_QUOTA, 1}, {1, platform::ERROR_NOT_ENOUGH_QUOTA, 1},
        {2, platform::ERROR_NOT_ENOUGH_QUOTA, 6}, {3, platform::ERROR_NOT_ENOUGH_QUOTA, 52},
        {4, platform::ERROR_NOT_ENOUGH_QUOTA, -1}, {9, platform::ERROR_NOT_ENOUGH_QUOTA, -1},
        {-1, platform::ERROR_NOT_ENOUGH_QUOTA, -1},
        {2, platform::ERROR_INVALID_WINDOW_HANDLE, 1}, {4, platform::ERROR_INVALID_WINDOW_HANDLE, 1},
        {9, platform::ERROR_INVALID_WINDOW_HANDLE, 1},
    };
    // With attempts 20 ms apart from 5000, attempt k runs at 5000 + 20(k - 1), so mode 3's 52nd
    // attempt is the first more than 1000 ms after the first one. An invalid window handle drops
    // the message at once in modes 2, 4 and 9, while a quota error is never dropped in modes 4, 9
    // and -1.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " error " << c.error);
        SetUp();
        clock = 5000;
        failWith = c.error;
        Post(100, c.mode);
        queue->TransferIncoming();
        int dropAt = -1;
        for (int i = 1; i <= 200 && dropAt < 0; ++i) {
            Pass();
            if (queue->PendingCount() == 0)
                dropAt = i;
        }
        EXPECT_EQ(dropAt, c.attemptsBeforeDrop);
        // Each pass makes exactly one attempt, so the attempt count equals the number of passes.
        EXPECT_EQ(attempts, dropAt < 0 ? 200 : dropAt);
        EXPECT_TRUE(sent.empty());
    }
    // Only the pool from the last SetUp is checked; its single record was dropped on the first
    // attempt and returned.
    EXPECT_EQ(pool->FreeCount(), 16) << "dropped records go back to the pool";
}

TEST_F(QueueFixture, FailingHeadHoldsBackLaterEvents)
{
    failWith = platform::ERROR_NOT_ENOUGH_QUOTA;
    failOnly = 1;
    // Message 1 fails in mode 2, which drops it on the sixth failure, and message 2 is queued
    // behind it.
    Post(1, 2);
    Post(2, 0);
    queue->TransferIncoming();
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(Pass()) << "a retried head makes the pass idle";
        EXPECT_TRUE(sent.empty());
    }
    Pass(); // sixth failure: given up
    EXPECT_TRUE(sent.empty());
    // Only once the head is gone does the next pass deliver message 2.
    Pass();
    EXPECT_EQ(SentMsgs(), (std::vector<std::uint32_t>{2}));
}

TEST_F(QueueFixture, ModeFourGoesToTheTailAndStartsANewSeries)
{
    failWith = platform::ERROR_NOT_ENOUGH_QUOTA;
    failOnly = 1;
    clock = 100;
    Post(1, 4);
    Post(2, 0);
    Post(3, 0);
    queue->TransferIncoming();
    // Failures at 100, 120, ..., 1100 keep it at the head; the one at 1120 (> 1000 ms) moves it.
    int passes = 0;
    while (sent.empty() && passes < 100) {
        Pass();
        ++passes;
    }
    // The 52nd pass moves message 1 to the tail without sending anything, and the 53rd pass sends
    // message 2.
    EXPECT_EQ(passes, 52 + 1);
    EXPECT_EQ(SentMsgs(), (std::vector<std::uint32_t>{2}));
    Pass();
    EXPECT_EQ(SentMsgs(), (std::vector<std::uint32_t>{2, 3}));

    // Tried again, it starts a new 1000 ms series and is delivered once the post succeeds.
    attempts = 0;
    for (int i = 0; i < 40; ++i)
        Pass();
    // 40 attempts span 780 ms, inside the new series, so message 1 is retried each pass, and as
    // the only pending message it blocks nothing.
    EXPECT_EQ(attempts, 40);
    EXPECT_EQ(queue->PendingCount(), 1u) << "mode 4 never drops";
    failWith = 0;
    Pass();
    EXPECT_EQ(SentMsgs(), (std::vector<std::uint32_t>{2, 3, 1}));
}

TEST_F(QueueFixture, DelayedEventWaitsAndThenMovesToTheHead)
{
    clock = 1000;
    // Due at 2000; a head that is not yet due does not block ready events, unlike a failing head.
    Post(1, 0, 1000);
    Post(2, 0, 0);
    queue->TransferIncoming();
    // Message 2 goes out on the first pass even though it was posted after the delayed message 1.
    Pass(100);
    EXPECT_EQ(SentMsgs(), (std::vector<std::uint32_t>{2}));
    while (clock.load() < 2000) {
        // Every 1 ms pass before 2000 must be idle and must leave only message 2 sent.
        EXPECT_TRUE(Pass(1));
        ASSERT_EQ(sent.size(), 1u) << "delivered early at " << clock.load();
    }
    Pass();
    EXPECT_EQ(SentMsgs(), (std::vector<std::uint32_t>{2, 1}));
}

TEST_F(QueueFixture, DelayCountsAcrossAWrappingThirtyTwoBitTick)
{
    // Due at 0xFFFFFF00 + 500, which is past 2^32, so the due time must be compared in 64-bit
    // ticks to avoid firing at once or never.
    clock = 0xFFFFFF00ull; // a 32-bit tick count would wrap 256 ms later
    Post(1, 0, 500);
    queue->TransferIncoming();
    Pass(499);
    Pass(1); // tried at +499 ms: not yet
    EXPECT_TRUE(sent.empty());
    Pass(); // tried at +500 ms, past the 32-bit wrap
    EXPECT_EQ(SentMsgs(), (std::vector<std::uint32_t>{1}));
}

TEST_F(QueueFixture, UniqueDropsOnlyTheNewDuplicate)
{
    // The first post is delayed, so it is still pending when the duplicates arrive.
    Post(7, 0, 1000, false, 1);
    Post(7, 0, 0, true, 1);  // same as the pending one: dropped, whatever that one's flags
    Post(7, 0, 0, true, 2);  // different WParam: kept
    Post(7, 0, 0, false, 1); // not unique: never dropped for being a duplicate
    queue->PostEvent(&other, 7, 1, 0, 0, 0, true); // different target: kept
    queue->TransferIncoming();
    EXPECT_EQ(queue->PendingCount(), 4u);
    // The one dropped duplicate returns its record to the pool at once, so 16 - 4 = 12 records are
    // free.
    EXPECT_EQ(pool->FreeCount(), 12);
}

TEST_F(QueueFixture, TransferMovesAtMostOneHundredPerPass)
{
    // The long delay keeps everything pending; the pool holds only 16 records, so most of these
    // 250 come from outside it.
    for (int i = 0; i < 250; ++i)
        Post(static_cast<std::uint32_t>(i + 1), 0, 100000);
    EXPECT_EQ(queue->IncomingCount(), 250u);
    // The cap per call is 100, so the pending count grows 100, 200, 250 and then stays at 250.
    const std::size_t expected[] = {100, 200, 250, 250};
    for (std::size_t want : expected) {
        queue->TransferIncoming();
        EXPECT_EQ(queue->PendingCount(), want);
    }
    EXPECT_EQ(queue->IncomingCount(), 0u);
}

TEST_F(QueueFixture, TargetWithoutAWindowCountsAsDelivered)
{
    std::uint32_t error = 0;
    Dummy windowless;
    // A target with no window handle is reported as delivered, so its message is not retried;
    // error is not examined.
    EXPECT_TRUE(TkvEventQueueThread::DefaultPoster(&windowless, 1, 0, 0, error));
    EXPECT_FALSE(windowless.HandleAllocated()) << "the queue never creates a window";
}

TEST_F(QueueFixture, DestroyingTheQueueReturnsEveryRecord)
{
    for (int i = 0; i < 20; ++i)
        Post(1, 0, 100000);
    queue->TransferIncoming();
    // The first 16 records use up the pool, and the other four are extra.
    EXPECT_EQ(pool->FreeCount(), 0);
    queue.reset();
    EXPECT_EQ(pool->FreeCount(), 16) << "four extra records freed, sixteen pooled ones returned";
}

namespace {

struct Counter : platform::WindowTarget {
    std::vector<std::uint32_t> got;
    // Records message numbers in the order WndProc receives them.
    void WndProc(platform::Message& m) override { got.push_back(m.Msg); }
};

// Pumps this thread's platform messages every millisecond until the condition holds, and returns
// false once limit passes.
bool PumpUntil(const std::function<bool()>& condition, milliseconds limit = seconds(5))
{
    const auto deadline = steady_clock::now() + limit;
    while (!condition()) {
        if (steady_clock::now() > deadline)
            return false;
        platform::PumpAll();
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

} // namespace

TEST(EventQueueThread, DeliversThroughTheWindowMessageLayer)
{
    StartEventQueue();
    Counter window;
    // Creating the handle lets the poster reach WndProc through the pump.
    window.Handle();
    const auto start = steady_clock::now();
    EventQueueThread->PostEvent(&window, 4001, 0, 0, 4, 0, false);
    EventQueueThread->PostEvent(&window, 4002, 0, 0, 4, 150, false);
    ASSERT_TRUE(PumpUntil([&] { return window.got.size() == 2; }));
    // The second event was posted with a 150 ms delay, so the two cannot both arrive sooner.
    EXPECT_GE(steady_clock::now() - start, milliseconds(150));
    EXPECT_EQ(window.got, (std::vector<std::uint32_t>{4001, 4002}));

    // A destroyed window drops the message (error 1400) and the queue goes on.
    Counter gone;
    gone.Handle();
    EventQueueThread->PostEvent(&gone, 1, 0, 0, 9, 0, false);
    gone.DestroyHandle();
    EventQueueThread->PostEvent(&window, 4003, 0, 0, 0, 0, false);
    // Message 4003 arriving shows that the queue went on after the destroyed window's message was
    // dropped.
    ASSERT_TRUE(PumpUntil([&] { return window.got.size() == 3; }));
    StopEventQueue();
}

TEST(EventQueueThread, PauseStopsDeliveryButKeepsAccepting)
{
    auto pool = std::make_shared<TkvEventQueueBuffer>(8);
    // A private queue on its own thread with an 8-record pool; the global queue is left alone.
    auto queue = TkvThread::Start<TkvEventQueueThread>(pool);
    std::atomic<int> delivered{0};
    // The poster is replaced before any post, so no window handle is needed and every delivery is
    // counted.
    queue->SetPoster([&](platform::WindowTarget*, std::uint32_t, platform::WPARAM, platform::LPARAM, DWORD&) {
        ++delivered;
        return true;
    });
    Counter window;
    queue->PostEvent(&window, 1, 0, 0, 0, 0, false);
    const auto deadline = steady_clock::now() + seconds(5);
    while (delivered.load() == 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(delivered.load(), 1);

    queue->Pause();
    for (int i = 0; i < 5; ++i)
        queue->PostEvent(&window, 2, 0, 0, 0, 0, false);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(delivered.load(), 1);
    // Paused, the queue still accepts the five posts and holds them as incoming or pending.
    EXPECT_EQ(queue->PendingCount() + queue->IncomingCount(), 5u);

    queue->Terminate();
    // WaitFor waits up to 5000 ms for the thread to finish.
    ASSERT_TRUE(queue->WaitFor(5000));
    // A terminated queue takes nothing more.
    queue->PostEvent(&window, 3, 0, 0, 0, 0, false);
    EXPECT_EQ(queue->IncomingCount(), 0u);
    queue.reset();
    // Releasing the queue returns all eight records, including the five that were never delivered.
    EXPECT_EQ(pool->FreeCount(), 8);
}

TEST(EventQueueThread, LateCallerAfterStopIsHarmless)
{
    StartEventQueue();
    StopEventQueue();
    // After stop the global is empty, yet the calls below still go through it, and the test
    // requires that nothing reaches the window.
    EXPECT_FALSE(EventQueueThread);
    Counter window;
    window.Handle();
    EventQueueThread->PostEvent(&window, 5, 0, 0, 4, 0, false);
    EventQueueThread->Pause();
    std::this_thread::sleep_for(milliseconds(50));
    platform::PumpAll();
    EXPECT_TRUE(window.got.empty());
}

// A window destroyed while its messages wait must not be touched by the queue thread.
TEST(EventQueueTargets, DestroyedTargetIsDroppedWithoutTouchingIt)
{
    struct Counting : platform::WindowTarget {
        int got = 0;
        void WndProc(platform::Message&) override { ++got; }
    };
    // Allocated on the heap so it can be deleted partway through the test.
    auto* target = new Counting;
    target->Handle();
    platform::DWORD error = 0;
    // With a live window, the default poster queues the message and the pump hands it to WndProc.
    EXPECT_TRUE(TkvEventQueueThread::DefaultPoster(target, 1, 0, 0, error));
    platform::PumpAll();
    EXPECT_EQ(target->got, 1);
    // Only the address survives: the queue must answer from it without touching the object.
    const auto address = reinterpret_cast<std::uintptr_t>(static_cast<platform::WindowTarget*>(target));
    delete target;
    auto* gone = reinterpret_cast<platform::WindowTarget*>(address);
    // HandleOf reports no handle for an address whose object has been deleted.
    EXPECT_EQ(platform::HandleOf(gone), 0u);
    // With no handle, DefaultPoster reports success, as it does for a windowless target, so the
    // message is not retried.
    EXPECT_TRUE(TkvEventQueueThread::DefaultPoster(gone, 1, 0, 0, error));
}
