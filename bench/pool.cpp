// Pool Acquire + Release of an event record against new + delete of the same record.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/EventQueueThreadUnit.h"

namespace {

// Each iteration allocates, touches and frees one record; with Threads(4) four threads do this at
// once through the global allocator.
void BM_NewDelete(benchmark::State& state)
{
    for (auto _ : state) {
        auto* ev = new TkvEventObject();
        benchmark::DoNotOptimize(ev);
        ev->Msg = 1;
        delete ev;
    }
}

void BM_PoolAcquireRelease(benchmark::State& state)
{
    // One pool built on first use and never freed; with four threads all of them acquire from and
    // release into this same pool.
    static TkvEventQueueBuffer* pool = new TkvEventQueueBuffer(5000);
    for (auto _ : state) {
        TkvEventObject* ev = pool->Acquire();
        benchmark::DoNotOptimize(ev);
        ev->Msg = 1;
        pool->Release(ev);
    }
}

// Each chained Threads call adds a run, so every benchmark is measured with one thread and with
// four.
BENCHMARK(BM_NewDelete)->Threads(1)->Threads(4);
BENCHMARK(BM_PoolAcquireRelease)->Threads(1)->Threads(4);

// The event queue's own pattern: records are taken on the posting thread and returned on the
// queue thread. Batches of 256 travel between the two through a locked hand-off.
template <bool UsePool>
void CrossThread(benchmark::State& state)
{
    constexpr int kBatch = 256;
    // A pool separate from the one above, shared by both runs of the pool variant.
    static TkvEventQueueBuffer* pool = new TkvEventQueueBuffer(5000);
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::vector<TkvEventObject*>> batches;
    bool stop = false;
    // The consumer returns records until it is told to stop and the queue is empty, so batches
    // queued before the stop are still returned.
    std::thread consumer([&] {
        for (;;) {
            std::vector<TkvEventObject*> batch;
            {
                std::unique_lock guard(lock);
                // The predicate guards against spurious wakeups and against a notify sent before
                // this wait began.
                ready.wait(guard, [&] { return stop || !batches.empty(); });
                if (batches.empty())
                    return;
                batch = std::move(batches.front());
                batches.pop_front();
                // Wakes the producer, which may be waiting for the queue to drop below four
                // batches.
                ready.notify_all();
            }
            for (TkvEventObject* ev : batch) {
                if constexpr (UsePool)
                    pool->Release(ev);
                else
                    delete ev;
            }
        }
    });
    for (auto _ : state) {
        std::vector<TkvEventObject*> batch;
        batch.reserve(kBatch);
        for (int i = 0; i < kBatch; ++i) {
            // Records are made outside the lock, so only the hand-off itself is serialised with
            // the consumer.
            TkvEventObject* ev = UsePool ? pool->Acquire() : new TkvEventObject();
            ev->Msg = 1;
            batch.push_back(ev);
        }
        // At most four batches (1024 records) wait in the queue, plus the one the consumer holds
        // and the one being built.
        std::unique_lock guard(lock);
        // Keep the consumer close behind, as the queue thread is, so the pool does not run dry.
        ready.wait(guard, [&] { return batches.size() < 4; });
        batches.push_back(std::move(batch));
        ready.notify_all();
    }
    {
        // stop is set under the lock, so the consumer cannot check it and then sleep through the
        // notify.
        std::lock_guard guard(lock);
        stop = true;
        ready.notify_all();
    }
    // Joining before returning keeps the lock, queue and flag alive while the consumer still uses
    // them, and ensures every record has gone back before the next run.
    consumer.join();
    state.SetItemsProcessed(state.iterations() * kBatch);
}
void BM_CrossThreadNewDelete(benchmark::State& state) { CrossThread<false>(state); }
void BM_CrossThreadPool(benchmark::State& state) { CrossThread<true>(state); }
// Real time, because the work is split across two threads and the timing thread's CPU time would
// leave out the consumer's share.
BENCHMARK(BM_CrossThreadNewDelete)->UseRealTime();
BENCHMARK(BM_CrossThreadPool)->UseRealTime();

// Prints the pool's speed-up over new + delete for each thread count.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The console table is printed first; then each run's time is stored under the pool or the
    // new-and-delete slot, by whether its name contains "Pool".
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            const bool pool = name.find("Pool") != std::string::npos;
            // A cross-thread iteration moves 256 records, so its real time is divided by 256 to
            // give a time per record.
            if (name.find("CrossThread") != std::string::npos)
                (pool ? crossPoolNs_ : crossNewNs_) = run.GetAdjustedRealTime() / 256;
            else
                (pool ? poolNs_ : newNs_)[run.threads] = run.GetAdjustedCPUTime();
        }
    }
    // Runs once after every benchmark, so both sides of each comparison are present; a thread
    // count measured only for one side prints nothing.
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // Speed-up is new time over pool time, e.g. 40 ns against 10 ns gives 4.00x; a zero pool
        // time is skipped to avoid dividing by zero.
        for (auto& [threads, poolNs] : poolNs_) {
            auto it = newNs_.find(threads);
            if (it != newNs_.end() && poolNs > 0)
                std::printf("threads %d: pool Acquire+Release %.1f ns, new+delete %.1f ns, pool is %.2fx faster "
                            "(target >= 2x)\n",
                            threads, poolNs, it->second, it->second / poolNs);
        }
        if (crossPoolNs_ > 0 && crossNewNs_ > 0)
            std::printf("taken on one thread, returned on another: pool %.1f ns, new+delete %.1f ns per record, "
                        "pool is %.2fx faster (target >= 2x)\n",
                        crossPoolNs_, crossNewNs_, crossNewNs_ / crossPoolNs_);
    }

private:
    // CPU time per iteration, keyed by thread count, for the single-thread benchmarks.
    std::map<int, double> poolNs_, newNs_;
    double crossPoolNs_ = 0, crossNewNs_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
