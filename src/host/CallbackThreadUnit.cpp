#include "host/CallbackThreadUnit.h"

#include "host/HostCallbackUnit.h"
#include "platform/Messages.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <mutex>
#include <sched.h>
#include <utility>
#include <vector>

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

// Called by a thread at the very end of its body (see the registration below).
void NoteThreadEnded(const TCorvalentCallbackThread* thread);

// Why this thread's latest host call (or the making of its host object) failed, for the one log
// line of a thread that stops delivering.
thread_local std::string t_hostFailure;

// A host call's result: the method's HRESULT, the code of what it raised, or E_FAIL when there is
// no host object.
template <class F>
platform::HRESULT HostCallResult(const ICVDataServerCallbackPtr& callback, F&& call)
{
    if (!callback)
        return platform::E_FAIL;
    try {
        const platform::HRESULT result = call(*callback);
        if (platform::Failed(result))
            t_hostFailure = "the host answered " + hostnews::HexCode(result);
        return result;
    } catch (const platform::OleError& e) {
        const platform::HRESULT code = platform::Failed(e.Code()) ? e.Code() : platform::E_FAIL;
        t_hostFailure = "(" + hostnews::HexCode(code) + ") " + e.what();
        return code;
    } catch (const std::exception& e) {
        t_hostFailure = e.what();
        return platform::E_FAIL;
    } catch (...) {
        t_hostFailure = "unknown failure";
        return platform::E_FAIL;
    }
}

// A host call: false when there is no host object, the call raised or returned a failure.
template <class F>
bool HostCall(const ICVDataServerCallbackPtr& callback, F&& call)
{
    return !platform::Failed(HostCallResult(callback, std::forward<F>(call)));
}

} // namespace

TCorvalentCallbackThread::TCorvalentCallbackThread(std::uint64_t Generation, bool CreateOwnCallback, bool UseGroupsOf10,
                                                   bool UseBulk, TCorvalentCallbackObject* Inbox,
                                                   ICVDataServerCallbackPtr Callback)
    : CreateOwnCallback(CreateOwnCallback),
      UseGroupsOf10(UseGroupsOf10),
      UseBulk(UseBulk),
      Inbox(Inbox),
      HandedIn(std::move(Callback)),
      generation_(Generation)
{
    SetPriority(TkvThreadPriority::BelowNormal);
}

