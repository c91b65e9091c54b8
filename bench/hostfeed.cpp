// The host feed against raw bulk calls. The simulated host runs in this process on a thread and
// a bus connection of its own. Two paths deliver the same quote records (symbol, four Integer
// field ids, four Double values) to it, interleaved in blocks so that both see the same load.
// Both build records while the previous ones are on their way to the host:
//   feed: the main thread queues each record to SnapshotInbox; the snapshot thread delivers them
//         (bulk calls of up to 1000 when more than 50 wait). When the quote lane holds its share
//         of the pool's jobs the sender drops the record and goes on (the program keeps such
//         updates waiting, merged per symbol; here drops are counted and printed, they are not
//         lost records);
//   raw:  one thread builds the next 1000 records while another calls SnapshotUpdateBulk with
//         the last 1000 on a host object of its own (one call's records wait at the most).
// Prints records/s reaching the host on both paths, their ratio (median and range over the
// blocks), the median and 99th percentile time from queueing to the host's receipt on the feed
// path, the peak RSS and the RSS after the first and the last block. Exit code 1 when a record
// that was not dropped is lost, one is doubled, or the pool is not back at 10000. Run it on a
// private bus:
//     dbus-run-session -- build/bench/bench_hostfeed [RECORDS_PER_PATH]
#include <QCoreApplication>
#include <QDBusConnection>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "BenchHandoff.h"
#include "BenchMemory.h"
#include "CallbackHost.h"
#include "host/CallbackThreadUnit.h"
#include "host/DataStreamUnit.h"

using platform::SafeArray;
using platform::Variant;
using platform::VarType;

using benchmem::PeakRssKb;
using benchmem::RssKb;

