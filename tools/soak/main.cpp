// The soak: orders and quote records through the real program, the simulated broker and the
// simulated host (served in this process) on a private bus, with random faults on both sides,
// then the balance: nothing lost, memory flat, GetOrderStatus answered throughout.
//
// Two phases, both with faults: first the orders (with a slower quote stream beside), then the
// quote records with the orders fixed. The program keeps every order for its life, so memory is
// judged over the quote phase only; the order phase prints what an order takes.
//
//     dbus-run-session -- build/tools/soak [--short] [--orders N] [--quotes N] [--seed S] [--flood S]
//
// --flood S adds a flood phase after the quote phase: the simulated broker streams as fast as it
// can for 500 symbols for S seconds, far faster than the program hands quotes on; the program
// merges them, and its memory must stay flat over the phase.
//
// Faults: the simulated broker's "chaos" command fails a share of the proxy calls at random
// (error result, exception, silence, late answer); this program makes the host refuse its calls,
// answer late, or hang past the program's 5 s time-out for a moment, now and then. The quote
// stream is restarted (StartStreaming and the symbols again) every two seconds, as a host does
// after its delivery threads stopped on a failed call.
//
// Lost orders: host order ids that GetOrderStatus does not find at the end. Lost quote records:
// records the program accepted into its delivery inboxes that neither reached the host in a call
// it answered in time nor were discarded on purpose (the program's own count, see
// THostFeedTally: a failed call, a stopped thread, a restarted stream). Records the program never
// accepted (the pool was out, the inbox had stopped) are printed beside, not counted as lost.
// Exit status 1 when anything is lost or doubled, or RSS is not flat.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CallbackHost.h"
#include "common/AutomationTestBus.h"
#include "common/OrderRoadE2ESupport.h"
#include "platform/DBusVariant.h"
#include "platform/Variant.h"

namespace {

struct Options {
    int orders = 100000;
    long quotes = 1000000;
    unsigned seed = 0;
    bool seedGiven = false;
    double chaos = 0.01;
    std::string chaosMethods;
    std::string chaosKinds;
    std::string hostFaults = "refuse,delay,hang";
    bool verbose = false;
    int floodSeconds = 0;
};

bool Parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&](auto& target) {
            if (i + 1 >= argc)
                return false;
            target = static_cast<std::remove_reference_t<decltype(target)>>(std::strtoul(argv[++i], nullptr, 10));
            return true;
        };
        if (a == "--short") {
            o.orders = 3000;
            o.quotes = 50000;
        } else if (a == "--orders") {
            if (!next(o.orders) || o.orders < 1)
                return false;
        } else if (a == "--quotes") {
            if (!next(o.quotes) || o.quotes < 1)
                return false;
        } else if (a == "--chaos") {
            if (i + 1 >= argc)
                return false;
            o.chaos = std::strtod(argv[++i], nullptr);
        } else if (a == "--chaos-methods") {
            if (i + 1 >= argc)
                return false;
            o.chaosMethods = argv[++i];
        } else if (a == "--chaos-kinds") {
            if (i + 1 >= argc)
                return false;
            o.chaosKinds = argv[++i];
        } else if (a == "--host-faults") {
            if (i + 1 >= argc)
                return false;
            o.hostFaults = argv[++i];
        } else if (a == "--flood") {
            if (!next(o.floodSeconds) || o.floodSeconds < 1)
                return false;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--seed") {
            if (!next(o.seed))
                return false;
            o.seedGiven = true;
        } else {
            return false;
        }
    }
    return true;
}

long RssKb(qint64 pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// The program's host-feed figures: accepted delivered discarded refused dropped, then the broker's
// market-data events merged into newer ones and dropped before they became records.
struct FeedStats {
    unsigned long long accepted = 0, delivered = 0, discarded = 0, refused = 0, dropped = 0;
    unsigned long long eventsMerged = 0, eventsDropped = 0;
    bool read = false;
    bool operator==(const FeedStats&) const = default;
};

FeedStats ReadFeedStats(const QString& path)
{
    FeedStats s;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly))
        s.read = std::sscanf(f.readAll().constData(), "%llu %llu %llu %llu %llu %llu %llu", &s.accepted, &s.delivered,
                             &s.discarded, &s.refused, &s.dropped, &s.eventsMerged, &s.eventsDropped) == 7;
    return s;
}

