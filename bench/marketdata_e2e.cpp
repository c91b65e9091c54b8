// Market data end to end: the real program with the simulated broker emitting quotes for 500
// subscribed symbols as fast as it can, against a plain libdbus sender (BenchPlainSender.h: no
// code of the program) making bulk calls of 1000 quote records, both delivering to the same host:
// a plain libdbus host served on a thread of its own (BenchPlainReceiver.h), which takes far more
// than either sends, so the ratio compares the senders and not the host. (A host served by Qt's
// bus library in this process topped out at about 55k records a second, below what a plain
// receiver takes from the same sender.)
// The two take turns in blocks of equal length (which goes first alternates with the rounds), so
// both see the same load: a feed block (StartStreaming, 500 AddSymbol, measure, StopStreaming),
// then a block of the plain sender, or the other way round.
// Prints the quote records/s reaching the host through the program (median over the rounds) and
// the fields/s they carried, the records the feed dropped at its quote share and the updates it
// merged (the broker offers far more than the program can hand on), the plain sender's records/s
// and fields/s (its records as wide as the feed's), the ratio feed/plain in records and in fields
// with its 10th..90th percentile over the rounds, the
// program's CPU time per record it delivered (the work spent on records that never reach the host
// shows there), the median and 99th percentile time from the broker raising an event to the host's
// receipt of its record, the program's CPU share, and its RSS after the first and the last round
// and at its peak (each round's peak beside its rates). The broker events dropped before they
// became records are printed, and a market order placed halfway through each feed block gives
// the time from NewOrder to the host's "Filled" news during the flood (the simulated broker fills
// 5 ms after the order reaches it).
// The event's time: the simulated broker stamps its events when it raises them, kStampAheadMs
// ahead of the clock (md_time_ahead). A record of a trade (a tick with a new trade, or a trade
// update) carries the later of the program's handling time and the event's time in field 0, so
// there the broker's stamp, and the time from the broker event counts the wait in the program's
// broker-event queue too. Run it on a private bus (PROGRAM_DIR names another build's program to
// measure that one):
//     dbus-run-session -- build/bench/bench_marketdata_e2e [ROUNDS] [SECONDS_PER_BLOCK]
#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchLoop.h"
#include "BenchPlainReceiver.h"
#include "BenchPlainSender.h"
#include "common/AutomationTestBus.h"
#include "common/ProcessCpu.h"
#include "core/CVOrderServerDBUnit.h"
#include "common/OrderRoadE2ESupport.h"
#include "host/Corvalent_TLB.h"
#include "platform/DBusVariant.h"

using platform::Variant;

namespace {

// Far beyond any time an event waits in the program, so field 0 of a trade's record is the stamp.
constexpr int kStampAheadMs = 60000;


long StatusKb(qint64 pid, const char* key)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::string(key).size() + 1));
    return 0;
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    const auto k = std::size_t(p * double(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(k), v.end());
    return v[k];
}

