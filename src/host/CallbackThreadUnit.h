#pragma once
// The host-feed threads: one per inbox, each delivering its inbox's jobs to its own host object
// (snapshots, depth, history), and the dispose thread that returns finished jobs to the pool.
//
// A delivery thread takes its whole inbox at once and delivers the batch with as few host calls
// as it can (up to 1000 records in one bulk call, ten in one call, or one); it yields after an
// adaptive number of calls, and after its first failed call it stops delivering for good and
// its inbox refuses new jobs until a new thread replaces it.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "host/Corvalent_TLB.h"
#include "host/DataStreamUnit.h"
#include "support/ThreadSupportUnit.h"

class TCorvalentCallbackThread : public TkvThread {
public:
    // Generation: the number the inbox was reset for (Inbox->Reset(Generation)) before this thread
    // was made; the thread serves the inbox only while the inbox still names it.
    TCorvalentCallbackThread(std::uint64_t Generation, bool CreateOwnCallback, bool UseGroupsOf10, bool UseBulk,
                             TCorvalentCallbackObject* Inbox, ICVDataServerCallbackPtr Callback);
    ~TCorvalentCallbackThread() override;

    // A number for a thread still to be made: resetting its inbox for it ahead of time keeps what is
    // queued from then on for that thread, and no earlier thread can take or stop the inbox.
    static std::uint64_t NewGeneration();

    // Resets the inbox for a new thread (stale jobs go back to the pool, it accepts again and is
    // served by that thread from now on), builds a thread of class T and starts it, and opens its
    // gate unless CreateSuspended. Waits for nothing: the gate lets the thread pass whenever it
    // gets there after being opened.
    template <class T>
    static std::shared_ptr<T> Create(bool CreateSuspended, bool CreateOwnCallback, bool UseGroupsOf10, bool UseBulk,
                                     TCorvalentCallbackObject* Inbox, ICVDataServerCallbackPtr Callback)
    {
        const std::uint64_t generation = NewGeneration();
        Inbox->Reset(generation);
        return CreateFor<T>(generation, CreateSuspended, CreateOwnCallback, UseGroupsOf10, UseBulk, Inbox,
                            std::move(Callback));
    }
    // As Create, for an inbox that has already been reset for Generation.
    template <class T>
    static std::shared_ptr<T> CreateFor(std::uint64_t Generation, bool CreateSuspended, bool CreateOwnCallback,
                                        bool UseGroupsOf10, bool UseBulk, TCorvalentCallbackObject* Inbox,
                                        ICVDataServerCallbackPtr Callback)
    {
        auto thread = TkvThread::Launch<T>(Generation, CreateOwnCallback, UseGroupsOf10, UseBulk, Inbox,
                                           std::move(Callback));
        if (!CreateSuspended)
            thread->OpenGate();
        return thread;
    }

    std::uint64_t Generation() const { return generation_; }
    bool Active() const { return Active_.load(); }
    std::int32_t SleepMs() const { return SleepMs_.load(); }
    std::int32_t CallsPerSlice() const { return CallsPerSlice_.load(); }

    // Test seam: the millisecond tick of the slices (nullptr restores the real tick).
    static void SetClock(std::function<std::uint32_t()> clock);

protected:
    void Execute() override;
    void Run();
    void ProcessBatch();

    // Delivering operations: each hands the jobs it delivers to DisposeJob, whatever the outcome.
    virtual bool DeliverOne();
    virtual bool DeliverTen();
    virtual bool DeliverBulk(std::int32_t& Count);
    // The batch has just been taken from the inbox.
    virtual void Taken() {}
    // The thread has made or been handed its host object, or failed to, and is about to deliver.
    virtual void Started() {}
    // After a failed call, or without a host object: the thread delivers nothing more, its inbox
    // refuses, and what it holds goes back (history's to its inbox); one log line.
    void StopDelivering();

