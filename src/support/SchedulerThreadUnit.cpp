/*
 * Runs one worker thread that posts window messages for periodic jobs. AddJob builds a
 * TkvSchedulerObject, converts its period to 25 ms ticks and, under JobLock, gives it a starting
 * Counter from AssignPhase. Run then loops: it calls Tick on the job list under the same lock,
 * which advances the counters, fires due jobs through post_ and returns the ticks until the next
 * due job. It then sleeps that long, less the time the pass took. StartScheduler and StopScheduler
 * create and retire the instance held in SchedulerThread.
 */
#include "support/SchedulerThreadUnit.h"

#include "support/EventQueueThreadUnit.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

TkvGlobal<TkvSchedulerThread>& SchedulerThread = *new TkvGlobal<TkvSchedulerThread>;

namespace {

// Jobs with periods from 300 ms to 5000 ms are spread against each other. Shorter jobs get a
// random phase and longer ones phase 0. kMaxCommonTicks bounds the common-multiple walk in
// AssignPhase.
constexpr std::int32_t kSpreadMinMs = 300;
constexpr std::int32_t kSpreadMaxMs = 5000;
constexpr std::int64_t kMaxCommonTicks = 2400;

std::uint32_t Gcd(std::uint32_t a, std::uint32_t b)
{
    while (b != 0) {
        const std::uint32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

std::int32_t RandomBelow(std::int32_t n)
{
    // There is one generator per thread, seeded once, so concurrent AddJob callers share no state.
    // The modulo keeps the result in 0..n-1.
    thread_local std::minstd_rand rng{std::random_device{}()};
    return n <= 1 ? 0 : static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(n));
}

} // namespace

TkvSchedulerObject::TkvSchedulerObject(std::uint32_t msg, platform::WindowTarget* target,
                                       std::function<bool()> callback, std::int32_t periodMs, bool enabled,
                                       std::int32_t retryMode)
    : Msg(msg), Target(target), PeriodMs(periodMs), Enabled(enabled), RetryMode(retryMode),
      PeriodTicks(TkvSchedulerThread::PeriodTicksFor(periodMs)), Callback(std::move(callback))
{
}

std::int32_t TkvSchedulerThread::PeriodTicksFor(std::int32_t PeriodMs)
{
    // 110 ms is 4.4 ticks and rounds to 4. 10 ms rounds to 0 and is raised to 1, and a negative
    // period also ends at 1.
    const auto ticks = static_cast<std::int64_t>(std::llround(static_cast<double>(PeriodMs) / kTickMs));
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(ticks, 1, INT32_MAX));
}

std::int32_t TkvSchedulerThread::AssignPhase(const TkvSchedulerObject& Job, const JobList& Jobs,
                                             const std::function<std::int32_t(std::int32_t)>& Random)
{
    const std::int32_t P = Job.PeriodTicks;
    if (Job.PeriodMs > kSpreadMaxMs)
        return 0;
    if (Job.PeriodMs < kSpreadMinMs) {
        const std::int32_t r = Random ? Random(P) : RandomBelow(P);
        return std::clamp(r, 0, P - 1);
    }

    // hits[p] counts the other jobs found to fire on the same tick as this job would if it started
    // with Counter p. hit ignores phases outside 0..P-1.
    std::vector<std::int32_t> hits(static_cast<std::size_t>(P), 0);
    auto hit = [&](std::int64_t phase) {
        if (phase >= 0 && phase < P)
            ++hits[static_cast<std::size_t>(phase)];
    };
    for (const auto& other : Jobs) {
        if (!other->Enabled || other->PeriodMs > kSpreadMaxMs)
            continue;
        const std::int64_t Q = other->PeriodTicks;
        const std::int64_t c = other->Counter;
        if (Q == P) {
            hit(c);
        } else if (Q < P) {
            const std::int64_t g = Gcd(static_cast<std::uint32_t>(Q), static_cast<std::uint32_t>(P));
            // Coprime periods line up with every phase equally often over their common multiple,
            // so they add no preference.
            if (g == 1)
                continue;
            const std::int64_t L = (Q / g) * P;
            if (L > kMaxCommonTicks)
                continue;
            // With P = 8, Q = 4 and c = 1, L = 8 and d = 5; the loop then marks 9 % 8 = 1 and 13 %
            // 8 = 5. Phase 5 fires after 3 ticks, like the other job; phase 1 fires after 7, when
            // the other job fires again.
            const std::int64_t d = P - (Q - c);
            hit(d);
            for (std::int64_t k = Q; k <= L; k += Q)
                hit((d + k) % P);
        } else {
            const std::int64_t g = Gcd(static_cast<std::uint32_t>(Q), static_cast<std::uint32_t>(P));
            if (g == 1)
                continue;
            // With P = 4, Q = 8 and c = 2, r = 6 % 4 = 2 and phase 2 is marked. That phase fires
            // at ticks 2, 6 and 10, meeting the other job at 6.
            const std::int64_t r = (Q - c) % P;
            hit((P - r) % P);
        }
    }
    // The first free phase, else the first of the least crowded.
    return static_cast<std::int32_t>(std::min_element(hits.begin(), hits.end()) - hits.begin());
}

