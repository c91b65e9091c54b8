// A storm of stream restarts against a quiet program, end to end: the simulated host (served in
// this process) and the real program with the simulated broker on a private bus.
//
// Rounds (BENCH_ROUNDS, default 10) of two blocks run alternately, quiet first in even rounds:
// - quiet: GetOrderStatus polled one call after another for an order the program holds, and a
//   few market orders placed, timed from NewOrder to their "Filled" news;
// - storm: the same, while a second client sends STORM StartStreaming calls at once (default
//   400) and waits for their answers.
// Printed: StartStreaming's main-thread time (the storm's length over its calls, and one call's
// round trip beside a GetOrderStatus round trip in the quiet block), and GetOrderStatus and
// order-news latency during the storm against the quiet block, as medians over the rounds with the
// spread of the storm/quiet ratio (10th..90th percentile). Beside them, the ceiling the
// controller's paced event queue sets on the messages it delivers (order news go through it).
//     dbus-run-session -- build/bench/bench_stream_restart_e2e [STORM]
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "BenchLoop.h"
#include "CallbackHost.h"
#include "common/OrderRoadE2ESupport.h"
#include "core/CVOrderServerDBUnit.h"
#include "support/EventQueueThreadUnit.h"

namespace {

constexpr int kProbeId = 1;
constexpr int kOrdersPerBlock = 5;

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * double(v.size() - 1) + 0.5)];
}

