#include "host/CallbackThreadUnit.h"

#include "platform/Messages.h"

#include <algorithm>
#include <mutex>
#include <sched.h>
#include <utility>

using platform::Variant;

namespace {

std::atomic<std::uint64_t> g_nextGeneration{1};

std::mutex g_clockLock;
std::function<std::uint32_t()>* g_clock = nullptr;   // under g_clockLock; never freed

std::uint32_t Now()
{
    std::function<std::uint32_t()> clock;
    {
        std::lock_guard lock(g_clockLock);
        if (g_clock && *g_clock)
            clock = *g_clock;
    }
    if (clock)
        return clock();
    return static_cast<std::uint32_t>(platform::GetTickCount64());
}

// One bulk call carries at most this much, so a run of very large records is split over several
// calls instead of overflowing the bus's message limit.
constexpr std::size_t kMaxCallWireBytes = 16u << 20;
constexpr std::int32_t kMaxBulkRecords = 1000;
constexpr std::uint32_t kSliceMs = 250;

// A host call: false when there is no host object, the call raised or returned a failure.
template <class F>
bool HostCall(const ICVDataServerCallbackPtr& callback, F&& call)
{
    if (!callback)
        return false;
    try {
        return !platform::Failed(call(*callback));
    } catch (...) {
        return false;
    }
}

} // namespace

TCorvalentCallbackThread::TCorvalentCallbackThread(bool CreateOwnCallback, bool UseGroupsOf10, bool UseBulk,
                                                   TCorvalentCallbackObject* Inbox, ICVDataServerCallbackPtr Callback)
    : CreateOwnCallback(CreateOwnCallback),
      UseGroupsOf10(UseGroupsOf10),
      UseBulk(UseBulk),
      Inbox(Inbox),
      HandedIn(std::move(Callback)),
      generation_(g_nextGeneration.fetch_add(1))
{
    SetPriority(TkvThreadPriority::BelowNormal);
    // Stale jobs go back to the pool; from now on only this thread takes from the inbox.
    Inbox->Reset(generation_);
}

TCorvalentCallbackThread::~TCorvalentCallbackThread()
{
    // Normally empty by now (the body hands back what it holds); a thread that never ran still
    // returns its jobs.
    DisposeHeld();
}

void TCorvalentCallbackThread::SetClock(std::function<std::uint32_t()> clock)
{
    std::lock_guard lock(g_clockLock);
    if (!g_clock)
        g_clock = new std::function<std::uint32_t()>;
    *g_clock = std::move(clock);
}

void TCorvalentCallbackThread::DisposeHeld()
{
    if (Inbox != DisposeInbox)
        CountDiscardedJobs(Batch.size() + static_cast<std::size_t>(std::count_if(
                                              Jobs.begin(), Jobs.end(), [](TDataStreamJob* job) { return job; })));
    // Never delivered: an end record among them is remembered (in queue order), so the request
    // still ends.
    if (Inbox != DisposeInbox) {
        for (TDataStreamJob* job : Jobs)
            NoteUndelivered(job);
        for (TDataStreamJob* job : Batch)
            NoteUndelivered(job);
    }
    for (TDataStreamJob*& job : Jobs)
        DisposeJob(std::exchange(job, nullptr));
    while (!Batch.empty()) {
        DisposeJob(Batch.back());
        Batch.pop_back();
    }
}

void TCorvalentCallbackThread::Execute()
{
    WaitAtGate();
    if (!ShouldStop()) {
        if (HandedIn) {
            Callback = std::move(HandedIn);
        } else if (CreateOwnCallback) {
            try {
                Callback = CoCVDataServerCallback::Create();
            } catch (...) {
                Callback.reset();   // the first delivery fails and the thread goes inactive
            }
        }
        try {
            Run();
        } catch (...) {
            // Ends the thread; its registration no longer counts (see the start routines).
        }
    }
    try {
        Callback.reset();
        HandedIn.reset();
    } catch (...) {
    }
    DisposeHeld();
}

void TCorvalentCallbackThread::Run()
{
    for (;;) {
        if (Active_.load())
            ProcessBatch();
        SleepFor(static_cast<std::uint32_t>(SleepMs_.load()));
        if (ShouldStop())
            return;
    }
}