using benchloop::Serve;
using benchloop::ServeUntil;

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    QTemporaryDir statsDir;
    const QString statsPath = statsDir.path() + QStringLiteral("/feed-stats");
    qputenv("CVORDERSERVER_FEED_STATS", statsPath.toLocal8Bit());
    OrderRoadE2E road("walk 0\nmd_rate max\nmd_unknown on\nfill_delay 5\nmd_time_ahead " + QString::number(kStampAheadMs) + "\n");
    if (!road.Error().isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(road.Error()));
        return 1;
    }
    // The raw calls go to the same bus as the program.
    qputenv("DBUS_SESSION_BUS_ADDRESS", road.Bus().Address().toUtf8());
    const qint64 pid = road.Program().processId();
    QElapsedTimer clock;
    clock.start();
    std::vector<std::atomic<qint64>> filledAt(std::size_t(rounds) + 1);
    for (auto& at : filledAt)
        at = -1;
    // The simulated host leaves the bus; the plain host takes its name, so every object the program
    // makes from now on (the news object, the delivery threads') is the plain host's.
    road.DropHost();
    benchplain::Receiver host("RAW", OrderStatus::Filled,
                              [&](std::int32_t id) {
                                  qint64 unset = -1;
                                  if (id >= 1 && id <= rounds)
                                      filledAt[std::size_t(id)].compare_exchange_strong(unset, clock.elapsed());
                              });
    if (!host.Start("Corvalent.CVDataServerCallback")) {
        std::fprintf(stderr, "plain host: %s\n", host.Error().c_str());
        return 1;
    }
    std::atomic<long>& quotes = host.feedRecords;
    std::atomic<long>& raw = host.rawRecords;
    std::atomic<long>& quoteFields = host.feedFields;
    std::atomic<long>& rawFields = host.rawFields;
    std::atomic<long>& markers = host.markers;

    // The controller serves the stream once it is ready (a second after its start).
    if (!AutomationTestBus::WaitFor([&] {
            road.Invoke("StartStreaming");
            return AutomationTestBus::WaitFor([&] { return markers > 0; }, 1500);
        }, 30000)) {
        std::fprintf(stderr, "the program did not start streaming\n");
        return 1;
    }
    road.Invoke("StopStreaming");
    road.Invoke("StartOrderProcessing");
    // The feed's figures (CVORDERSERVER_FEED_STATS): accepted delivered discarded refused dropped
    // merged eventsDropped folded.
    auto feedStats = [&] {
        QFile f(statsPath);
        std::array<unsigned long long, 8> v{};
        if (f.open(QIODevice::ReadOnly))
            std::sscanf(f.readAll().constData(), "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                        &v[4], &v[5], &v[6], &v[7]);
        return v;
    };
    const auto statsAtStart = feedStats();

    std::vector<double> feedRates, dropRates, mergeRates, foldRates, plainRates, fillMs, cpuPerRecordUs;
    // Fields a second beside records a second: the feed's records merge waiting updates and so
    // carry more fields than one update's; the plain sender sends records as wide as the feed's
    // were on average so far (8 before the first feed block), so the ratio compares like with like.
    std::vector<double> feedFieldRates, plainFieldRates, plainWidths;
    long feedRecordsSeen = 0, feedFieldsSeen = 0;
    std::vector<long> roundPeakKb;
    long rssFirst = 0, rssLast = 0;
    double cpu = 0, wall = 0;
    std::string plainError;

    auto feedBlock = [&](int round) {
        road.Invoke("StartStreaming");
        for (int i = 0; i < 500; ++i)
            road.Invoke("AddSymbol", {platform::VariantToDBus(Variant("SYM" + std::to_string(i)))});
        Serve(500);   // the first snapshots settle
        const long q0 = quotes, f0 = quoteFields;
        const auto stats0 = feedStats();
        const double c0 = CpuSeconds(pid);
        QElapsedTimer t;
        t.start();
        host.measuring = true;
        long peak = 0;
        qint64 placedAt = -1;
        QDBusPendingCall placed = QDBusPendingCall::fromCompletedCall(QDBusMessage());
        for (int slice = 0; slice < seconds * 5; ++slice) {
            if (slice == seconds * 5 / 2) {
                placedAt = clock.elapsed();
                placed = road.Bus().Client().asyncCall(road.CallOf("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", round % 2, 0, 1, 0.0, round + 1)));
            }
            Serve(200);
            peak = std::max(peak, StatusKb(pid, "VmRSS:"));
        }
        host.measuring = false;
        roundPeakKb.push_back(peak);
        const double s = t.elapsed() / 1000.0;
        const double used = CpuSeconds(pid) - c0;
        const long delivered = quotes - q0;
        const long fields = quoteFields - f0;
        feedRecordsSeen += delivered;
        feedFieldsSeen += fields;
        feedFieldRates.push_back(double(fields) / s);
        const auto stats1 = feedStats();
        cpu += used;
        wall += s;
        feedRates.push_back(double(delivered) / s);
        dropRates.push_back(double(stats1[4] - stats0[4]) / s);
        mergeRates.push_back(double(stats1[5] - stats0[5]) / s);
        foldRates.push_back(double(stats1[7] - stats0[7]) / s);
        cpuPerRecordUs.push_back(delivered > 0 ? used / double(delivered) * 1e6 : 0.0);
        road.Invoke("StopStreaming");
        ServeUntil([&] { return filledAt[std::size_t(round) + 1] >= 0 && placed.isFinished(); }, 10000);
        fillMs.push_back(filledAt[std::size_t(round) + 1] >= 0 ? double(filledAt[std::size_t(round) + 1] - placedAt) : -1.0);
        Serve(300);
        if (round == 0)
            rssFirst = StatusKb(pid, "VmRSS:");
        rssLast = StatusKb(pid, "VmRSS:");
    };

    // The plain sender on a thread of its own: its host object is made first (this thread serves
    // the factory), then it sends for the length of a block; the block ends when its last call
    // has been answered.
    auto plainBlock = [&] {
        const int width = feedRecordsSeen > 0 ? int(std::lround(double(feedFieldsSeen) / double(feedRecordsSeen))) : 8;
        plainWidths.push_back(width);
        std::atomic<bool> ready{false}, go{false}, stop{false}, finished{false};
        std::thread sender([&] {
            benchplain::Sender plain("Corvalent.CVDataServerCallback");
            if (!plain.Error().empty())
                plainError = plain.Error();
            ready = true;
            while (!go)
                std::this_thread::yield();
            plain.Run(stop, "RAW", 500, 1000, width);
            finished = true;
        });
        ServeUntil([&] { return ready.load(); }, 30000);
        const long r0 = raw, rf0 = rawFields;
        QElapsedTimer t;
        t.start();
        go = true;
        Serve(seconds * 1000);
        stop = true;
        ServeUntil([&] { return finished.load(); }, 30000);
        plainRates.push_back(double(raw - r0) / (t.elapsed() / 1000.0));
        plainFieldRates.push_back(double(rawFields - rf0) / (t.elapsed() / 1000.0));
        sender.join();
        Serve(300);
    };

    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            feedBlock(round);
            plainBlock();
        } else {
            plainBlock();
            feedBlock(round);
        }
    }
    if (!plainError.empty())
        std::fprintf(stderr, "plain sender: %s\n", plainError.c_str());

    auto median = [](std::vector<double> v) { return Percentile(std::move(v), 0.5); };
    std::printf("rounds: %d x (%d s of the feed streaming 500 symbols, %d s of the plain libdbus sender; they take "
                "turns going first)\n",
                rounds, seconds, seconds);
    std::printf("quote records reaching the host through the program: %.0f/s (median of rounds; target >= 50000)\n",
                median(feedRates));
    std::printf("fields they carried:                                 %.0f/s (median of rounds; %.2f a record)\n",
                median(feedFieldRates), feedRecordsSeen > 0 ? double(feedFieldsSeen) / double(feedRecordsSeen) : 0.0);
    std::printf("quote records the feed dropped at its quote share:    %.0f/s (median of rounds)\n", median(dropRates));
    std::printf("quote updates folded into a record waiting for room: %.0f/s (median of rounds)\n", median(foldRates));
    std::printf("broker events replaced by newer ones in the program's queue: %.0f/s (median of rounds)\n",
                median(mergeRates));
    std::printf("plain libdbus sender to the same host:                %.0f records/s, %.0f fields/s (median of rounds; "
                "records of %.0f..%.0f fields, as wide as the feed's so far)\n",
                median(plainRates), median(plainFieldRates),
                plainWidths.empty() ? 0.0 : *std::min_element(plainWidths.begin(), plainWidths.end()),
                plainWidths.empty() ? 0.0 : *std::max_element(plainWidths.begin(), plainWidths.end()));
    std::vector<double> ratios, fieldRatios;
    for (std::size_t i = 0; i < feedRates.size(); ++i) {
        ratios.push_back(plainRates[i] > 0 ? feedRates[i] / plainRates[i] : 0.0);
        fieldRatios.push_back(plainFieldRates[i] > 0 ? feedFieldRates[i] / plainFieldRates[i] : 0.0);
    }
    std::printf("ratio feed/plain in records: median %.2f, 10th..90th percentile %.2f..%.2f over the rounds\n",
                median(ratios), Percentile(ratios, 0.1), Percentile(ratios, 0.9));
    std::printf("ratio feed/plain in fields:  median %.2f, 10th..90th percentile %.2f..%.2f over the rounds\n",
                median(fieldRatios), Percentile(fieldRatios, 0.1), Percentile(fieldRatios, 0.9));
    std::printf("program CPU per record delivered to the host: median %.2f us, 10th..90th percentile %.2f..%.2f us "
                "over the rounds\n",
                median(cpuPerRecordUs), Percentile(cpuPerRecordUs, 0.1), Percentile(cpuPerRecordUs, 0.9));
    std::printf("per round feed/plain records/s, feed drops/s, program peak RSS:");
    for (std::size_t i = 0; i < feedRates.size(); ++i)
        std::printf(" %.0f/%.0f %.0f %ld kB;", feedRates[i], plainRates[i], dropRates[i], roundPeakKb[i]);
    const auto statsAtEnd = feedStats();
    std::printf("\nbroker market-data events dropped for want of room in the program's queue: %llu\n",
                statsAtEnd[6] - statsAtStart[6]);
    std::printf("NewOrder to the host's Filled news during the flood: median %.0f ms, max %.0f ms (per round:",
                Percentile(fillMs, 0.5), fillMs.empty() ? 0.0 : *std::max_element(fillMs.begin(), fillMs.end()));
    for (double ms : fillMs)
        std::printf(" %.0f", ms);
    std::printf("; -1: not filled within 10 s)");
    std::vector<double> latencyMs = host.Latencies();
    for (double& ms : latencyMs)
        ms += kStampAheadMs;
    std::printf("\nbroker event to host receipt: median %.1f ms, p99 %.1f ms (%zu trade records, timed from the "
                "simulated broker's stamp)\n",
                Percentile(latencyMs, 0.5), Percentile(latencyMs, 0.99), latencyMs.size());
    std::printf("program CPU while streaming: %.0f%% of one core\n", wall > 0 ? 100.0 * cpu / wall : 0.0);
    std::printf("program RSS after first round %ld kB, after last round %ld kB, peak %ld kB\n", rssFirst, rssLast,
                StatusKb(pid, "VmHWM:"));
    return 0;
}