std::uint64_t TCorvalentCallbackThread::NewGeneration()
{
    return g_nextGeneration.fetch_add(1);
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
    for (TDataStreamJob*& job : Jobs)
        if (job) {
            if (Inbox != DisposeInbox)
                CountDiscardedJobs(1);
            DiscardJob(std::exchange(job, nullptr));
        }
    if (Inbox == DisposeInbox) {
        while (!Batch.empty()) {
            DisposeJob(Batch.back());
            Batch.pop_back();
        }
        return;
    }
    // Never handed to the host: back to the inbox for the next thread when it keeps its records
    // (a thread of a kind is made only once the last has ended, so they stay ahead of what was
    // queued meanwhile); otherwise discarded, and an end record among them is remembered (in
    // queue order), so the request still ends.
    Inbox->PutBack(Batch);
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
            } catch (const platform::OleError& e) {
                Callback.reset();   // the first delivery fails and the thread goes inactive
                t_hostFailure = "no host object (" + hostnews::HexCode(e.Code()) + ") " + e.what();
            } catch (...) {
                Callback.reset();
                t_hostFailure = "no host object";
            }
        }
        try {
            Started();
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
    NoteThreadEnded(this);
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
        std::size_t waiting = Batch.size();   // behind the call
        if (UseBulk && Count - Done > 50) {
            ok = DeliverBulk(n);
        } else if (UseGroupsOf10 && Done + 9 < Count &&
                   std::none_of(Batch.begin(), Batch.begin() + 10, [](const TDataStreamJob* job) { return job->Alone; })) {
            for (TDataStreamJob*& job : Jobs) {
                job = Batch.front();
                Batch.pop_front();
            }
            waiting = Batch.size();
            ok = DeliverTen();
            n = 10;
        } else {
            Jobs[0] = Batch.front();
            Batch.pop_front();
            waiting = Batch.size();
            ok = DeliverOne();
            n = 1;
        }
        Done += n;
        // Records of a refused call that the thread put back to go out again are neither.
        const std::size_t putBack = Batch.size() > waiting ? Batch.size() - waiting : 0;
        if (Inbox != DisposeInbox)
            CountDeliveredJobs(ok, static_cast<std::uint64_t>(n) - putBack);
        if (!ok) {
            StopDelivering();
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
    else
        Taken();
}

void TCorvalentCallbackThread::StopDelivering()
{
    // Nothing more goes out until a new thread: what this thread and its inbox hold goes back to
    // the pool now, not when the stream is started again, so it holds no jobs the other records
    // need (history's wait for the next thread). A thread that has been replaced leaves the new
    // thread's inbox alone. The inbox refuses before the thread shows inactive, so whoever sees it
    // inactive sees a refusing inbox.
    Inbox->StopAcceptingFor(generation_);
    Active_.store(false);
    SleepMs_.store(100);
    DisposeHeld();
    // Once per thread, which delivers nothing more; a thread told to stop has a successor.
    if (ShouldStop())
        return;
    const char* what = Inbox == SnapshotInbox ? "Quotes" : Inbox == DepthInbox ? "Depth" : "History";
    HostFeedLog(std::string("Host call failed: ") + what + " to the host stop until the stream is started again: " +
                (t_hostFailure.empty() ? std::string("no host object") : t_hostFailure));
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

void THistoryServerThread::Started()
{
    // Without a host object there is no host to settle for or to screen for: the records wait,
    // untouched, for a thread that has one.
    if (!Callback) {
        StopDelivering();
        return;
    }
    SettleUnansweredEnds(Callback->Peer());
}

void THistoryServerThread::Taken()
{
    const std::string host = Callback ? Callback->Peer() : std::string();
    TDataStreamList held, lost;
    ScreenHistoryBatch(Batch, host, held, lost);
    CountDeliveredJobs(true, held.size());
    for (TDataStreamJob* job : held)
        DisposeJob(job);
    CountDiscardedJobs(lost.size());
    for (TDataStreamJob* job : lost)
        DisposeJob(job);
}

bool THistoryServerThread::Handed(platform::HRESULT Result, std::size_t Count)
{
    const bool held = !platform::Failed(Result) || Result == platform::RPC_E_TIMEOUT;
    if (!held)
        return false;
    const std::string host = Callback ? Callback->Peer() : std::string();
    for (std::size_t i = 0; i < Count; ++i)
        NoteHandedToHost(*Jobs[i], host, !platform::Failed(Result));
    return true;
}

bool THistoryServerThread::DeliverOne()
{
    TDataStreamJob* job = Jobs[0];
    const platform::HRESULT result = HostCallResult(Callback, [&](ICVDataServerCallback& cb) {
        return cb.HistoryUpdate(job->Tag, job->FieldIds, job->Values, job->RowCount, job->InProgress);
    });
    Finish(Jobs[0], Handed(result, 1));
    return !platform::Failed(result);
}

bool THistoryServerThread::DeliverTen()
{
    const platform::HRESULT result = HostCallResult(Callback, [&](ICVDataServerCallback& cb) {
        std::array<THistoryUpdateArgs, 10> args;
        for (std::size_t i = 0; i < Jobs.size(); ++i)
            args[i] = THistoryUpdateArgs{Jobs[i]->Tag, Jobs[i]->FieldIds, Jobs[i]->Values, Jobs[i]->RowCount,
                                         Jobs[i]->InProgress};
        return cb.HistoryUpdate10(args);
    });
    if (Handed(result, Jobs.size())) {
        FinishAll(Jobs, true);
    } else {
        // Refused, perhaps for one record's sake, and which one cannot be told: none is charged.
        // The history records go back ahead of the rest, each to go out alone to the next thread,
        // so that a refusal then is the record's own.
        for (auto it = Jobs.rbegin(); it != Jobs.rend(); ++it) {
            TDataStreamJob* job = std::exchange(*it, nullptr);
            if (job->Lane == TJobLane::History && !job->IsNotice && job->Asking != 0) {
                job->Alone = true;
                Batch.push_front(job);
            } else {
                DisposeJob(job);   // a notice: the next round brings another
            }
        }
    }
    return !platform::Failed(result);
}

bool TDataDisposeThread::DeliverOne()
{
    ReleaseStreamJob(std::exchange(Jobs[0], nullptr));
    return true;
}

// ---- registration ----
//
// One slot per kind of thread. A stopped thread ends on its own, but it may first sit out a host
// call (up to the call time-out) or the host's factory; a start never makes a second thread of a
// kind beside one that is still ending, and never waits for it either: it defers. The inbox is
// reset for the coming thread right away, the ending thread posts to the registry's window when
// it is done, and the main thread then makes the new thread. So a host that restarts its stream
// in a tight loop holds at most two threads (and bus connections) of each kind, and the main
// thread waits for none of them.

namespace {

// The registry's own message (its window receives nothing else); WParam: the kind.
constexpr platform::UINT kThreadEndedMsg = 1;

enum Kind : std::size_t { kSnapshot, kDepth, kHistory, kDispose, kKinds };

struct Slot {
    std::shared_ptr<TCorvalentCallbackThread> registered;
    std::shared_ptr<TCorvalentCallbackThread> ending;   // told to stop and not yet ended
    bool deferred = false;                              // a start waits for `ending` to end
    std::uint64_t deferredGeneration = 0;               // the inbox is already reset for it
    ICVDataServerCallbackPtr deferredCallback;
};

class Registry : public platform::WindowTarget {
public:
    std::mutex lock;
    std::array<Slot, kKinds> slots;

    void WndProc(platform::Message& message) override;
};

Registry& Threads()
{
    static auto* registry = new Registry;   // never freed: threads may outlive main
    return *registry;
}

TCorvalentCallbackObject* InboxOf(Kind kind)
{
    switch (kind) {
    case kSnapshot:
        return SnapshotInbox;
    case kDepth:
        return DepthInbox;
    case kHistory:
        return HistoryInbox;
    default:
        return DisposeInbox;
    }
}

// Threads the registry lets go of; declared before the lock is taken, so that a thread that goes
// with the last reference is destroyed after the lock is left.
struct Released {
    std::shared_ptr<TCorvalentCallbackThread> registered, ending;
};

// Under the registry's lock: forget threads that have ended (an ended registered thread, ended
// through an escaped exception, no longer counts).
void Settle(Slot& slot, Released& released)
{
    if (slot.registered && slot.registered->Finished())
        released.registered = std::move(slot.registered);
    if (slot.ending && slot.ending->Finished())
        released.ending = std::move(slot.ending);
}

// Makes the thread of a kind for an inbox already reset for `generation`.
std::shared_ptr<TCorvalentCallbackThread> Make(Kind kind, std::uint64_t generation, ICVDataServerCallbackPtr callback)
{
    TCorvalentCallbackObject* inbox = InboxOf(kind);
    switch (kind) {
    case kSnapshot: {
        auto thread = TCorvalentCallbackThread::CreateFor<TSnapshotServerThread>(generation, true, true, true, true, inbox,
                                                                                 std::move(callback));
        thread->SetPriority(TkvThreadPriority::Normal);
        thread->OpenGate();
        return thread;
    }
    case kDepth:
        return TCorvalentCallbackThread::CreateFor<TDepthServerThread>(generation, false, true, true, false, inbox,
                                                                       std::move(callback));
    case kHistory:
        return TCorvalentCallbackThread::CreateFor<THistoryServerThread>(generation, false, true, true, false, inbox,
                                                                         std::move(callback));
    default:
        return TCorvalentCallbackThread::CreateFor<TDataDisposeThread>(generation, false, false, false, false, inbox,
                                                                       nullptr);
    }
}

void MakeAndRegister(Kind kind, std::uint64_t generation, ICVDataServerCallbackPtr callback)
{
    auto thread = Make(kind, generation, std::move(callback));
    Registry& r = Threads();
    std::lock_guard lock(r.lock);
    r.slots[kind].registered = std::move(thread);
}

// A deferred start whose old thread has ended: make the thread now.
void StartDeferred(Kind kind)
{
    Registry& r = Threads();
    std::uint64_t generation;
    ICVDataServerCallbackPtr callback;
    Released released;
    {
        std::lock_guard lock(r.lock);
        Slot& slot = r.slots[kind];
        Settle(slot, released);
        if (!slot.deferred || slot.ending || platform::Terminating())
            return;
        slot.deferred = false;
        generation = slot.deferredGeneration;
        callback = std::move(slot.deferredCallback);
    }
    MakeAndRegister(kind, generation, std::move(callback));
}

void Registry::WndProc(platform::Message& message)
{
    if (message.Msg == kThreadEndedMsg && message.WParam < kKinds)
        StartDeferred(static_cast<Kind>(message.WParam));
}

void NoteThreadEnded(const TCorvalentCallbackThread* thread)
{
    Registry& r = Threads();
    std::lock_guard lock(r.lock);
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
        Slot& slot = r.slots[kind];
        if (slot.ending.get() != thread)
            continue;
        // The body has returned: only the self-release is left.
        slot.ending.reset();
        // Should the post fail, the next start of this kind makes the thread instead.
        if (slot.deferred)
            platform::PostMessage(platform::HandleOf(&r), kThreadEndedMsg, kind, 0);
    }
}

void Start(Kind kind, ICVDataServerCallbackPtr callback)
{
    if (!InboxOf(kind))
        return;
    Registry& r = Threads();
    Slot& slot = r.slots[kind];
    // A deferred start whose old thread has ended, its message perhaps not yet handled.
    StartDeferred(kind);
    const std::uint64_t generation = TCorvalentCallbackThread::NewGeneration();
    (void)r.Handle();   // the window exists before an ending thread may post to it
    bool defer;
    Released released;
    {
        std::lock_guard lock(r.lock);
        Settle(slot, released);
        if (slot.registered || slot.deferred)
            return;
        defer = slot.ending != nullptr;
        if (defer) {
            slot.deferred = true;
            slot.deferredGeneration = generation;
            slot.deferredCallback = std::move(callback);
        }
    }
    // From here the inbox belongs to the coming thread, deferred or not.
    InboxOf(kind)->Reset(generation);
    if (!defer)
        MakeAndRegister(kind, generation, std::move(callback));
}

void Stop(Kind kind)
{
    Registry& r = Threads();
    std::shared_ptr<TCorvalentCallbackThread> thread;
    ICVDataServerCallbackPtr cancelled;
    Released released;
    {
        std::lock_guard lock(r.lock);
        Slot& slot = r.slots[kind];
        Settle(slot, released);
        if (slot.deferred) {
            slot.deferred = false;
            cancelled = std::move(slot.deferredCallback);
        }
        thread = std::exchange(slot.registered, nullptr);
        if (thread) {
            // A thread is registered only once its predecessor has ended, so this slot is free.
            slot.ending = thread;
        }
    }
    if (thread) {
        try {
            thread->Terminate();
        } catch (...) {
        }
    }
    // The dispose path never closes: every finished job goes back through it.
    if (kind != kDispose && InboxOf(kind))
        InboxOf(kind)->Close();
}

std::shared_ptr<TCorvalentCallbackThread> Registered(Kind kind)
{
    Registry& r = Threads();
    Released released;
    std::lock_guard lock(r.lock);
    Slot& slot = r.slots[kind];
    Settle(slot, released);
    return slot.registered;
}

} // namespace

std::shared_ptr<TCorvalentCallbackThread> SnapshotServerThread() { return Registered(kSnapshot); }
std::shared_ptr<TCorvalentCallbackThread> DepthServerThread() { return Registered(kDepth); }
std::shared_ptr<TCorvalentCallbackThread> HistoryServerThread() { return Registered(kHistory); }
std::shared_ptr<TCorvalentCallbackThread> DataDisposeThread() { return Registered(kDispose); }

void StartSnapshotServer(ICVDataServerCallbackPtr Callback) { Start(kSnapshot, std::move(Callback)); }
void StartDepthServer(ICVDataServerCallbackPtr Callback) { Start(kDepth, std::move(Callback)); }
void StartHistoryServer(ICVDataServerCallbackPtr Callback) { Start(kHistory, std::move(Callback)); }
void StartDisposeThread() { Start(kDispose, nullptr); }

void StopSnapshotServer() { Stop(kSnapshot); }
void StopDepthServer() { Stop(kDepth); }
void StopHistoryServer() { Stop(kHistory); }
void StopDisposeThread() { Stop(kDispose); }

bool EndHostFeedThreads(std::uint32_t Ms)
{
    Registry& r = Threads();
    std::vector<std::shared_ptr<TCorvalentCallbackThread>> running;
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
        Stop(static_cast<Kind>(kind));
        Released released;
        std::lock_guard lock(r.lock);
        Settle(r.slots[kind], released);
        if (r.slots[kind].ending)
            running.push_back(r.slots[kind].ending);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    bool ended = true;
    for (const auto& thread : running) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ended = thread->WaitFor(static_cast<std::uint32_t>(std::max<std::int64_t>(left.count(), 0))) && ended;
    }
    return ended;
}
