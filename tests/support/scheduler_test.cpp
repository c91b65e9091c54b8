/*
 * Checks the scheduler's timing arithmetic without a running thread, then its real thread.
 * Simulate drives the static Tick the way the thread loop does: each pass returns the number of
 * ticks to sleep, and the next pass is given that value, so firing times come out exact. The
 * numbers show 25 ms per tick (2500 ms is 100 ticks). AssignPhase picks a starting Counter for a
 * new job that avoids the firings of existing jobs; it takes an injected random source that
 * PhaseFor fixes at 0. The last tests start a real thread, with posting replaced by a counter, and
 * the global StartScheduler and StopScheduler.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/SchedulerThreadUnit.h"

using namespace std::chrono;
using JobList = TkvSchedulerThread::JobList;

namespace {

struct Dummy : platform::WindowTarget {
    void WndProc(platform::Message&) override {}
};

Dummy g_target;

std::unique_ptr<TkvSchedulerObject> Job(int periodMs, int counter = 0, bool enabled = true, std::uint32_t msg = 1,
                                        std::function<bool()> callback = nullptr)
{
    // The job posts to g_target; Counter is set afterwards so tests can place the job at a chosen
    // phase.
    auto job = std::make_unique<TkvSchedulerObject>(msg, &g_target, std::move(callback), periodMs, enabled, 0);
    job->Counter = counter;
    return job;
}

int PhaseFor(int periodMs, const JobList& jobs)
{
    auto job = Job(periodMs);
    return TkvSchedulerThread::AssignPhase(*job, jobs, [](std::int32_t) { return 0; });
}

// Runs the scheduler's loop arithmetic without sleeping: each pass advances by the sleep the
// previous pass asked for. Returns the sleeps and the elapsed tick of every firing.
struct Simulation {
    std::vector<int> sleeps;
    std::vector<std::pair<std::uint32_t, int>> fired; // (message, tick)
};

Simulation Simulate(JobList& jobs, int passes)
{
    Simulation sim;
    // The first pass is given a previous sleep of 1 and runs at elapsed tick 1; now then adds each
    // returned sleep, so fired records the elapsed tick of every pass that posted.
    int n = 1;
    int now = 1;
    for (int i = 0; i < passes; ++i) {
        n = TkvSchedulerThread::Tick(jobs, n, [&](platform::WindowTarget*, std::uint32_t msg, std::int32_t) {
            sim.fired.emplace_back(msg, now);
        });
        sim.sleeps.push_back(n);
        now += n;
    }
    return sim;
}

} // namespace

TEST(SchedulerTick, PeriodTicksRoundToTheNearestTickAndAtLeastOne)
{
    // Milliseconds are divided by 25 and rounded, with a minimum of 1: 37 gives 1.48 and so 1, 38
    // gives 1.52 and so 2, 5012 gives 200.48 and so 200, and 5013 gives 201.
    const std::pair<int, int> cases[] = {{2500, 100}, {10, 1}, {0, 1}, {-50, 1}, {12, 1}, {13, 1}, {37, 1},
                                         {38, 2}, {500, 20}, {5012, 200}, {5013, 201}};
    for (auto [ms, ticks] : cases)
        EXPECT_EQ(TkvSchedulerThread::PeriodTicksFor(ms), ticks) << ms << " ms";
}

TEST(SchedulerTick, ControllerJobFiresAfterFortyFortyNineteenThenEveryHundredTicks)
{
    JobList jobs;
    jobs.push_back(Job(2500));
    auto sim = Simulate(jobs, 7);
    // A sleep is at most 40 ticks and is cut short to land on the next firing. Passes run at ticks
    // 1, 41 and 81, then sleep 19 to reach 100, and 100, 140 and 180, then sleep 20 to reach 200.
    EXPECT_EQ(sim.sleeps, (std::vector<int>{40, 40, 19, 40, 40, 20, 40}));
    ASSERT_EQ(sim.fired.size(), 2u);
    EXPECT_EQ(sim.fired[0].second, 100);
    EXPECT_EQ(sim.fired[1].second, 200);
}

TEST(SchedulerTick, ShortPeriodFiresOnEveryPass)
{
    JobList jobs;
    jobs.push_back(Job(10));
    auto sim = Simulate(jobs, 5);
    EXPECT_EQ(sim.sleeps, (std::vector<int>{1, 1, 1, 1, 1}));
    EXPECT_EQ(sim.fired.size(), 5u);
}

TEST(SchedulerTick, SecondJobOfTheSamePeriodFiresOneTickEarlier)
{
    JobList jobs;
    jobs.push_back(Job(500, 0, true, 1));
    auto second = Job(500, 0, true, 2);
    // The second job of the same period gets Counter 1. It therefore fires at tick 19, one tick
    // before the first job at 20.
    second->Counter = TkvSchedulerThread::AssignPhase(*second, jobs, nullptr);
    ASSERT_EQ(second->Counter, 1);
    jobs.push_back(std::move(second));
    auto sim = Simulate(jobs, 6);
    ASSERT_GE(sim.fired.size(), 2u);
    EXPECT_EQ(sim.fired[0], (std::pair<std::uint32_t, int>{2, 19}));
    EXPECT_EQ(sim.fired[1], (std::pair<std::uint32_t, int>{1, 20}));
}

TEST(SchedulerTick, CallbackFalseSkipsThePostButRestartsTheCounter)
{
    int asked = 0;
    JobList jobs;
    jobs.push_back(Job(100, 0, true, 1, [&] { return ++asked % 2 == 0; }));
    auto sim = Simulate(jobs, 4); // passes at ticks 1, 4, 8, 12
    // Passes run at ticks 1, 4, 8 and 12, and the callback is asked at the last three. It returns
    // false at 4 and 12 and true at 8, and after each false the counter restarts, so the job is
    // due again 4 ticks later.
    EXPECT_EQ(asked, 3);
    ASSERT_EQ(sim.fired.size(), 1u);
    EXPECT_EQ(sim.fired[0].second, 8);
}

TEST(SchedulerTick, DisabledAndSilentJobs)
{
    JobList jobs;
    jobs.push_back(Job(50, 0, false, 1));
    jobs.push_back(Job(50, 0, true, 0));        // message 0 posts nothing
    auto noTarget = Job(50, 0, true, 3);
    noTarget->Target = nullptr;                  // no target posts nothing
    jobs.push_back(std::move(noTarget));
    auto sim = Simulate(jobs, 10);
    EXPECT_TRUE(sim.fired.empty());
    EXPECT_EQ(jobs[0]->Counter, 0) << "a disabled job does not advance";
    // The disabled job's counter stays at 0. The other two have 50 ms, or 2-tick, periods, so the
    // sleep settles at 2 even though nothing is posted.
    EXPECT_EQ(sim.sleeps.back(), 2) << "silent jobs still set the pace";
}

TEST(SchedulerTick, ExceptionInACallbackIsDropped)
{
    JobList jobs;
    jobs.push_back(Job(25, 0, true, 1, []() -> bool { throw std::runtime_error("x"); }));
    jobs.push_back(Job(25, 0, true, 2));
    auto sim = Simulate(jobs, 2);
    // The throwing job never posts, but the pass carries on, so job 2 posts in both passes.
    EXPECT_EQ(sim.fired.size(), 2u);
    for (auto& f : sim.fired)
        EXPECT_EQ(f.first, 2u);
}

TEST(SchedulerTick, CallbackMayAddJobsThatJoinFromTheNextPass)
{
    JobList jobs;
    bool added = false;
    jobs.push_back(Job(25, 0, true, 1, [&] {
        if (!added)
            for (std::uint32_t m = 100; m < 116; ++m) // enough to make the list reallocate
                jobs.push_back(Job(25, 0, true, m));
        added = true;
        return true;
    }));
    jobs.push_back(Job(25, 0, true, 2));
    auto sim = Simulate(jobs, 2);
    ASSERT_EQ(jobs.size(), 18u);
    // First pass: jobs 1 and 2. Second pass: all 18 jobs, since a 25 ms period fires on every
    // pass.
    ASSERT_EQ(sim.fired.size(), 2u + 18u);
    EXPECT_EQ(sim.fired[0].first, 1u);
    EXPECT_EQ(sim.fired[1].first, 2u) << "the job after the callback still runs in the same pass";
    EXPECT_EQ(sim.fired[1].second, 1);
    EXPECT_EQ(sim.fired.back().first, 115u);
    EXPECT_EQ(sim.fired.back().second, 2) << "added jobs fire from the next pass";
}

TEST(SchedulerPhase, PhaseTable)
{
    struct Other {
        int periodMs;
        int counter;
        bool enabled;
    };
    struct Case {
        const char* what;
        int periodMs;
        std::vector<Other> others;
        int phase;
    };
    // An existing job with period P and counter c fires at P - c and every P after that; each such
    // firing reduced modulo the new period marks a phase as taken. For example, 1000 ms (40 ticks)
    // with counter 5 fires at 35, which is 15 modulo 20, taking phase 5. The lowest free phase is
    // chosen.
    const Case cases[] = {
        {"alone", 500, {}, 0},
        {"same period, counter 0", 500, {{500, 0, true}}, 1},
        {"same period, counters 0 and 1", 500, {{500, 0, true}, {500, 1, true}}, 2},
        {"shorter period 250 ms", 500, {{250, 0, true}}, 1},
        {"longer period 1000 ms", 500, {{1000, 0, true}}, 1},
        {"longer period 1000 ms, counter 5, phases 0-4 taken", 500,
         {{500, 0, true}, {500, 1, true}, {500, 2, true}, {500, 3, true}, {500, 4, true}, {1000, 5, true}}, 6},
        {"disabled jobs are ignored", 500, {{500, 0, false}}, 0},
        {"jobs over 5000 ms are ignored", 500, {{6000, 0, true}}, 0},
        {"coprime periods are ignored", 500, {{475, 0, true}}, 0}, // 19 and 20 ticks
        {"common multiple over 60 s is ignored", 4000, {{2475, 0, true}}, 0}, // 99 and 160 ticks: lcm 15840
        {"over 5000 ms keeps phase 0", 6000, {{6000, 0, true}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobList jobs;
        for (const Other& o : c.others)
            jobs.push_back(Job(o.periodMs, o.counter, o.enabled));
        EXPECT_EQ(PhaseFor(c.periodMs, jobs), c.phase);
    }
}

TEST(SchedulerPhase, ShorterPeriodMarksEveryCommonFiring)
{
    // 300 ms = 12 ticks next to 100 ms = 4 ticks with counter 1: the short job fires at ticks
    // 3, 7, 11, ... so phases 12 - 3 = 9, (9 + 4) mod 12 = 1 and 5 are taken; phase 0 stays free.
    JobList jobs;
    jobs.push_back(Job(100, 1));
    EXPECT_EQ(PhaseFor(300, jobs), 0);
    // Filling phase 0 with a same-period job leaves 2 as the lowest untouched phase.
    jobs.push_back(Job(300, 0));
    EXPECT_EQ(PhaseFor(300, jobs), 2);
}

TEST(SchedulerPhase, AllPhasesTakenPicksTheLeastCrowded)
{
    // 300 ms (12 ticks) with every phase taken once and phases 0..2 twice.
    JobList jobs;
    for (int c = 0; c < 12; ++c)
        jobs.push_back(Job(300, c));
    for (int c = 0; c < 3; ++c)
        jobs.push_back(Job(300, c));
    // Every phase is taken at least once, so the least crowded one wins; phases 3 to 11 are tied
    // at one use, and the lowest, 3, is chosen.
    EXPECT_EQ(PhaseFor(300, jobs), 3);
}

TEST(SchedulerPhase, ShortJobsGetARandomPhaseInRange)
{
    JobList jobs;
    auto job = Job(250); // 10 ticks
    for (int r : {0, 9, 42, -3}) {
        // The random source is asked for the period in ticks, here 10. Results out of range, such
        // as 42 or -3, still end in a phase from 0 to 9.
        const int phase = TkvSchedulerThread::AssignPhase(*job, jobs, [r](std::int32_t n) {
            EXPECT_EQ(n, 10);
            return r;
        });
        EXPECT_GE(phase, 0);
        EXPECT_LT(phase, 10);
    }
    for (int i = 0; i < 50; ++i) {
        // With no random source, a built-in one is used, and it also stays within the period.
        const int phase = TkvSchedulerThread::AssignPhase(*job, jobs, nullptr);
        EXPECT_GE(phase, 0);
        EXPECT_LT(phase, 10);
    }
}

TEST(SchedulerThread, FiresPeriodicallyAndStopsFiringAfterStop)
{
    auto scheduler = TkvThread::Start<TkvSchedulerThread>();
    std::atomic<int> fired{0};
    // Posting is replaced by a counter, so the 50 ms job's firings can be counted without
    // delivering messages.
    scheduler->SetPost([&](platform::WindowTarget*, std::uint32_t, std::int32_t) { ++fired; });
    scheduler->AddJob(4045, &g_target, nullptr, 50, true, 0);
    const auto deadline = steady_clock::now() + seconds(5);
    while (fired.load() < 3 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(5));
    EXPECT_GE(fired.load(), 3);

    scheduler->Stop();
    // A pass already running when Stop is called may still post, so the count is taken after a
    // grace period longer than one 50 ms period.
    std::this_thread::sleep_for(milliseconds(60)); // a pass in progress may still post
    const int atStop = fired.load();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(fired.load(), atStop);
    // Stop only halts firing; Terminate ends the thread, and WaitFor confirms that it finished.
    scheduler->Terminate();
    EXPECT_TRUE(scheduler->WaitFor(5000));
}

TEST(SchedulerThread, GlobalStartAndStop)
{
    StartScheduler();
    ASSERT_TRUE(SchedulerThread);
    SchedulerThread->AddJob(4045, &g_target, nullptr, 2500, true, 0);
    EXPECT_EQ(SchedulerThread->JobCount(), 1u);
    auto held = SchedulerThread.load();
    const auto start = steady_clock::now();
    StopScheduler();
    EXPECT_FALSE(SchedulerThread);
    // With a 2500 ms job, the thread may be in a long sleep, yet StopScheduler returns with the
    // thread finished, well within 2 s.
    EXPECT_TRUE(held->Finished()) << "the stop waits for the thread, even mid-sleep";
    EXPECT_LT(steady_clock::now() - start, seconds(2));
    SchedulerThread->Stop(); // a late caller reaches an inert scheduler
}
