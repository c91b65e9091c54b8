#pragma once
// The process-wide worker that posts periodic window messages. Time runs in ticks of 25 ms; each
// job has a period in ticks and a phase chosen so that it fires on ticks where few other jobs
// fire. The thread sleeps until the next job is due, at most 1 s at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Messages.h"
#include "support/ThreadSupportUnit.h"

class TkvSchedulerObject {
public:
    TkvSchedulerObject(std::uint32_t msg, platform::WindowTarget* target, std::function<bool()> callback,
                       std::int32_t periodMs, bool enabled, std::int32_t retryMode);

    std::uint32_t Msg;                 // 0 = the job posts nothing
    platform::WindowTarget* Target;    // nullptr = the job posts nothing
    std::int32_t PeriodMs;
    bool Enabled;                      // a disabled job neither advances nor fires
    std::int32_t RetryMode;            // 0 = post directly, else through EventQueueThread
    std::int32_t PeriodTicks;          // PeriodMs / 25 rounded, at least 1
    std::int32_t Counter = 0;          // ticks since the job last fired; starts at its phase
    std::function<bool()> Callback;    // asked before each firing; false skips it
};

class TkvSchedulerThread : public TkvThread {
public:
    using JobList = std::vector<std::unique_ptr<TkvSchedulerObject>>;
    // Posts one job's message (target, message, retry mode).
    using PostFn = std::function<void(platform::WindowTarget* Target, std::uint32_t Msg, std::int32_t RetryMode)>;

    TkvSchedulerThread();
    ~TkvSchedulerThread() override;

    // Any thread. Jobs cannot be removed or changed afterwards.
    void AddJob(std::uint32_t Msg, platform::WindowTarget* Target, std::function<bool()> Callback, int PeriodMs,
                bool Enabled, int RetryMode);
    // No job fires afterwards; there is no restart.
    void Stop();
    std::size_t JobCount();

    static constexpr std::uint32_t kTickMs = 25;
    static constexpr std::int32_t kMaxSleepTicks = 40;

    static std::int32_t PeriodTicksFor(std::int32_t PeriodMs);
    // The phase (starting Counter) for a new job against the jobs already registered. Random
    // gives the phase of a job shorter than 300 ms, from 0 to PeriodTicks - 1.
    static std::int32_t AssignPhase(const TkvSchedulerObject& Job, const JobList& Jobs,
                                    const std::function<std::int32_t(std::int32_t)>& Random);
    // Advances the enabled jobs by Elapsed ticks, fires those that are due through Post, and
    // returns how many ticks to sleep next (1 .. 40). Jobs that a callback adds meanwhile are
    // left for the next pass.
    static std::int32_t Tick(JobList& Jobs, std::int32_t Elapsed, const PostFn& Post);
    // The real post: retry mode 0 posts directly to a target that has a window, any other mode
    // goes through EventQueueThread without delay.
    static void DefaultPost(platform::WindowTarget* Target, std::uint32_t Msg, std::int32_t RetryMode);

    // Test seam for how fired jobs are posted.
    void SetPost(PostFn post);

    static std::shared_ptr<TkvSchedulerThread> MakeInert();

protected:
    void Execute() override;

private:
    void Run();

    bool Stopped = false;
    JobList Jobs;
    std::recursive_mutex JobLock;
    PostFn post_;
};

extern TkvGlobal<TkvSchedulerThread>& SchedulerThread;

void StartScheduler();
// Asks the scheduler thread to terminate and clears SchedulerThread; waits at most WaitMs.
void StopScheduler(std::uint32_t WaitMs = 2000);
