/*
 * Runs a background thread that delivers queued window messages. Posters put pooled event records
 * on Incoming under IncomingLock. Each pass of Run tries to deliver one ready record from Pending
 * under PendingLock, then moves up to kTransferPerPass records from Incoming to Pending and drops
 * unique duplicates. Delivery goes through a replaceable poster, by default a PostMessage to the
 * target's window, and a failed record is retried or dropped according to its RetryMode. The
 * posted and delivered counters let outside tools see whether the queue drains.
 */
#include "support/EventQueueThreadUnit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// Both globals are made with new and never deleted, so the references stay usable for the whole
// life of the process.
TkvGlobal<TkvEventQueueBuffer>& EventQueueBuffer = *new TkvGlobal<TkvEventQueueBuffer>;
TkvGlobal<TkvEventQueueThread>& EventQueueThread = *new TkvGlobal<TkvEventQueueThread>;

// The retry bookkeeping is reset as well, because a pooled record may carry Attempts and series
// state from its previous use.
void TkvEventObject::Setup(platform::WindowTarget* target, std::uint32_t msg, platform::WPARAM wParam,
                           platform::LPARAM lParam, std::int32_t retryMode, std::uint32_t delay, bool unique,
                           std::uint64_t now)
{
    Target = target;
    Msg = msg;
    WParam = wParam;
    LParam = lParam;
    RetryMode = retryMode;
    Delay = delay;
    Unique = unique;
    PostTick = now;
    Attempts = 0;
    FirstAttemptTick = 0;
    SeriesStarted = false;
}

// Without an explicit buffer the queue shares the global one. If that is still empty, PostEvent
// refuses all records.
TkvEventQueueThread::TkvEventQueueThread(std::shared_ptr<TkvEventQueueBuffer> Buffer)
    : buffer_(Buffer ? std::move(Buffer) : EventQueueBuffer.load()), poster_(&TkvEventQueueThread::DefaultPoster)
{
}

TkvEventQueueThread::~TkvEventQueueThread()
{
    {
        // Records still queued go back to the pool, so the shared buffer's free count recovers
        // when a queue is destroyed.
        std::lock_guard lock(PendingLock);
        for (auto* ev : Pending)
            ReturnToPool(ev);
        Pending.clear();
    }
    std::lock_guard lock(IncomingLock);
    for (auto* ev : Incoming)
        ReturnToPool(ev);
    Incoming.clear();
}

std::shared_ptr<TkvEventQueueThread> TkvEventQueueThread::MakeInert()
{
    // The queue is terminated at once, so PostEvent drops every record offered to it.
    auto queue = std::make_shared<TkvEventQueueThread>();
    queue->Terminate();
    return queue;
}

bool TkvEventQueueThread::DefaultPoster(platform::WindowTarget* Target, std::uint32_t Msg, platform::WPARAM WParam,
                                        platform::LPARAM LParam, platform::DWORD& Error)
{
    // The queue never creates a window, and never touches the target itself: it may be gone by
    // now. A target without a window, or one that is gone, counts as delivered.
    const platform::HWND window = platform::HandleOf(Target);
    if (window == 0)
        return true;
    if (platform::PostMessage(window, Msg, WParam, LParam))
        return true;
    Error = platform::GetLastError();
    return false;
}

void TkvEventQueueThread::SetPoster(Poster poster)
{
    std::lock_guard lock(PendingLock);
    // An empty poster restores the default. DeliverNext calls the poster under PendingLock, so
    // swapping it here never overlaps a delivery.
    poster_ = poster ? std::move(poster) : Poster(&TkvEventQueueThread::DefaultPoster);
}

void TkvEventQueueThread::SetTickSource(TickSource ticks)
{
    // Both list locks are taken, in scoped_lock's deadlock-avoiding way, so the tick source cannot
    // change while either list is in use.
    std::scoped_lock lock(IncomingLock, PendingLock);
    ticks_ = std::move(ticks);
}

void TkvEventQueueThread::ReturnToPool(TkvEventObject*& ev)
{
    if (buffer_)
        buffer_->Release(ev);
    else
        delete std::exchange(ev, nullptr);
}