// The program's event queue: messages posted and delivered so far (-1 before its first report).
struct QueueStats {
    long long posted = -1, delivered = -1;
    bool operator==(const QueueStats&) const = default;
};

QueueStats ReadQueueStats(const QString& path)
{
    QueueStats q;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly) && std::sscanf(f.readAll().constData(), "%lld %lld", &q.posted, &q.delivered) != 2)
        q = {};
    return q;
}

void Pump(int ms)
{
    AutomationTestBus::WaitFor([] { return false; }, ms);
}

// The host's fault of the moment, switched by a timer of this program.
struct HostFault {
    enum Kind { None, Refuse, Delay, Hang };
    Kind kind = None;
    int delayMs = 0;
    qint64 endsAt = 0;
};

// AddressSanitizer keeps freed memory in quarantine (up to 256 MB), so RSS grows there whatever
// the program does: printed, not judged.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRssJudged = false;
#else
constexpr bool kRssJudged = true;
#endif

constexpr int kHungDelayMs = 6000;    // past the program's 5 s time-out
constexpr int kSymbols = 40;

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Options opt;
    if (!Parse(argc, argv, opt)) {
        std::fprintf(stderr, "usage: soak [--short] [--orders N] [--quotes N] [--seed S] [--chaos RATE] [--chaos-methods M,M...]\n"
                     "            [--chaos-kinds error,exception,silence,late] [--host-faults refuse,delay,hang]\n"
                     "            [--flood SECONDS] [--verbose]\n");
        return 2;
    }
    if (!opt.seedGiven)
        opt.seed = std::random_device{}();
    std::printf("soak: %d orders, %ld quote records, seed %u\n", opt.orders, opt.quotes, opt.seed);
    std::fflush(stdout);

    // The program inherits this: its host feed reports its balance there.
    QTemporaryDir statsDir;
    const QString statsPath = statsDir.path() + QStringLiteral("/feed-stats");
    qputenv("CVORDERSERVER_FEED_STATS", statsPath.toLocal8Bit());
    // And its event queue its traffic, which tells when the order road has come to rest.
    const QString queuePath = statsDir.path() + QStringLiteral("/queue-stats");
    qputenv("CVORDERSERVER_QUEUE_STATS", queuePath.toLocal8Bit());

    const QString script = QStringLiteral("md_rate 8000\nmd_unknown on\nfill_delay 5\nchaos %1 %2 %3\nchaos_kinds %4\n")
                               .arg(opt.chaos)
                               .arg(opt.seed)
                               .arg(QString::fromStdString(opt.chaosMethods).replace(QLatin1Char(','), QLatin1Char(' ')))
                               .arg(QString::fromStdString(opt.chaosKinds).replace(QLatin1Char(','), QLatin1Char(' ')));
    OrderRoadE2E road(script);
    if (!road.Error().isEmpty()) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(road.Error()));
        return 1;
    }
    simhost::CallbackHost& host = road.Host();
    QProcess& program = road.Program();
    const qint64 pid = program.processId();
    std::mt19937 random(opt.seed);

    // ---- the host's side of the quote stream ----
    HostFault fault;
    long hostDelivered = 0, hostRefused = 0, hostLate = 0, markers = 0;
    host.Feed().OnRecord([&](const simhost::FeedRecord& r) {
        if (r.symbol.startsWith(QLatin1Char('#')))
            ++markers;
        if (fault.kind == HostFault::Refuse)
            ++hostRefused;
        else if (fault.delayMs >= kHungDelayMs)
            ++hostLate;
        else
            ++hostDelivered;
    });
    long news = 0;
    std::map<int, QString> newsOf;   // --verbose: the statuses each order's news told
    host.OnNews([&](const simhost::NewsRecord& r) {
        ++news;
        if (opt.verbose && r.method == QLatin1String("OnOrderStatusUpdate") && r.args.size() > 2)
            newsOf[r.args[0].toInt()] += r.args[2] + QLatin1Char(' ');
    });

    QElapsedTimer clock;
    clock.start();
    std::map<HostFault::Kind, int> faultsMade;
    auto setFault = [&](HostFault::Kind kind, int delayMs, int forMs) {
        fault = {kind, delayMs, clock.elapsed() + forMs};
        host.FailWith(QString(), kind == HostFault::Refuse ? QStringLiteral("soak: the host refuses") : QString());
        host.DelayBy(QString(), delayMs);
        if (kind != HostFault::None)
            ++faultsMade[kind];
    };
    bool faultsOn = true;
    QTimer faultTimer;
    QObject::connect(&faultTimer, &QTimer::timeout, [&] {
        if (fault.kind != HostFault::None) {
            if (clock.elapsed() >= fault.endsAt)
                setFault(HostFault::None, 0, 0);
            return;
        }
        if (!faultsOn || std::uniform_int_distribution<int>(0, 99)(random) >= 6)
            return;
        const int kind = std::uniform_int_distribution<int>(0, 2)(random);
        if (opt.hostFaults.find(kind == 0 ? "refuse" : kind == 1 ? "delay" : "hang") == std::string::npos)
            return;
        switch (kind) {
        case 0:
            setFault(HostFault::Refuse, 0, std::uniform_int_distribution<int>(100, 400)(random));
            break;
        case 1:
            setFault(HostFault::Delay, std::uniform_int_distribution<int>(100, 800)(random),
                     std::uniform_int_distribution<int>(500, 1500)(random));
            break;
        default:
            setFault(HostFault::Hang, kHungDelayMs, std::uniform_int_distribution<int>(100, 300)(random));
            break;
        }
    });

    // The controller serves the stream once it is ready (a second after its start).
    if (!AutomationTestBus::WaitFor([&] {
            road.Invoke(QStringLiteral("StartStreaming"));
            return AutomationTestBus::WaitFor([&] { return markers > 0; }, 1500);
        }, 30000)) {
        std::fprintf(stderr, "the program did not start streaming\n");
        return 1;
    }
    road.Invoke(QStringLiteral("StopStreaming"));
    road.Invoke(QStringLiteral("StartOrderProcessing"));

    // ---- the probe: GetOrderStatus from a connection and thread of its own ----
    std::atomic<bool> probing{true};
    std::atomic<long> probeMaxUs{0}, probes{0}, probesOverSecond{0}, probeFailures{0};
    std::thread probe([&, address = road.Bus().Address(), message = road.CallOf(QStringLiteral("GetOrderStatus"), {1})] {
        {
            QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("soak-probe"));
            while (probing) {
                const auto t0 = std::chrono::steady_clock::now();
                const QDBusMessage r = bus.call(message, QDBus::Block, 60000);
                const long us = long(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - t0).count());
                ++probes;
                probeFailures += r.type() != QDBusMessage::ReplyMessage;
                probesOverSecond += us >= 1000000;
                probeMaxUs = std::max(probeMaxUs.load(), us);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("soak-probe"));
    });

    // ---- orders: NewOrder with at most 100 calls in flight, up to `allowed` ----
    QDBusConnection client = road.Bus().Client();
    int sent = 0, answered = 0, refusedOrders = 0, inFlight = 0, allowed = 0;
    const char* symbols[] = {"ESZ5", "NQZ5", "CLF6", "GCG6"};
    std::function<void()> sendOrders = [&] {
        while (inFlight < 100 && sent < allowed) {
            const int id = ++sent;
            ++inFlight;
            const QDBusPendingCall call = client.asyncCall(
                road.CallOf(QStringLiteral("NewOrder"), OrderRoadE2E::OrderArgs(symbols[id % 4], id % 2, 0, 1, 0.0, id)),
                60000);
            auto* watcher = new QDBusPendingCallWatcher(call);
            QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [&, watcher] {
                ++answered;
                --inFlight;
                refusedOrders += watcher->isError();
                watcher->deleteLater();
                sendOrders();
            });
        }
    };
    auto placeAndWait = [&](int count) {
        allowed = std::min(opt.orders, sent + count);
        sendOrders();
        AutomationTestBus::WaitFor([&] { return answered >= allowed; }, 600000);
    };

    // ---- quotes: a new stream every two seconds until `quotesUntil` records reached the host ----
    long quotesUntil = -1;   // none: the stream runs until stopped
    int streams = 0;
    QTimer streamTimer;
    auto startStream = [&] {
        ++streams;
        road.Invoke(QStringLiteral("StartStreaming"));
        for (int i = 0; i < kSymbols; ++i)
            road.Invoke(QStringLiteral("AddSymbol"),
                        {platform::VariantToDBus(platform::Variant("Q" + std::to_string(i) + "Z6"))});
    };
    auto stopStream = [&] {
        streamTimer.stop();
        road.Invoke(QStringLiteral("StopStreaming"));
    };
    QObject::connect(&streamTimer, &QTimer::timeout, [&] {
        if (quotesUntil >= 0 && hostDelivered >= quotesUntil)
            stopStream();
        else
            startStream();
    });

    // ---- memory: the program's RSS with the orders it has taken, once a second ----
    struct Sample {
        double seconds;
        int orders;
        long quotes;
        long rssKb;
    };
    std::vector<Sample> samples;
    auto sample = [&] {
        samples.push_back({clock.elapsed() / 1000.0, answered, hostDelivered, RssKb(pid)});
        if (opt.verbose)
            std::fprintf(stderr, "%.0f s: %d orders, %ld quote records, RSS %ld kB\n", samples.back().seconds,
                         samples.back().orders, samples.back().quotes, samples.back().rssKb);
        return samples.back();
    };
    QTimer sampleTimer;
    QObject::connect(&sampleTimer, &QTimer::timeout, [&] {
        host.Clear();            // the news log of this process only
        program.readAll();       // nor let the program's output pile up here
        sample();
    });
    const long rssAtLaunch = RssKb(pid);
    sampleTimer.start(1000);

    // Pumps until done() or the program ends or nothing moved for two minutes.
    bool stalled = false;
    auto runUntil = [&](const std::function<bool()>& done) {
        long lastProgress = -1;
        qint64 lastChange = clock.elapsed();
        while (!done()) {
            Pump(500);
            const long progress = answered + hostDelivered;
            if (progress != lastProgress) {
                lastProgress = progress;
                lastChange = clock.elapsed();
            } else if (clock.elapsed() - lastChange > 120000) {
                std::fprintf(stderr, "no progress for two minutes (orders answered %d, quote records %ld)\n", answered,
                             hostDelivered);
                stalled = true;
                return;
            }
            if (program.state() != QProcess::Running) {
                std::fprintf(stderr, "the program ended: %s\n", program.readAll().constData());
                stalled = true;
                return;
            }
        }
    };

    // GetOrderStatus of every host order id, 500 calls in flight at a time.
    auto eachOrder = [&](const std::function<void(int id, const QDBusMessage&)>& take) {
        for (int first = 1; first <= sent; first += 500) {
            std::vector<std::pair<int, QDBusPendingCall>> calls;
            for (int id = first; id < first + 500 && id <= sent; ++id)
                calls.emplace_back(id, client.asyncCall(road.CallOf(QStringLiteral("GetOrderStatus"), {id}), 60000));
            for (auto& [id, call] : calls) {
                AutomationTestBus::WaitFor([&] { return call.isFinished(); }, 60000);
                take(id, call.reply());
            }
        }
    };
    // Orders come to rest: those the chaos silenced stay open for good, the others wait in the
    // action queue until they go out. The controller's event queue paces its messages (a pause after
    // every fourth), and each order takes several of them, so sending can run far behind the host's
    // NewOrder calls. At rest: the event queue has delivered everything posted, nothing new was
    // posted for 3 s, and the count of open orders stayed the same meanwhile (at most 30 minutes).
    auto ordersToRest = [&] {
        auto openOrders = [&] {
            int open = 0;
            eachOrder([&](int, const QDBusMessage& r) { open += r.arguments().value(0).toInt() == 0; });
            return open;
        };
        int open = openOrders();
        QueueStats queue = ReadQueueStats(queuePath);
        for (const qint64 waitStart = clock.elapsed(); clock.elapsed() - waitStart < 1800000;) {
            Pump(3000);
            const int openNow = openOrders();
            const QueueStats queueNow = ReadQueueStats(queuePath);
            const bool still = openNow == open && queueNow == queue && queue.posted >= 0 && queue.posted == queue.delivered;
            open = openNow;
            queue = queueNow;
            if (opt.verbose)
                std::fprintf(stderr, "%.0f s: %d orders open, event queue %lld posted %lld delivered\n",
                             clock.elapsed() / 1000.0, open, queue.posted, queue.delivered);
            if (still)
                break;
        }
        return open;
    };
    auto faultsOff = [&] {
        faultsOn = false;
        faultTimer.stop();
        setFault(HostFault::None, 0, 0);
        Pump(kHungDelayMs + 1000);   // answers of a hung moment come in
    };
    auto faultsOnAgain = [&] {
        faultsOn = true;
        faultTimer.start(250);
    };

    // Warm-up: the tables, the allocator's arenas and the feed's whole job pool see their first
    // use (a host that hangs for a moment lets the jobs pile up until the pool runs out).
    startStream();
    placeAndWait(std::max(200, opt.orders / 50));
    setFault(HostFault::Hang, kHungDelayMs, 0);
    Pump(1500);
    setFault(HostFault::None, 0, 0);
    Pump(kHungDelayMs + 1000);
    stopStream();
    Pump(1000);
    faultsMade.clear();
    const Sample warm = sample();
    const double soakStart = clock.elapsed() / 1000.0;

    // ---- the order phase: the remaining orders, faults on both sides, a slower stream beside ----
    // The program keeps every order for its life, so its memory grows with them by design: this
    // phase's figure is the memory an order takes, printed, not judged. The faults stay on until
    // every order has gone out (or been silenced), then they stop and the orders come to rest.
    const QueueStats queueAtOrders = ReadQueueStats(queuePath);
    road.Sim(QStringLiteral("md_rate 1000"));
    faultsOnAgain();
    startStream();
    streamTimer.start(2000);
    allowed = opt.orders;
    sendOrders();
    runUntil([&] { return answered >= opt.orders; });
    const double newOrderSeconds = clock.elapsed() / 1000.0 - soakStart;
    stopStream();
    ordersToRest();
    const double orderSeconds = clock.elapsed() / 1000.0 - soakStart;
    const QueueStats queueAfterOrders = ReadQueueStats(queuePath);
    faultsOff();
    const int openAfterOrders = ordersToRest();
    Pump(2000);
    const Sample start = sample();
    const long quotesInOrderPhase = start.quotes - warm.quotes;

    // ---- the quote phase: the quote records, faults on both sides, the orders fixed ----
    // Memory must stay flat here: nothing the program keeps for good grows while quotes stream.
    road.Sim(QStringLiteral("md_rate 8000"));
    faultsOnAgain();
    quotesUntil = start.quotes + opt.quotes;
    startStream();
    streamTimer.start(2000);
    runUntil([&] { return hostDelivered >= quotesUntil && !streamTimer.isActive(); });
    const double quoteSeconds = clock.elapsed() / 1000.0 - soakStart - orderSeconds;

    // ---- the flood phase (--flood): the broker as fast as it can for 500 symbols ----
    // The program cannot hand that many quotes on: it merges them per symbol and its queue stays
    // bounded, so memory must stay flat. Host faults are off, so that the stream keeps flowing.
    // Memory is taken a fifth into the phase (the queue and the feed's jobs are full by then), at
    // its middle and at its end.
    std::vector<long> floodRss;
    const FeedStats beforeFlood = ReadFeedStats(statsPath);
    long floodQuotes = 0;
    if (opt.floodSeconds > 0) {
        stopStream();
        faultsOff();
        const long quotesBefore = hostDelivered;
        road.Invoke(QStringLiteral("StartStreaming"));
        for (int i = 0; i < 500; ++i)
            road.Invoke(QStringLiteral("AddSymbol"), {platform::VariantToDBus(platform::Variant("F" + std::to_string(i)))});
        road.Sim(QStringLiteral("md_rate max"));
        const int ms = opt.floodSeconds * 1000;
        int done = 0;
        for (int at : {ms / 5, ms / 2, ms}) {
            Pump(at - done);
            done = at;
            floodRss.push_back(sample().rssKb);
        }
        road.Sim(QStringLiteral("md_rate 8000"));
        floodQuotes = hostDelivered - quotesBefore;
    }
    const FeedStats afterFlood = ReadFeedStats(statsPath);

    // ---- settle: faults off, the orders' states and the feed's balance at rest ----
    stopStream();
    faultsOff();
    // Records still queued when a stream stops wait in their inbox until the next stream starts,
    // which hands them back to the pool: a last stream without symbols settles the balance.
    Pump(500);
    const long markersBefore = markers;
    road.Invoke(QStringLiteral("StartStreaming"));
    AutomationTestBus::WaitFor([&] { return markers > markersBefore; }, 30000);
    FeedStats feed;
    long hostDeliveredAtRest = -1;
    for (int i = 0; i < 120; ++i) {
        Pump(500);
        const FeedStats now = ReadFeedStats(statsPath);
        const bool still = now.read && now == feed && hostDelivered == hostDeliveredAtRest;
        feed = now;
        hostDeliveredAtRest = hostDelivered;
        if (still && now.accepted == now.delivered + now.discarded)
            break;
    }
    const int openAtEnd = ordersToRest();
    sampleTimer.stop();
    const Sample last = sample();   // the end: the feed and the orders at rest
    probing = false;
    // Keep serving until the probe's last call has been answered.
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
        probe.join();
        joined = true;
    });
    AutomationTestBus::WaitFor([&] { return joined.load(); }, 90000);
    joiner.join();

    // ---- every host order id must still answer GetOrderStatus with a state ----
    std::map<int, int> states;
    int lostOrders = 0, unanswered = 0;
    eachOrder([&](int, const QDBusMessage& r) {
        if (r.type() != QDBusMessage::ReplyMessage)
            ++unanswered;
        else if (!r.arguments().value(3).toBool())
            ++lostOrders;
        else
            ++states[r.arguments().value(0).toInt()];
    });

    if (opt.verbose) {
        std::fprintf(stderr, "orders the program holds as placed elsewhere among the broker's first %d: %d\n",
                     sent + 20, road.ExternalRecordsAmong(OrderRoadE2E::kFirstSimBrokerId, sent + 20));
        // The details of a few orders that are still open.
        int shown = 0;
        for (int id = 1; id <= sent && shown < 3; ++id) {
            const QDBusMessage r = road.Invoke(QStringLiteral("GetOrderStatus"), {id});
            if (r.arguments().value(0).toInt() != 0)
                continue;
            ++shown;
            const QDBusMessage d = road.Invoke(QStringLiteral("GetOrderDetails"), {id, 0});
            QStringList parts;
            for (const QVariant& v : d.arguments())
                parts << simhost::ArgumentText(v);
            std::fprintf(stderr, "open order %d: %s; its news: %s\n", id, qPrintable(parts.join(QLatin1String(", "))),
                         qPrintable(newsOf[id]));
        }
    }

    // ---- figures ----
    const long long lostQuotes =
        (long long)feed.accepted - (long long)hostDeliveredAtRest - (long long)feed.discarded;
    // Memory over the quote phase: at its start, when half its records had reached the host, and
    // at rest after it.
    const Sample middle = *std::find_if(samples.begin(), samples.end(), [&](const Sample& x) {
        return (x.seconds >= start.seconds && x.quotes >= start.quotes + opt.quotes / 2) || &x == &samples.back();
    });
    const long rssLow = std::min({start.rssKb, middle.rssKb, last.rssKb});
    const long rssHigh = std::max({start.rssKb, middle.rssKb, last.rssKb});
    const bool flat = rssHigh <= rssLow * 1.10 || !kRssJudged;
    const long floodLow = floodRss.empty() ? 0 : *std::min_element(floodRss.begin(), floodRss.end());
    const long floodHigh = floodRss.empty() ? 0 : *std::max_element(floodRss.begin(), floodRss.end());
    const bool floodFlat = floodHigh <= floodLow * 1.10 || !kRssJudged;
    const double kbPerOrder = start.orders > warm.orders ? double(start.rssKb - warm.rssKb) / (start.orders - warm.orders) : 0.0;

    // The controller's event queue pauses 5 ms after every fourth message while messages are ready:
    // at most 800 a second, shared by the messages every order takes.
    const double ordersPlaced = start.orders - warm.orders;
    const double messagesPerOrder =
        queueAtOrders.posted >= 0 && queueAfterOrders.posted > queueAtOrders.posted
            ? double(queueAfterOrders.posted - queueAtOrders.posted) / ordersPlaced : 0.0;
    std::printf("order phase: %.0f s, %.0f orders (NewOrder answered within %.0f s), %ld quote records beside, "
                "%d orders open once at rest\n",
                orderSeconds, ordersPlaced, newOrderSeconds, quotesInOrderPhase, openAfterOrders);
    std::printf("order road: %.0f orders/s sent; %.1f event-queue messages an order, whose pacing (800 a second) "
                "caps it at %.0f orders/s\n",
                ordersPlaced / orderSeconds, messagesPerOrder, messagesPerOrder > 0 ? 800.0 / messagesPerOrder : 0.0);
    std::printf("quote phase: %.0f s, %ld quote records; %d quote streams in all\n", quoteSeconds,
                last.quotes - start.quotes, streams);
    std::printf("host faults over both phases: %d refusals, %d slow answers, %d hangs past the time-out\n",
                faultsMade[HostFault::Refuse], faultsMade[HostFault::Delay], faultsMade[HostFault::Hang]);
    std::printf("orders: %d sent, %d NewOrder calls failed, %d unanswered at the end; states:", sent, refusedOrders,
                unanswered);
    for (const auto& [state, n] : states)
        std::printf(" %d:%d", state, n);
    std::printf("\norders delivered (found with a state): %d, lost: %d; open at the end: %d\n",
                sent - lostOrders - unanswered, lostOrders, openAtEnd);
    std::printf("host news calls received: %ld\n", news);
    std::printf("quote records: accepted %llu, delivered %ld (program counts %llu), discarded on purpose %llu "
                "(host refused %ld, answered after the time-out %ld); not accepted: pool out %llu, inbox stopped %llu\n",
                feed.accepted, hostDeliveredAtRest, feed.delivered, feed.discarded, hostRefused, hostLate, feed.dropped,
                feed.refused);
    std::printf("quote records lost: %lld%s\n", lostQuotes,
                lostQuotes < 0 ? " (negative: delivered more than accepted, doubled)" : "");
    std::printf("program RSS: at launch %ld kB; after the warm-up %ld kB (%d orders); after the order phase %ld kB "
                "(%.2f kB an order)\n", rssAtLaunch, warm.rssKb, warm.orders, start.rssKb, kbPerOrder);
    std::printf("program RSS over the quote phase (%d orders kept): start %ld kB, middle %ld kB, end %ld kB: %s\n",
                last.orders, start.rssKb, middle.rssKb, last.rssKb,
                !kRssJudged ? "not judged under AddressSanitizer" : flat ? "flat within 10 %" : "NOT flat within 10 %");
    if (!floodRss.empty())
        std::printf("flood phase: %d s at the broker's maximum rate, 500 symbols: %ld quote records (%.0f/s), %llu "
                    "market-data events merged, %llu dropped; program RSS %ld kB, %ld kB, %ld kB: %s\n",
                    opt.floodSeconds, floodQuotes, double(floodQuotes) / opt.floodSeconds,
                    afterFlood.eventsMerged - beforeFlood.eventsMerged, afterFlood.eventsDropped - beforeFlood.eventsDropped,
                    floodRss[0], floodRss[1], floodRss[2],
                    !kRssJudged ? "not judged under AddressSanitizer" : floodFlat ? "flat within 10 %" : "NOT flat within 10 %");
    std::printf("GetOrderStatus probe: %ld calls, largest answer time %.1f ms, %ld over 1 s, %ld failed\n",
                probes.load(), probeMaxUs.load() / 1000.0, probesOverSecond.load(), probeFailures.load());

    // The program ends as on a termination signal. Under AddressSanitizer its leak check runs then
    // and reports whatever the run left unreachable, a leak on every order or record included.
    const bool running = program.state() == QProcess::Running;
    program.readAll();
    program.terminate();
    AutomationTestBus::WaitFor([&] { return program.state() == QProcess::NotRunning; }, 60000);
    const QByteArray endOutput = program.readAll();
    const bool endedCleanly = program.state() == QProcess::NotRunning && program.exitStatus() == QProcess::NormalExit &&
                              program.exitCode() == 0 && !endOutput.contains("LeakSanitizer");
    std::printf("program end: %s\n", endedCleanly ? "clean" : "NOT clean");
    if (!endedCleanly)
        std::printf("%s\n", endOutput.right(20000).constData());

    const bool ok = lostOrders == 0 && unanswered == 0 && lostQuotes == 0 && feed.read && flat && floodFlat &&
                    sent == opt.orders && !stalled && last.quotes >= quotesUntil && running && endedCleanly;
    std::printf("soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
