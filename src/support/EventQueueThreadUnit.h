#pragma once
// The process-wide worker that posts window messages for any thread, with a delay, a retry mode
// and optional de-duplication. Callers return at once; the queue thread posts later.
//
// Retry modes, applied when a post fails with any error but 1400 (which always drops):
//   0, 1  dropped at once
//   2     retried at the head; dropped at its 6th failed post
//   3     retried at the head; dropped at the first failure more than 1000 ms after its first attempt
//   4     retried at the head; after 1000 ms of failures it moves to the tail with a new series;
//         never dropped
//   other retried at the head until a post succeeds or fails with 1400
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/Messages.h"
#include "support/AbstractBufferUnit.h"
#include "support/ThreadSupportUnit.h"

class TkvEventObject : public TkvAbstractBufferObject {
public:
    void Setup(platform::WindowTarget* target, std::uint32_t msg, platform::WPARAM wParam,
               platform::LPARAM lParam, std::int32_t retryMode, std::uint32_t delay, bool unique,
               std::uint64_t now);

    platform::WindowTarget* Target = nullptr;
    std::uint32_t Msg = 0;
    platform::WPARAM WParam = 0;
    platform::LPARAM LParam = 0;
    std::int32_t RetryMode = 0;
    std::uint32_t Delay = 0;
    bool Unique = false;
    std::uint64_t PostTick = 0;
    std::int32_t Attempts = 0;
    // When the current series of attempts began; meaningful only while SeriesStarted.
    std::uint64_t FirstAttemptTick = 0;
    bool SeriesStarted = false;
};

class TkvEventQueueBuffer : public TkvTypedBuffer<TkvEventObject> {
public:
    explicit TkvEventQueueBuffer(std::int32_t Capacity = 5000) : TkvTypedBuffer(Capacity) {}
};

class TkvEventQueueThread : public TkvThread {
public:
    // Posts one message; returns true when delivered (a target without a window counts as
    // delivered). On failure sets Error to the post's error code.
    using Poster = std::function<bool(platform::WindowTarget* Target, std::uint32_t Msg, platform::WPARAM WParam,
                                      platform::LPARAM LParam, platform::DWORD& Error)>;
    using TickSource = std::function<std::uint64_t()>;

    // Records come from Buffer, or from the process-wide EventQueueBuffer when none is given.
    explicit TkvEventQueueThread(std::shared_ptr<TkvEventQueueBuffer> Buffer = nullptr);
    ~TkvEventQueueThread() override;

    // Any thread. Queues the message for the worker and returns at once; never throws.
    void PostEvent(platform::WindowTarget* Target, std::uint32_t Msg, platform::WPARAM WParam,
                   platform::LPARAM LParam, int RetryMode, int Delay, bool Unique);
    // Stops delivery for good; posts are still accepted. No message is posted after it returns.
    void Pause();

    // Test seams; set them before the thread starts or while it is idle.
    void SetPoster(Poster poster);
    void SetTickSource(TickSource ticks);

    // One step of the worker, exposed so that a queue that was never started can be driven by
    // hand: TransferIncoming moves at most 100 posted events to Pending, DeliverNext tries the
    // first ready one (true = idle).
    void TransferIncoming();
    bool DeliverNext();
    std::size_t PendingCount();
    std::size_t IncomingCount();
    // Messages accepted by PostEvent, and messages posted to their window or dropped as equal to
    // one waiting (de-duplication), since the start.
    std::uint64_t PostedCount() const { return posted_.load(); }
    std::uint64_t DeliveredCount() const { return delivered_.load(); }

    static bool DefaultPoster(platform::WindowTarget* Target, std::uint32_t Msg, platform::WPARAM WParam,
                              platform::LPARAM LParam, platform::DWORD& Error);
    // A never-started queue that drops every post (what a late caller reaches after shutdown).
    static std::shared_ptr<TkvEventQueueThread> MakeInert();

    static constexpr int kTransferPerPass = 100;
    static constexpr std::uint32_t kIdleSleepMs = 20;
    static constexpr std::uint32_t kBusySleepMs = 5;
    static constexpr std::uint64_t kRetrySeriesMs = 1000;

    // Milliseconds of the pause after every fourth busy pass (5). Only the delivery-rate
    // benchmark lowers it, to measure the queue's own cost.
    void SetBusySleepMs(std::uint32_t ms) { busySleepMs_ = ms; }

protected:
    void Execute() override;

private:
    void Run();
    void ReturnToPool(TkvEventObject*& ev);
    std::uint64_t Now() const { return ticks_ ? ticks_() : platform::GetTickCount64(); }

    std::shared_ptr<TkvEventQueueBuffer> buffer_;
    Poster poster_;
    TickSource ticks_;
    std::atomic<std::uint32_t> busySleepMs_{kBusySleepMs};
    std::atomic<std::uint64_t> posted_{0};
    std::atomic<std::uint64_t> delivered_{0};

    bool Paused = false;
    std::deque<TkvEventObject*> Pending;
    std::recursive_mutex PendingLock;
    std::deque<TkvEventObject*> Incoming;
    std::recursive_mutex IncomingLock;
};

extern TkvGlobal<TkvEventQueueBuffer>& EventQueueBuffer;
extern TkvGlobal<TkvEventQueueThread>& EventQueueThread;

// Makes EventQueueBuffer (5000 records), then starts EventQueueThread.
void StartEventQueue();
// Asks the queue thread to terminate and clears EventQueueThread; waits at most WaitMs for the
// thread to end. The pool stays in place.
void StopEventQueue(std::uint32_t WaitMs = 2000);
