#include "support/ThreadSupportUnit.h"

#include "platform/Messages.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

int CurrentTid()
{
    return static_cast<int>(::syscall(SYS_gettid));
}

// The process's own nice value is "normal"; below normal is one step nicer.
int NiceFor(TkvThreadPriority priority)
{
    errno = 0;
    int base = ::getpriority(PRIO_PROCESS, 0);
    if (base == -1 && errno != 0)
        base = 0;
    return priority == TkvThreadPriority::BelowNormal ? base + 1 : base;
}

} // namespace

TkvThread::TkvThread() : completion_(std::make_shared<Completion>()) {}

TkvThread::~TkvThread() = default;

void TkvThread::LaunchThread()
{
    auto self = shared_from_this();
    auto completion = completion_;
    std::thread([self = std::move(self), completion]() mutable {
        self->tid_.store(CurrentTid());
        try {
            self->Execute();
        } catch (...) {
            // A body's exception ends the thread quietly, as every worker's handler would.
        }
        // Free on terminate: drop the thread's own reference; the object goes when the last
        // owner has let go too. Nothing of the object is touched after this line.
        self.reset();
        std::lock_guard lock(completion->lock);
        completion->finished = true;
        completion->done.notify_all();
    }).detach();
}

bool TkvThread::IsWaiting()
{
    std::lock_guard lock(gateLock_);
    return waiting_;
}

void TkvThread::WaitUntilWaiting(int SleepMs)
{
    for (;;) {
        {
            std::unique_lock lock(gateLock_);
            if (gateSignal_.wait_for(lock, std::chrono::milliseconds(SleepMs),
                                     [this] { return waiting_ || passedGate_ || terminated_.load(); }))
                return;
        }
        if (platform::Terminating() || Finished())
            return;
    }
}

void TkvThread::OpenGate()
{
    std::lock_guard lock(gateLock_);
    gateOpen_ = true;
    gateSignal_.notify_all();
}

void TkvThread::WaitAtGate()
{
    std::unique_lock lock(gateLock_);
    waiting_ = true;
    gateSignal_.notify_all();   // a creator may wait for the thread to get here
    for (;;) {
        // A terminate request wakes the wait at once; the application's end is seen within 500 ms.
        gateSignal_.wait_for(lock, std::chrono::milliseconds(500),
                             [this] { return gateOpen_ || terminated_.load(); });
        if (gateOpen_) {
            gateOpen_ = false; // the gate closes behind the thread
            break;
        }
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
        if (terminated_.load() || platform::Terminating())
            break;
    }
    waiting_ = false;
    passedGate_ = true;
    lock.unlock();
    ApplyPriority();
}

void TkvThread::Terminate()
{
    terminated_.store(true);
    std::lock_guard lock(gateLock_);
    gateSignal_.notify_all();
}

bool TkvThread::Finished() const
{
    std::lock_guard lock(completion_->lock);
    return completion_->finished;
}

bool TkvThread::WaitFor(std::uint32_t Ms) const
{
    std::unique_lock lock(completion_->lock);
    return completion_->done.wait_for(lock, std::chrono::milliseconds(Ms),
                                       [this] { return completion_->finished; });
}

void TkvThread::SetPriority(TkvThreadPriority Priority)
{
    priority_.store(Priority);
    bool passed;
    {
        std::lock_guard lock(gateLock_);
        passed = passedGate_;
    }
    if (passed)
        ApplyPriority();
}

void TkvThread::ApplyPriority()
{
    int tid = tid_.load();
    if (tid != 0)
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceFor(priority_.load()));
}

bool TkvThread::SleepFor(std::uint32_t Ms)
{
    // A zero wait on the condition still costs a trip through the kernel's scheduler.
    if (Ms == 0)
        return !terminated_.load();
    std::unique_lock lock(gateLock_);
    return !gateSignal_.wait_for(lock, std::chrono::milliseconds(Ms), [this] { return terminated_.load(); });
}

bool TkvThread::ShouldStop() const
{
    return terminated_.load() || platform::Terminating();
}

bool TkvTryCriticalSection::TryEnter()
{
    std::lock_guard lock(lock_);
    if (Busy)
        return false;
    Busy = true;
    return true;
}

void TkvTryCriticalSection::Enter()
{
    while (!TryEnter())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void TkvTryCriticalSection::Leave()
{
    std::lock_guard lock(lock_);
    Busy = false;
}

bool TkvTryCriticalSection::IsBusy()
{
    std::lock_guard lock(lock_);
    return Busy;
}