    bool CreateOwnCallback;
    bool UseGroupsOf10;
    bool UseBulk;
    TCorvalentCallbackObject* Inbox;
    TDataStreamList Batch;
    ICVDataServerCallbackPtr HandedIn;   // a callback given by the creator
    ICVDataServerCallbackPtr Callback;
    std::array<TDataStreamJob*, 10> Jobs{};

private:
    void DisposeHeld();

    const std::uint64_t generation_;
    std::atomic<bool> Active_{true};
    std::atomic<std::int32_t> SleepMs_{100};
    std::atomic<std::int32_t> CallsPerSlice_{1};
};

class TSnapshotServerThread : public TCorvalentCallbackThread {
public:
    using TCorvalentCallbackThread::TCorvalentCallbackThread;

protected:
    bool DeliverOne() override;
    bool DeliverTen() override;
    bool DeliverBulk(std::int32_t& Count) override;
};

class TDepthServerThread : public TCorvalentCallbackThread {
public:
    using TCorvalentCallbackThread::TCorvalentCallbackThread;

protected:
    bool DeliverOne() override;
    bool DeliverTen() override;
};

// Records of a request that this host already holds are not sent to it again, and none that
// would leave it a gap (ScreenHistoryBatch). A call not answered in time counts as delivered: its
// records may well have arrived, and asking the broker again would cost the user history. A call
// of ten that the host refuses charges none of its records: they wait for the next thread, which
// sends each alone. A thread without a host object touches neither the inbox nor what a host holds.
class THistoryServerThread : public TCorvalentCallbackThread {
public:
    using TCorvalentCallbackThread::TCorvalentCallbackThread;

protected:
    bool DeliverOne() override;
    bool DeliverTen() override;
    void Taken() override;
    void Started() override;

private:
    // After a call: the records count as the host's when it answered success, or did not answer
    // in time (they may have arrived); an error answer or an unreachable host leaves them lost.
    // True when they count as the host's.
    bool Handed(platform::HRESULT Result, std::size_t Count);
};

class TDataDisposeThread : public TCorvalentCallbackThread {
public:
    using TCorvalentCallbackThread::TCorvalentCallbackThread;

protected:
    bool DeliverOne() override;
};

// The registered threads. A registered thread is kept alive by its global; one that has ended
// on its own (an escaped exception) counts as not registered. While a start waits for the
// previous thread of its kind to end (below), none is registered.
std::shared_ptr<TCorvalentCallbackThread> SnapshotServerThread();
std::shared_ptr<TCorvalentCallbackThread> DepthServerThread();
std::shared_ptr<TCorvalentCallbackThread> HistoryServerThread();
std::shared_ptr<TCorvalentCallbackThread> DataDisposeThread();

// Main thread only, and none of them waits for a thread. A start routine does nothing while its
// thread is registered (also when it has become inactive); a callback handed in is used instead
// of an own host object.
//
// At most one thread of a kind is registered and at most one more is still ending, however fast
// streaming is restarted. A start that finds the previous thread told to stop but not yet ended
// is deferred: the inbox is reset for the coming thread at once, so what is queued from now on is
// kept for it, and the thread is made on the main thread as soon as the old one has ended (an
// idle one ends at once; one in a host call or waiting for the host's factory when that is over).
// Further starts meanwhile change nothing; a stop cancels the deferred start.
void StartSnapshotServer(ICVDataServerCallbackPtr Callback = nullptr);
void StartDepthServer(ICVDataServerCallbackPtr Callback = nullptr);
void StartHistoryServer(ICVDataServerCallbackPtr Callback = nullptr);
void StartDisposeThread();
// Tell the thread to terminate and unregister it, and cancel a deferred start. A delivery
// thread's inbox is closed (Close): nothing waits there for a thread that is not coming, and
// what is queued until the next start is refused.
void StopSnapshotServer();
void StopDepthServer();
void StopHistoryServer();
void StopDisposeThread();

// The end of the program: stops every host-feed thread as above and gives those still running
// (registered or ending, the dispose thread too) up to Ms in all to end. True when none is left,
// so none can be inside a host call any more; false when one still is (it sits in a slow host
// call or the host's factory).
bool EndHostFeedThreads(std::uint32_t Ms);