void TkvEventQueueThread::PostEvent(platform::WindowTarget* Target, std::uint32_t Msg, platform::WPARAM WParam,
                                    platform::LPARAM LParam, int RetryMode, int Delay, bool Unique)
{
    // A terminated queue will never deliver again: accepting records would only pile them up.
    if (Terminated() || !buffer_)
        return;
    try {
        std::lock_guard lock(IncomingLock);
        // When every pooled record is out, Acquire makes an extra one. If that throws, the outer
        // handler drops the message.
        TkvEventObject* ev = buffer_->Acquire();
        ev->Setup(Target, Msg, WParam, LParam, RetryMode, static_cast<std::uint32_t>(Delay), Unique, Now());
        try {
            Incoming.push_back(ev);
            // The counter rises only after the push succeeds, so a record that failed to queue is
            // never counted as posted.
            posted_.fetch_add(1);
        } catch (...) {
            ReturnToPool(ev);
        }
    } catch (...) {
        // The message is simply not queued.
    }
}

void TkvEventQueueThread::Pause()
{
    std::lock_guard lock(PendingLock);
    Paused = true;
}

std::size_t TkvEventQueueThread::PendingCount()
{
    std::lock_guard lock(PendingLock);
    return Pending.size();
}

std::size_t TkvEventQueueThread::IncomingCount()
{
    std::lock_guard lock(IncomingLock);
    return Incoming.size();
}

void TkvEventQueueThread::TransferIncoming()
{
    // Bounded per pass so that delivery keeps going during a flood of posts. The two list locks
    // are never held together.
    for (int n = 0; n < kTransferPerPass; ++n) {
        TkvEventObject* ev;
        {
            std::lock_guard lock(IncomingLock);
            if (Incoming.empty())
                return;
            ev = Incoming.front();
            Incoming.pop_front();
        }
        std::lock_guard lock(PendingLock);
        // Two messages are equal when the target, the message and both parameters match. Only
        // records already on Pending are compared, not those still on Incoming.
        if (ev->Unique) {
            const bool duplicate = std::any_of(Pending.begin(), Pending.end(), [ev](const TkvEventObject* p) {
                return p->Target == ev->Target && p->Msg == ev->Msg && p->WParam == ev->WParam &&
                       p->LParam == ev->LParam;
            });
            if (duplicate) {
                // The equal message waiting delivers it: counted as delivered, so that whoever
                // compares the two counts sees the queue drain.
                delivered_.fetch_add(1);
                ReturnToPool(ev);
                continue;
            }
        }
        try {
            Pending.push_back(ev);
        } catch (...) {
            ReturnToPool(ev);
        }
    }
}

bool TkvEventQueueThread::DeliverNext()
{
    std::lock_guard lock(PendingLock);
    if (Pending.empty())
        return true;

    const std::uint64_t now = Now();
    auto ready = std::find_if(Pending.begin(), Pending.end(), [now](const TkvEventObject* ev) {
        if (ev->Delay == 0)
            return true;
        // The elapsed time is an absolute difference, so a tick earlier than PostTick also counts
        // toward the delay.
        const auto elapsed = static_cast<std::int64_t>(now - ev->PostTick);
        return static_cast<std::uint64_t>(elapsed < 0 ? -elapsed : elapsed) >= ev->Delay;
    });
    if (ready == Pending.end())
        return true;
    // The first ready record, not necessarily the oldest, is moved to the head, because every
    // later step works only on the head.
    if (ready != Pending.begin()) {
        TkvEventObject* ev = *ready;
        Pending.erase(ready);
        Pending.push_front(ev);
    }

    TkvEventObject* ev = Pending.front();
    if (!ev->SeriesStarted) {
        // The series clock starts at the first attempt, not at posting, so time spent waiting out
        // the delay does not count against the retry limit.
        ev->FirstAttemptTick = Now();
        ev->SeriesStarted = true;
    }

    platform::DWORD error = 0;
    bool delivered;
    try {
        delivered = poster_(ev->Target, ev->Msg, ev->WParam, ev->LParam, error);
    } catch (...) {
        // A poster that throws counts as having delivered, so its record is dropped rather than
        // retried.
        delivered = true;
    }

    if (delivered)
        delivered_.fetch_add(1);
    // Delivery, an invalid-window error and RetryMode 0 end the record at once; otherwise the mode
    // decides. Mode 1 drops after one failure, and mode 2 drops at the sixth failure (Attempts 6 >
    // 5). Modes 3 and 4 act once the series passes kRetrySeriesMs, and any other mode retries
    // without end.
    bool drop = delivered || error == platform::ERROR_INVALID_WINDOW_HANDLE || ev->RetryMode == 0;
    if (!drop) {
        ++ev->Attempts;
        const std::uint64_t series = Now() - ev->FirstAttemptTick;
        switch (ev->RetryMode) {
        case 1:
            drop = true;
            break;
        case 2:
            drop = ev->Attempts > 5;
            break;
        case 3:
            drop = series > kRetrySeriesMs;
            break;
        case 4:
            if (series > kRetrySeriesMs) {
                // Let the events behind it go first; it starts a new series when tried again.
                Pending.pop_front();
                ev->FirstAttemptTick = 0;
                ev->SeriesStarted = false;
                Pending.push_back(ev);
                return false;
            }
            break;
        default:
            break;
        }
    }
    if (drop) {
        Pending.pop_front();
        ReturnToPool(ev);
        // Returns false while records remain, so Run goes on to the next one without the idle
        // sleep.
        return Pending.empty();
    }
    // Still at the head: the next attempt comes after the idle sleep.
    return true;
}