std::int32_t TkvSchedulerThread::Tick(JobList& Jobs, std::int32_t Elapsed, const PostFn& Post)
{
    // The returned sleep never exceeds 40 ticks, even when no job is enabled.
    std::int32_t next = kMaxSleepTicks;
    // A callback may add jobs (JobLock is recursive): walk by index over the jobs present at the
    // start, so growing the list cannot invalidate the walk; new jobs join from the next pass.
    const std::size_t count = Jobs.size();
    for (std::size_t i = 0; i < count; ++i) {
        TkvSchedulerObject* job = Jobs[i].get();
        if (!job->Enabled)
            continue;
        // PeriodTicks 4, Counter 3, Elapsed 2: Counter becomes 5, remaining is -1, the job fires
        // and Counter restarts at 0.
        job->Counter += Elapsed;
        const std::int32_t remaining = job->PeriodTicks - job->Counter;
        if (remaining > 0) {
            next = std::min(next, remaining);
            continue;
        }
        // Due: ticks beyond the period are dropped.
        job->Counter = 0;
        next = std::min(next, job->PeriodTicks);
        // Jobs with no target or message still keep time above; they only skip the post.
        if (!job->Target || job->Msg == 0)
            continue;
        // An exception from a callback or a post is swallowed, so the remaining jobs of the pass
        // still run.
        try {
            if (job->Callback && !job->Callback())
                continue;
            if (Post)
                Post(job->Target, job->Msg, job->RetryMode);
        } catch (...) {
        }
    }
    return next;
}

void TkvSchedulerThread::DefaultPost(platform::WindowTarget* Target, std::uint32_t Msg, std::int32_t RetryMode)
{
    if (RetryMode != 0)
        EventQueueThread->PostEvent(Target, Msg, 0, 0, RetryMode, 0, false);
    else if (const platform::HWND window = platform::HandleOf(Target))
        (void)platform::PostMessage(window, Msg, 0, 0);
}

// post_ starts as DefaultPost, and SetPost falls back to it when given an empty function.
TkvSchedulerThread::TkvSchedulerThread() : post_(&TkvSchedulerThread::DefaultPost) {}

TkvSchedulerThread::~TkvSchedulerThread()
{
    std::lock_guard lock(JobLock);
    Jobs.clear();
}

// Stopped and terminated with no thread launched, so nothing ever runs its jobs. AddJob still
// stores them. TkvGlobal hands this out when SchedulerThread is empty.
std::shared_ptr<TkvSchedulerThread> TkvSchedulerThread::MakeInert()
{
    auto scheduler = std::make_shared<TkvSchedulerThread>();
    scheduler->Stop();
    scheduler->Terminate();
    return scheduler;
}

void TkvSchedulerThread::AddJob(std::uint32_t Msg, platform::WindowTarget* Target, std::function<bool()> Callback,
                                int PeriodMs, bool Enabled, int RetryMode)
{
    auto job = std::make_unique<TkvSchedulerObject>(Msg, Target, std::move(Callback), PeriodMs, Enabled, RetryMode);
    std::lock_guard lock(JobLock);
    // The phase is chosen under the lock, so the other jobs' Counters cannot move while they are
    // read.
    job->Counter = AssignPhase(*job, Jobs, nullptr);
    Jobs.push_back(std::move(job));
}

void TkvSchedulerThread::Stop()
{
    std::lock_guard lock(JobLock);
    Stopped = true;
}

std::size_t TkvSchedulerThread::JobCount()
{
    std::lock_guard lock(JobLock);
    return Jobs.size();
}

void TkvSchedulerThread::SetPost(PostFn post)
{
    std::lock_guard lock(JobLock);
    post_ = post ? std::move(post) : PostFn(&TkvSchedulerThread::DefaultPost);
}

void TkvSchedulerThread::Execute()
{
    WaitAtGate();
    try {
        Run();
    } catch (...) {
    }
}

void TkvSchedulerThread::Run()
{
    // Each pass advances the jobs by the ticks the previous pass meant to sleep; the work time
    // is taken off the next sleep, an overlong sleep is not made up.
    std::int32_t n = 1;
    while (!ShouldStop()) {
        const std::uint64_t start = platform::GetTickCount64();
        {
            std::lock_guard lock(JobLock);
            // A stopped scheduler ticks nothing and re-checks every 25 ms until it is terminated.
            if (Stopped) {
                n = 1;
            } else {
                try {
                    n = Tick(Jobs, n, post_);
                } catch (...) {
                    n = 1;
                }
            }
        }
        const std::uint64_t now = platform::GetTickCount64();
        // If the clock did not advance, work is 0. For example, with n = 4 the sleep is 100 ms; 30
        // ms of work leaves 70 ms.
        const std::uint64_t work = now > start ? now - start : 0;
        const std::uint64_t sleep = static_cast<std::uint64_t>(n) * kTickMs;
        // SleepFor returns early on Terminate, so the loop test sees the request at once.
        SleepFor(static_cast<std::uint32_t>(sleep > work ? sleep - work : 0));
    }
}

void StartScheduler()
{
    // The thread starts with its gate already open.
    if (!SchedulerThread)
        SchedulerThread.store(TkvThread::Start<TkvSchedulerThread>());
}

void StopScheduler(std::uint32_t WaitMs)
{
    // The global is cleared first, so calls made through it during shutdown reach the inert
    // scheduler.
    auto scheduler = SchedulerThread.exchange(nullptr);
    if (!scheduler)
        return;
    try {
        scheduler->Terminate();
    } catch (...) {
    }
    std::this_thread::yield();
    // This waits at most WaitMs for the body to return; the local shared_ptr keeps the object
    // alive meanwhile.
    scheduler->WaitFor(WaitMs);
}