void TCorvalentCallbackThread::ProcessBatch()
{
    const auto Count = static_cast<std::int32_t>(Batch.size());
    std::int32_t Done = 0;
    std::int32_t Left = CallsPerSlice_.load();
    std::uint32_t SliceStart = Now();
    while (Done < Count) {
        bool ok;
        std::int32_t n = 0;
        if (UseBulk && Count - Done > 50) {
            ok = DeliverBulk(n);
        } else if (UseGroupsOf10 && Done + 9 < Count) {
            for (TDataStreamJob*& job : Jobs) {
                job = Batch.front();
                Batch.pop_front();
            }
            ok = DeliverTen();
            n = 10;
        } else {
            Jobs[0] = Batch.front();
            Batch.pop_front();
            ok = DeliverOne();
            n = 1;
        }
        Done += n;
        if (Inbox != DisposeInbox)
            CountDeliveredJobs(ok, static_cast<std::uint64_t>(n));
        if (!ok) {
            Active_.store(false);
            SleepMs_.store(100);
            // Nothing more goes out until a new thread: what this thread and its inbox hold goes
            // back to the pool now, not when the stream is started again, so it holds no jobs
            // the other records need. A thread that has been replaced leaves the new thread's
            // inbox alone.
            Inbox->StopAcceptingFor(generation_);
            DisposeHeld();
            return;
        }
        if (--Left > 0)
            continue;
        const std::uint32_t Elapsed = Now() - SliceStart;   // unsigned: a wrap does no harm
        std::int32_t calls = CallsPerSlice_.load();
        calls = Elapsed <= kSliceMs ? calls + 1 : calls - 1;
        if (calls < 0)
            calls = 1;
        CallsPerSlice_.store(calls);
        Left = calls;
        sched_yield();
        SliceStart = Now();
        if (ShouldStop())
            return;
    }
    SleepMs_.store(0);
    // A thread told to stop may still be here after its successor took over the inbox: it must
    // not take the successor's jobs (TakeFor checks that this thread still serves the inbox).
    if (ShouldStop() || !Inbox->TakeFor(generation_, Batch))
        SleepMs_.store(50);
}

bool TCorvalentCallbackThread::DeliverOne()
{
    DiscardJob(std::exchange(Jobs[0], nullptr));
    return false;
}

bool TCorvalentCallbackThread::DeliverTen()
{
    for (TDataStreamJob*& job : Jobs)
        DiscardJob(std::exchange(job, nullptr));
    return false;
}

bool TCorvalentCallbackThread::DeliverBulk(std::int32_t& Count)
{
    Count = 0;
    return false;
}

namespace {

std::array<Variant, 30> TenRecords(const std::array<TDataStreamJob*, 10>& jobs)
{
    std::array<Variant, 30> args;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        args[3 * i] = Variant(jobs[i]->Symbol);
        args[3 * i + 1] = jobs[i]->FieldIds;
        args[3 * i + 2] = jobs[i]->Values;
    }
    return args;
}

// The jobs of a call, once it is over: delivered, or given up when the call failed.
void Finish(TDataStreamJob*& job, bool delivered)
{
    (delivered ? DisposeJob : DiscardJob)(std::exchange(job, nullptr));
}

void FinishAll(std::array<TDataStreamJob*, 10>& jobs, bool delivered)
{
    for (TDataStreamJob*& job : jobs)
        Finish(job, delivered);
}

} // namespace

bool TSnapshotServerThread::DeliverOne()
{
    TDataStreamJob* job = Jobs[0];
    const bool ok = HostCall(Callback, [&](ICVDataServerCallback& cb) {
        return cb.SnapshotUpdate(Variant(job->Symbol), job->FieldIds, job->Values);
    });
    Finish(Jobs[0], ok);
    return ok;
}

bool TSnapshotServerThread::DeliverTen()
{
    const bool ok = HostCall(Callback, [&](ICVDataServerCallback& cb) { return cb.SnapshotUpdate10(TenRecords(Jobs)); });
    FinishAll(Jobs, ok);
    return ok;
}

bool TSnapshotServerThread::DeliverBulk(std::int32_t& Count)
{
    // Up to 1000 records, and no more than one call can carry (at least one record).
    const auto limit = static_cast<std::int32_t>(std::min<std::size_t>(Batch.size(), kMaxBulkRecords));
    Count = 0;
    std::size_t bytes = 0;
    while (Count < limit) {
        bytes += WireSizeEstimate(*Batch[static_cast<std::size_t>(Count)]);
        if (Count > 0 && bytes > kMaxCallWireBytes)
            break;
        ++Count;
    }
    const bool ok = HostCall(Callback, [&](ICVDataServerCallback& cb) {
        platform::SafeArray rows(platform::VarType::Variant, {{0, Count}, {0, 3}});
        auto& cells = rows.Variants();
        const auto n = static_cast<std::size_t>(Count);
        for (std::size_t i = 0; i < n; ++i) {
            const TDataStreamJob* job = Batch[i];
            cells[i] = Variant(job->Symbol);
            cells[i + n] = job->FieldIds;
            cells[i + 2 * n] = job->Values;
        }
        return cb.SnapshotUpdateBulk(Variant(std::move(rows)));
    });
    for (std::int32_t i = 0; i < Count; ++i) {
        (ok ? DisposeJob : DiscardJob)(Batch.front());
        Batch.pop_front();
    }
    return ok;
}

bool TDepthServerThread::DeliverOne()
{
    TDataStreamJob* job = Jobs[0];
    const bool ok = HostCall(Callback, [&](ICVDataServerCallback& cb) {
        return cb.DepthUpdate(Variant(job->Symbol), job->FieldIds, job->Values);
    });
    Finish(Jobs[0], ok);
    return ok;
}