void TkvEventQueueThread::Execute()
{
    // Run starts only after the gate opens, and an exception that ends Run ends the thread
    // quietly.
    WaitAtGate();
    try {
        Run();
    } catch (...) {
    }
}

namespace {

// Benchmarks and the soak follow the program's queue traffic from outside: with
// CVORDERSERVER_QUEUE_STATS naming a file, the queue writes "posted delivered" there whenever they
// changed, at most every 200 ms, busy or idle (a backlog shows as posted above delivered).
class TrafficReport {
public:
    TrafficReport()
    {
        if (const char* path = std::getenv("CVORDERSERVER_QUEUE_STATS"))
            path_ = path;
    }
    void Note(std::uint64_t posted, std::uint64_t delivered)
    {
        // Nothing is written when no file is named or nothing changed. posted_ starts at the
        // largest value, so the first counts nearly always differ.
        if (path_.empty() || (posted == posted_ && delivered == delivered_))
            return;
        const std::uint64_t now = platform::GetTickCount64();
        if (now - written_ < 200)
            return;
        // The counts are written to a sibling ".new" file first, and that file is then renamed
        // onto the configured path.
        const std::string temp = path_ + ".new";
        if (std::FILE* f = std::fopen(temp.c_str(), "w")) {
            std::fprintf(f, "%llu %llu\n", static_cast<unsigned long long>(posted),
                         static_cast<unsigned long long>(delivered));
            std::fclose(f);
            std::rename(temp.c_str(), path_.c_str());
        }
        // These are updated even when the file could not be opened, so the next attempt waits for
        // another change and another 200 ms.
        posted_ = posted;
        delivered_ = delivered;
        written_ = now;
    }

private:
    std::string path_;
    std::uint64_t posted_ = ~std::uint64_t{0};
    std::uint64_t delivered_ = 0;
    std::uint64_t written_ = 0;
};

} // namespace

void TkvEventQueueThread::Run()
{
    int busy = 0;
    bool idle = false;
    TrafficReport report;
    while (!ShouldStop()) {
        {
            std::lock_guard lock(PendingLock);
            // While paused nothing is delivered, but TransferIncoming below still moves posted
            // records onto Pending.
            if (Paused) {
                idle = true;
            } else {
                try {
                    idle = DeliverNext();
                } catch (...) {
                    // keep the previous pass's result
                }
            }
        }
        report.Note(posted_.load(), delivered_.load());
        // An idle pass sleeps kIdleSleepMs. After four busy passes in a row the thread sleeps
        // busySleepMs_, so a steady stream of deliveries still gives up the CPU.
        if (idle) {
            SleepFor(kIdleSleepMs);
            busy = 0;
        } else if (++busy > 3) {
            SleepFor(busySleepMs_.load());
            busy = 0;
        }
        try {
            TransferIncoming();
        } catch (...) {
        }
    }
}

void StartEventQueue()
{
    // The pool is created before the thread, with 5000 records, so a queue constructed without a
    // buffer finds it through EventQueueBuffer.
    if (!EventQueueBuffer)
        EventQueueBuffer.store(std::make_shared<TkvEventQueueBuffer>(5000));
    if (!EventQueueThread)
        EventQueueThread.store(TkvThread::Start<TkvEventQueueThread>());
}

void StopEventQueue(std::uint32_t WaitMs)
{
    // The global is cleared first, so a later StartEventQueue makes a fresh thread. The old queue
    // stays alive through this local until the wait below ends.
    auto queue = EventQueueThread.exchange(nullptr);
    if (!queue)
        return;
    try {
        queue->Terminate();
    } catch (...) {
    }
    std::this_thread::yield();
    // Waits at most WaitMs for the thread to finish. The last local reference to the queue goes
    // when this function returns.
    queue->WaitFor(WaitMs);
}
