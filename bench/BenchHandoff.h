#pragma once
// A raw path's hand-over from the thread that builds a bulk call's records to the thread that
// makes the call, so that building the next call overlaps the last one on the bus, as the
// program's senders fill jobs while its delivery thread calls. One call's records wait at the most.
#include <condition_variable>
#include <mutex>

#include "platform/Variant.h"

namespace benchpipe {

class Handoff {
public:
    // Waits while the previous call's records still wait.
    void Put(platform::Variant rows)
    {
        std::unique_lock lock(lock_);
        room_.wait(lock, [&] { return !waiting_; });
        rows_ = std::move(rows);
        waiting_ = true;
        ready_.notify_one();
    }
    void Finish()
    {
        std::lock_guard lock(lock_);
        finished_ = true;
        ready_.notify_one();
    }
    // The next call's records; false once finished and nothing waits.
    bool Take(platform::Variant& rows)
    {
        std::unique_lock lock(lock_);
        ready_.wait(lock, [&] { return waiting_ || finished_; });
        if (!waiting_)
            return false;
        rows = std::move(rows_);
        waiting_ = false;
        room_.notify_one();
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable ready_, room_;
    platform::Variant rows_;
    bool waiting_ = false, finished_ = false;
};

} // namespace benchpipe