bool TDepthServerThread::DeliverTen()
{
    const bool ok = HostCall(Callback, [&](ICVDataServerCallback& cb) { return cb.DepthUpdate10(TenRecords(Jobs)); });
    FinishAll(Jobs, ok);
    return ok;
}

bool THistoryServerThread::DeliverOne()
{
    TDataStreamJob* job = Jobs[0];
    const bool ok = HostCall(Callback, [&](ICVDataServerCallback& cb) {
        return cb.HistoryUpdate(job->Tag, job->FieldIds, job->Values, job->RowCount, job->InProgress);
    });
    Finish(Jobs[0], ok);
    return ok;
}

bool THistoryServerThread::DeliverTen()
{
    const bool ok = HostCall(Callback, [&](ICVDataServerCallback& cb) {
        std::array<THistoryUpdateArgs, 10> args;
        for (std::size_t i = 0; i < Jobs.size(); ++i)
            args[i] = THistoryUpdateArgs{Jobs[i]->Tag, Jobs[i]->FieldIds, Jobs[i]->Values, Jobs[i]->RowCount,
                                         Jobs[i]->InProgress};
        return cb.HistoryUpdate10(args);
    });
    FinishAll(Jobs, ok);
    return ok;
}

bool TDataDisposeThread::DeliverOne()
{
    ReleaseStreamJob(std::exchange(Jobs[0], nullptr));
    return true;
}

// ---- registration ----

namespace {

struct Registry {
    std::mutex lock;
    std::shared_ptr<TCorvalentCallbackThread> snapshot, depth, history, dispose;
};

Registry& Threads()
{
    static auto* registry = new Registry;   // never freed: threads may outlive main
    return *registry;
}

// The registered thread, or nullptr; a thread that has ended on its own no longer counts.
std::shared_ptr<TCorvalentCallbackThread> Registered(std::shared_ptr<TCorvalentCallbackThread>& slot)
{
    std::lock_guard lock(Threads().lock);
    if (slot && slot->Finished())
        slot.reset();
    return slot;
}

void Register(std::shared_ptr<TCorvalentCallbackThread>& slot, std::shared_ptr<TCorvalentCallbackThread> thread)
{
    std::lock_guard lock(Threads().lock);
    slot = std::move(thread);
}

void Stop(std::shared_ptr<TCorvalentCallbackThread>& slot)
{
    std::shared_ptr<TCorvalentCallbackThread> thread;
    {
        std::lock_guard lock(Threads().lock);
        thread = std::exchange(slot, nullptr);
    }
    if (thread) {
        try {
            thread->Terminate();
        } catch (...) {
        }
    }
}

} // namespace

std::shared_ptr<TCorvalentCallbackThread> SnapshotServerThread() { return Registered(Threads().snapshot); }
std::shared_ptr<TCorvalentCallbackThread> DepthServerThread() { return Registered(Threads().depth); }
std::shared_ptr<TCorvalentCallbackThread> HistoryServerThread() { return Registered(Threads().history); }
std::shared_ptr<TCorvalentCallbackThread> DataDisposeThread() { return Registered(Threads().dispose); }

void StartSnapshotServer(ICVDataServerCallbackPtr Callback)
{
    if (Registered(Threads().snapshot) || !SnapshotInbox)
        return;
    auto thread = TCorvalentCallbackThread::Create<TSnapshotServerThread>(true, true, true, true, SnapshotInbox,
                                                                          std::move(Callback));
    thread->SetPriority(TkvThreadPriority::Normal);
    thread->OpenGate();
    Register(Threads().snapshot, std::move(thread));
}

void StartDepthServer(ICVDataServerCallbackPtr Callback)
{
    if (Registered(Threads().depth) || !DepthInbox)
        return;
    Register(Threads().depth, TCorvalentCallbackThread::Create<TDepthServerThread>(false, true, true, false, DepthInbox,
                                                                                   std::move(Callback)));
}

void StartHistoryServer(ICVDataServerCallbackPtr Callback)
{
    if (Registered(Threads().history) || !HistoryInbox)
        return;
    Register(Threads().history, TCorvalentCallbackThread::Create<THistoryServerThread>(
                                    false, true, true, false, HistoryInbox, std::move(Callback)));
}

void StartDisposeThread()
{
    if (Registered(Threads().dispose) || !DisposeInbox)
        return;
    Register(Threads().dispose, TCorvalentCallbackThread::Create<TDataDisposeThread>(false, false, false, false,
                                                                                     DisposeInbox, nullptr));
}

void StopSnapshotServer() { Stop(Threads().snapshot); }
void StopDepthServer() { Stop(Threads().depth); }
void StopHistoryServer() { Stop(Threads().history); }
void StopDisposeThread() { Stop(Threads().dispose); }
