#pragma once
// Worker threads with a start gate, a non-blocking try-lock, and an integer carrier object.
//
// A worker is always fully constructed before its operating-system thread starts: create one
// with TkvThread::Start<T>(...) (gate opened at once), Launch<T>(...) (the creator opens the gate
// later) or StartParked<T>(...) (as Launch, and waits until the thread sits at its gate). The gate
// latches: opened before the thread gets there, it lets the thread pass at once, so only a creator
// that needs to see the thread parked waits for it. The running thread holds a shared reference to
// its own object and drops it when its body returns, so the object frees itself when nobody else
// holds it; owners keep a shared_ptr or weak_ptr and therefore never touch a freed thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

enum class TkvThreadPriority { BelowNormal, Normal };

class TkvThread : public std::enable_shared_from_this<TkvThread> {
public:
    virtual ~TkvThread();
    TkvThread(const TkvThread&) = delete;
    TkvThread& operator=(const TkvThread&) = delete;

    // Builds the worker, starts its thread and opens its gate; waits for nothing.
    template <class T, class... Args>
    static std::shared_ptr<T> Start(Args&&... args)
    {
        auto thread = Launch<T>(std::forward<Args>(args)...);
        thread->OpenGate();
        return thread;
    }
    // Builds the worker and starts its thread, which heads for its gate; returns at once.
    template <class T, class... Args>
    static std::shared_ptr<T> Launch(Args&&... args)
    {
        auto thread = std::make_shared<T>(std::forward<Args>(args)...);
        thread->LaunchThread();
        return thread;
    }
    // As Launch, and returns once the thread sits at its gate.
    template <class T, class... Args>
    static std::shared_ptr<T> StartParked(Args&&... args)
    {
        auto thread = Launch<T>(std::forward<Args>(args)...);
        thread->WaitUntilWaiting(5);
        return thread;
    }

    bool IsWaiting();
    // Returns once the thread sits at its gate (or has passed it), or when it or the application
    // is terminating (seen within SleepMs).
    void WaitUntilWaiting(int SleepMs);
    void OpenGate();

    // The terminate request: the body ends at its loop's next test of Terminated().
    void Terminate();
    bool Terminated() const { return terminated_.load(); }
    // Whether the body has returned.
    bool Finished() const;
    // Waits at most Ms milliseconds for the body to return; true when it has.
    bool WaitFor(std::uint32_t Ms) const;

    // Below normal by default; applied when the thread passes its gate (or at once if it has).
    // Failure to change the scheduling priority is ignored.
    void SetPriority(TkvThreadPriority Priority);

protected:
    TkvThread();
    // The first step of every body: parks until OpenGate, or until the thread or the
    // application is terminating. The body goes on afterwards in every case.
    void WaitAtGate();
    // The thread body.
    virtual void Execute() = 0;
    // Sleeps Ms milliseconds, ending early on a terminate request; false when terminated.
    bool SleepFor(std::uint32_t Ms);
    // Whether the body's loop should stop: the terminate request or the application's end.
    bool ShouldStop() const;

private:
    struct Completion {
        mutable std::mutex lock;
        mutable std::condition_variable done;
        bool finished = false;
    };

    void LaunchThread();
    void ApplyPriority();

    // Guards the gate, Waiting and the sleeps; the condition also wakes on Terminate and when the
    // thread reaches its gate.
    std::mutex gateLock_;
    std::condition_variable gateSignal_;
    bool gateOpen_ = false;
    bool waiting_ = false;
    bool passedGate_ = false;
    std::atomic<bool> terminated_{false};
    std::atomic<TkvThreadPriority> priority_{TkvThreadPriority::BelowNormal};
    std::atomic<int> tid_{0};
    std::shared_ptr<Completion> completion_;
};

// A busy flag, not an ownership: not re-entrant, and any thread may leave it.
class TkvTryCriticalSection {
public:
    // Takes the lock if it is free; never waits.
    bool TryEnter();
    // Tries every 10 ms until the lock is taken; no time limit.
    void Enter();
    void Leave();
    bool IsBusy();

private:
    std::mutex lock_;
    bool Busy = false;
};

// Carries one integer, e.g. as the object of a string-list entry.
class TkvIndexMapper {
public:
    explicit TkvIndexMapper(std::int32_t index) : Index(index) {}
    std::int32_t Index;
};

// A process-wide object reference that any thread may read while another clears it. Reading
// through -> keeps the object alive for the whole call; on an empty reference it yields an
// inert, never-started object (made on first need and kept for the process's life), so a late
// call after shutdown does nothing instead of crashing. Define instances as references to
// heap-allocated holders so that nothing runs at static destruction.
template <class T>
class TkvGlobal {
public:
    std::shared_ptr<T> load() const { return ptr_.load(); }
    void store(std::shared_ptr<T> p) { ptr_.store(std::move(p)); }
    std::shared_ptr<T> exchange(std::shared_ptr<T> p) { return ptr_.exchange(std::move(p)); }
    explicit operator bool() const { return ptr_.load() != nullptr; }
    std::shared_ptr<T> operator->() const
    {
        if (auto p = ptr_.load())
            return p;
        static auto* inert = new std::shared_ptr<T>(T::MakeInert());
        return *inert;
    }

private:
    std::atomic<std::shared_ptr<T>> ptr_;
};