namespace {

using Clock = std::chrono::steady_clock;

double NowUs()
{
    return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

// What the host saw, per path: each sequence number once, and the feed path's latencies.
struct Receipts {
    std::vector<std::uint8_t> feedSeen, rawSeen, feedDropped;
    std::vector<double> latencyUs;
    std::atomic<long> feed{0}, raw{0}, doubled{0};
};

void FillRecord(std::int64_t seq, SafeArray& ids, SafeArray& values)
{
    ids = SafeArray::Vector(VarType::Integer, 4);
    values = SafeArray::Vector(VarType::Double, 4);
    for (int i = 0; i < 4; ++i)
        ids.Integers()[std::size_t(i)] = i + 1;
    values.Doubles()[0] = NowUs();
    values.Doubles()[1] = double(seq);
    values.Doubles()[2] = 100.25;
    values.Doubles()[3] = 100.5;
}

std::string SymbolOf(char path, std::int64_t seq)
{
    return std::string(1, path) + "SYM" + std::to_string(seq % 500);
}

bool WaitFor(const std::function<bool()>& done, int ms = 120000)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    const auto k = std::size_t(p * double(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(k), v.end());
    return v[k];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const long total = argc > 1 ? std::max(10000L, std::atol(argv[1])) : 1000000L;
    const int blocks = 10;
    const long perBlock = total / blocks;

    InitHostFeedUnit();
    Receipts receipts;
    receipts.feedSeen.assign(std::size_t(total), 0);
    receipts.rawSeen.assign(std::size_t(total), 0);
    receipts.feedDropped.assign(std::size_t(total), 0);
    receipts.latencyUs.reserve(std::size_t(total));

    // The host on a thread of its own.
    QThread hostThread;
    hostThread.start();
    simhost::CallbackHost* host = nullptr;
    QObject context;
    context.moveToThread(&hostThread);
    bool started = false;
    QMetaObject::invokeMethod(
        &context,
        [&] {
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("benchhost"));
            host = new simhost::CallbackHost(bus);
            QString error;
            started = host->Start(&error);
            if (!started)
                std::fprintf(stderr, "simulated host: %s\n", qPrintable(error));
            host->Feed().OnRecord([&](const simhost::FeedRecord& r) {
                const double now = NowUs();
                const auto& v = r.values.Array().Doubles();
                const auto seq = std::size_t(v[1]);
                const bool feed = r.symbol.startsWith(QLatin1Char('F'));
                std::vector<std::uint8_t>& seen = feed ? receipts.feedSeen : receipts.rawSeen;
                if (seq >= seen.size() || seen[seq]++)
                    ++receipts.doubled;
                if (feed) {
                    receipts.latencyUs.push_back(now - v[0]);
                    ++receipts.feed;
                } else {
                    ++receipts.raw;
                }
            });
        },
        Qt::BlockingQueuedConnection);
    if (!started)
        return 1;

    StartSnapshotServer();
    std::vector<double> feedRate, rawRate, ratio, feedSeconds;
    long rssFirst = 0, rssLast = 0, drops = 0;
    std::int64_t feedNext = 0, rawNext = 0;
    for (int b = 0; b < blocks; ++b) {
        // Feed path: queue from the main thread, dropping what finds no job.
        const auto t0 = Clock::now();
        const long feedBefore = receipts.feed;
        long accepted = 0;
        for (long i = 0; i < perBlock; ++i) {
            const std::int64_t seq = feedNext++;
            TDataStreamJob* job = AcquireStreamJob(TJobLane::Quote);
            if (!job) {
                receipts.feedDropped[std::size_t(seq)] = 1;
                ++drops;
                continue;
            }
            job->Symbol = SymbolOf('F', seq);
            SafeArray ids(VarType::Integer, {{0, 0}}), values(VarType::Double, {{0, 0}});
            FillRecord(seq, ids, values);
            job->FieldIds = Variant(std::move(ids));
            job->Values = Variant(std::move(values));
            QueueSnapshotJob(job);
            ++accepted;
        }
        if (!WaitFor([&] { return receipts.feed >= feedBefore + accepted; })) {
            std::fprintf(stderr, "feed block %d did not arrive\n", b);
            return 1;
        }
        const double feedSec = std::chrono::duration<double>(Clock::now() - t0).count();

        // Raw path: the same records, 1000 a call, on a connection of its own.
        const auto t1 = Clock::now();
        const long rawTarget = receipts.raw + perBlock;
        benchpipe::Handoff handoff;
        std::thread caller([&] {
            auto callback = CoCVDataServerCallback::Create();
            Variant rows;
            while (handoff.Take(rows))
                if (platform::Failed(callback->SnapshotUpdateBulk(rows)))
                    std::fprintf(stderr, "raw call failed\n");
        });
        for (long done = 0; done < perBlock;) {
            const auto n = std::int32_t(std::min<long>(1000, perBlock - done));
            SafeArray rows(VarType::Variant, {{0, n}, {0, 3}});
            auto& cells = rows.Variants();
            for (std::int32_t i = 0; i < n; ++i) {
                const std::int64_t seq = rawNext++;
                SafeArray ids(VarType::Integer, {{0, 0}}), values(VarType::Double, {{0, 0}});
                FillRecord(seq, ids, values);
                cells[std::size_t(i)] = Variant(SymbolOf('R', seq));
                cells[std::size_t(i + n)] = Variant(std::move(ids));
                cells[std::size_t(i + 2 * n)] = Variant(std::move(values));
            }
            handoff.Put(Variant(std::move(rows)));
            done += n;
        }
        handoff.Finish();
        caller.join();
        if (!WaitFor([&] { return receipts.raw >= rawTarget; })) {
            std::fprintf(stderr, "raw block %d did not arrive\n", b);
            return 1;
        }
        const double rawSec = std::chrono::duration<double>(Clock::now() - t1).count();
        feedRate.push_back(double(receipts.feed - feedBefore) / feedSec);
        feedSeconds.push_back(feedSec);
        rawRate.push_back(double(perBlock) / rawSec);
        ratio.push_back(feedRate.back() / rawRate.back());
        if (b == 0)
            rssFirst = RssKb();
        rssLast = RssKb();
    }
    StopSnapshotServer();
    const bool poolBack = WaitFor([] { return DataStreamBuffer->FreeCount() == kDataStreamJobs; }, 10000);

    long lostFeed = 0, lostRaw = 0;
    for (long i = 0; i < blocks * perBlock; ++i) {
        lostFeed += receipts.feedSeen[std::size_t(i)] == 0 && receipts.feedDropped[std::size_t(i)] == 0;
        lostRaw += receipts.rawSeen[std::size_t(i)] == 0;
    }
    // Every record has arrived: the host thread writes no more.
    const std::vector<double> lat = receipts.latencyUs;
    auto median = [](std::vector<double> v) { return Percentile(std::move(v), 0.5); };
    std::printf("records per path: %ld in %d interleaved blocks\n", blocks * perBlock, blocks);
    std::printf("feed (SnapshotInbox, bulk): %.0f records/s reaching the host (median of blocks)\n", median(feedRate));
    std::printf("feed records dropped by the sender (quote lane at its share of %lld jobs): %ld of %ld\n",
                static_cast<long long>(kQuoteJobShare), drops, blocks * perBlock);
    std::printf("raw bulk calls:             %.0f records/s (median of blocks)\n", median(rawRate));
    std::printf("ratio feed/raw: median %.2f, range %.2f..%.2f (target >= 0.5)\n", median(ratio),
                *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
    // Between blocks the snapshot thread finds its inbox empty and looks again 50 ms later.
    std::printf("feed block: median %.0f ms, of which up to 50 ms the snapshot thread's idle look at its inbox\n",
                median(feedSeconds) * 1000);
    std::printf("queue to host receipt: median %.2f ms, p99 %.2f ms\n", Percentile(lat, 0.5) / 1000,
                Percentile(lat, 0.99) / 1000);
    std::printf("lost (not dropped, never arrived): feed %ld, raw %ld; doubled %ld\n", lostFeed, lostRaw,
                receipts.doubled.load());
    std::printf("pool back at %d: %s\n", kDataStreamJobs, poolBack ? "yes" : "NO");
    std::printf("RSS after first block %ld kB, after last block %ld kB, peak %ld kB\n", rssFirst, rssLast, PeakRssKb());

    QMetaObject::invokeMethod(&context, [&] { delete host; }, Qt::BlockingQueuedConnection);
    QDBusConnection::disconnectFromBus(QStringLiteral("benchhost"));
    hostThread.quit();
    hostThread.wait();
    FinalizeHostFeedUnit();
    return lostFeed || lostRaw || receipts.doubled || !poolBack ? 1 : 0;
}