double Ms(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

// One call, answered while this process goes on serving the host; its round trip in ms.
double RoundTrip(OrderRoadE2E& road, const QString& member, const QList<QVariant>& args = {})
{
    QElapsedTimer t;
    t.start();
    QDBusPendingCall call = road.Bus().Client().asyncCall(road.CallOf(member, args), 60000);
    benchloop::ServeUntil([&] { return call.isFinished(); }, 60000);
    return Ms(t);
}

struct Block {
    std::vector<double> status;   // GetOrderStatus round trips
    std::vector<double> fills;    // NewOrder to "Filled"
    double stormMs = 0;           // first StartStreaming sent to last answered
};

class Bench {
public:
    explicit Bench(OrderRoadE2E& road) : road_(road)
    {
        clock_.start();
        road.Host().OnNews([this](const simhost::NewsRecord& r) {
            const int refId = r.args.value(0).toInt();
            if (r.method == QLatin1String("OnOrderStatusUpdate") && r.args.value(2).toInt() == OrderStatus::Filled &&
                placed_.count(refId) && !filled_.count(refId))
                filled_[refId] = Ms(clock_) - placed_[refId];
        });
    }

    // Polls and places orders until `busy` turns false (and at least the block's orders went out),
    // then waits for the orders' news.
    Block Measure(int storm)
    {
        Block b;
        std::vector<QDBusPendingCall> restarts;
        QElapsedTimer stormTime;
        stormTime.start();
        QDBusConnection restarter = road_.Bus().Client(QStringLiteral("restarting-host"));
        for (int i = 0; i < storm; ++i)
            restarts.push_back(restarter.asyncCall(road_.CallOf(QStringLiteral("StartStreaming")), 120000));
        auto stormOver = [&] {
            return std::all_of(restarts.begin(), restarts.end(), [](const QDBusPendingCall& c) { return c.isFinished(); });
        };
        std::vector<int> ids;
        for (int polls = 0; polls < 20 || !stormOver(); ++polls) {
            if (polls % 4 == 0 && int(ids.size()) < kOrdersPerBlock) {
                const int refId = nextId_++;
                ids.push_back(refId);
                placed_[refId] = Ms(clock_);
                road_.Bus().Client().asyncCall(road_.CallOf(QStringLiteral("NewOrder"),
                                                            OrderRoadE2E::OrderArgs("ESZ5", 0, 0, 1, 0.0, refId)));
            }
            b.status.push_back(RoundTrip(road_, QStringLiteral("GetOrderStatus"), {kProbeId}));
            if (stormOver() && b.stormMs == 0)
                b.stormMs = Ms(stormTime);
        }
        benchloop::ServeUntil([&] {
            return std::all_of(ids.begin(), ids.end(), [&](int id) { return filled_.count(id) > 0; });
        }, 60000);
        for (int id : ids)
            b.fills.push_back(filled_.count(id) ? filled_[id] : 60000.0);
        return b;
    }

private:
    OrderRoadE2E& road_;
    QElapsedTimer clock_;
    std::map<int, double> placed_, filled_;
    int nextId_ = 1000;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int storm = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
    const int rounds = qEnvironmentVariableIsSet("BENCH_ROUNDS") ? std::max(1, qEnvironmentVariableIntValue("BENCH_ROUNDS"))
                                                                  : 10;
    OrderRoadE2E road("walk 0\nmd_rate 0\nfill_delay 5\n");
    if (!road.Error().isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(road.Error()));
        return 1;
    }
    if (road.Invoke("StartOrderProcessing").type() != QDBusMessage::ReplyMessage ||
        road.Invoke("NewOrder", OrderRoadE2E::OrderArgs("ESZ5", 0, 1, 1, 1.0, kProbeId)).type() != QDBusMessage::ReplyMessage ||
        road.Invoke("StartStreaming").type() != QDBusMessage::ReplyMessage) {
        std::fprintf(stderr, "the program did not take the first calls\n");
        return 1;
    }
    benchloop::Serve(1500);
    Bench bench(road);
    bench.Measure(0);   // warm-up

    std::vector<double> quietStatus, stormStatus, quietStatusMax, stormStatusMax, quietFill, stormFill, statusRatio,
        fillRatio, perRestart, startRtt, statusRtt;
    for (int round = 0; round < rounds; ++round) {
        Block quiet, busy;
        for (int half = 0; half < 2; ++half) {
            if ((half == 0) == (round % 2 == 0)) {
                quiet = bench.Measure(0);
                // One restart at a time beside one poll: the call's own cost on the main thread.
                for (int i = 0; i < 10; ++i) {
                    startRtt.push_back(RoundTrip(road, QStringLiteral("StartStreaming")));
                    statusRtt.push_back(RoundTrip(road, QStringLiteral("GetOrderStatus"), {kProbeId}));
                }
            } else {
                busy = bench.Measure(storm);
            }
        }
        quietStatus.push_back(Percentile(quiet.status, 0.5));
        stormStatus.push_back(Percentile(busy.status, 0.5));
        quietStatusMax.push_back(Percentile(quiet.status, 1));
        stormStatusMax.push_back(Percentile(busy.status, 1));
        quietFill.push_back(Percentile(quiet.fills, 1));
        stormFill.push_back(Percentile(busy.fills, 1));
        statusRatio.push_back(stormStatusMax.back() / std::max(quietStatusMax.back(), 0.001));
        fillRatio.push_back(stormFill.back() / std::max(quietFill.back(), 0.001));
        perRestart.push_back(busy.stormMs / storm);
        std::printf("round %d: storm of %d in %.0f ms; GetOrderStatus max %.1f ms (quiet %.1f); slowest fill %.0f ms "
                    "(quiet %.0f)\n",
                    round + 1, storm, busy.stormMs, stormStatusMax.back(), quietStatusMax.back(), stormFill.back(),
                    quietFill.back());
        std::fflush(stdout);
    }

    std::printf("\n%d rounds, medians (spread = 10th..90th percentile over the rounds)\n", rounds);
    std::printf("StartStreaming main-thread time: %.2f ms per call in a storm of %d (spread %.2f..%.2f); one call's "
                "round trip %.2f ms beside GetOrderStatus %.2f ms\n",
                Percentile(perRestart, 0.5), storm, Percentile(perRestart, 0.1), Percentile(perRestart, 0.9),
                Percentile(startRtt, 0.5), Percentile(statusRtt, 0.5));
    std::printf("GetOrderStatus: median %.1f ms, longest %.1f ms during the storm; quiet median %.1f ms, longest "
                "%.1f ms; storm/quiet longest = %.1fx (spread %.1f..%.1f)\n",
                Percentile(stormStatus, 0.5), Percentile(stormStatusMax, 0.5), Percentile(quietStatus, 0.5),
                Percentile(quietStatusMax, 0.5), Percentile(statusRatio, 0.5), Percentile(statusRatio, 0.1),
                Percentile(statusRatio, 0.9));
    std::printf("NewOrder to Filled, slowest of %d: %.0f ms during the storm, %.0f ms quiet; storm/quiet = %.1fx "
                "(spread %.1f..%.1f)\n",
                kOrdersPerBlock, Percentile(stormFill, 0.5), Percentile(quietFill, 0.5), Percentile(fillRatio, 0.5),
                Percentile(fillRatio, 0.1), Percentile(fillRatio, 0.9));
    // Four messages, then a pause, for as long as messages wait.
    const double ceiling = 4.0 * 1000.0 / TkvEventQueueThread::kBusySleepMs;
    std::printf("ceiling: the controller's event queue delivers at most about %.0f messages/s (4 per %u ms pause); "
                "each order's news and every restart's status and stream-start messages pass through it\n",
                ceiling, TkvEventQueueThread::kBusySleepMs);
    road.Program().terminate();
    road.Program().waitForFinished(10000);
    return 0;
}
