// One minute-history request of ROWS rows (default 100,000) through the controller against raw
// host calls of the same rows. The simulated host runs in this process on a thread and a bus
// connection of its own. Both paths are interleaved in blocks so that both see the same load:
//   history: RequestHistory and the dispatcher send the request to a fake proxy; the broker's
//            minute events (5000 rows each) go to the controller's handler, which filters the rows
//            into history records; the history thread delivers them; an empty event ends it;
//   raw:     one thread calls HistoryUpdate with the same records, built beforehand, on a host
//            object of its own, then sends the end record.
// The broker plugin and the bus between host and server are not part of either path.
// Prints rows/s reaching the host on both, their ratio (median and range over the blocks) and
// the peak RSS. Exit code 1 when rows are lost or a pool is not back full. Run it on a private bus:
//     dbus-run-session -- build/bench/bench_history [ROWS]
#include <QApplication>
#include <QDBusConnection>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "BenchMemory.h"
#include "CallbackHost.h"
#include "core/CVOrderServerFormUnit.h"
#include "host/CallbackThreadUnit.h"
#include "host/Corvalent_TLB.h"
#include "host/DataStreamUnit.h"
#include "marketdata/HistoryRequests.h"
#include "support/SupportStartup.h"

using platform::SafeArray;
using platform::Variant;
using platform::VarType;

using benchmem::PeakRssKb;
using benchmem::RssKb;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int32_t kRowsPerEvent = 5000;

bool WaitFor(const std::function<bool()>& done, int ms = 300000)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One broker event's columns: Dates, Open, High, Low, Close, Volume.
struct Event {
    std::vector<Variant> columns;
    std::int32_t rows = 0;
};

Variant Column(std::int32_t n, const std::function<double(std::int32_t)>& f)
{
    SafeArray a = SafeArray::Vector(VarType::Double, n);
    for (std::int32_t i = 0; i < n; ++i)
        a.Doubles()[std::size_t(i)] = f(i);
    return Variant(std::move(a));
}

// What the host received, per tag.
struct Receipts {
    std::mutex lock;
    std::map<std::int32_t, long> rows;
    std::map<std::int32_t, int> ends;
    long Rows(std::int32_t tag)
    {
        std::lock_guard l(lock);
        return rows[tag];
    }
    bool Ended(std::int32_t tag)
    {
        std::lock_guard l(lock);
        return ends[tag] > 0;
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::int32_t total = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100000;
    const int blocks = 6;

    InitHostFeedUnit();
    InitHistoryRequestUnit();
    InitSupportUnits();
    Receipts receipts;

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
                if (r.kind != QLatin1String("History"))
                    return;
                std::lock_guard l(receipts.lock);
                receipts.rows[r.tag] += r.rowCount;
                if (r.inProgress == 0)
                    ++receipts.ends[r.tag];
            });
        },
        Qt::BlockingQueuedConnection);
    if (!started)
        return 1;

    // The request's day: today; the rows spread over it.
    const double day = std::trunc(dt::Now());
    std::vector<Event> events;
    for (std::int32_t from = 0; from < total; from += kRowsPerEvent) {
        const std::int32_t n = std::min(kRowsPerEvent, total - from);
        Event e;
        e.rows = n;
        e.columns.push_back(Column(n, [&](std::int32_t i) { return day + double(from + i) / total; }));
        for (int c = 0; c < 4; ++c)
            e.columns.push_back(Column(n, [&](std::int32_t i) { return 5000.0 + c + (from + i) % 40 * 0.25; }));
        e.columns.push_back(Column(n, [&](std::int32_t i) { return double(1 + (from + i) % 50); }));
        events.push_back(std::move(e));
    }
    // The raw path's records, made beforehand: ids and rows by columns as the controller makes them.
    std::vector<std::pair<Variant, Variant>> rawRecords;
    for (const Event& e : events) {
        SafeArray ids = SafeArray::Vector(VarType::Integer, 6);
        ids.Integers() = {0, 1, 2, 3, 4, 6};
        SafeArray values(VarType::Double, {{0, e.rows}, {0, 6}});
        for (int c = 0; c < 6; ++c)
            std::copy_n(e.columns[std::size_t(c)].Array().Doubles().begin(), e.rows,
                        values.Doubles().begin() + std::ptrdiff_t(c) * e.rows);
        rawRecords.emplace_back(Variant(std::move(ids)), Variant(std::move(values)));
    }

    auto* form = new TCVOrderServerForm;
    auto proxy = std::make_shared<platform::DispatchTable>();
    proxy->Add("RequestData", [](platform::DispArgs&) { return Variant(); });
    form->BrokerProxy = Variant(platform::DispatchPtr(proxy));
    form->Streaming = true;
    StartHistoryServer();

    std::vector<double> feedRate, rawRate, ratio;
    long rssFirst = 0, rssLast = 0;
    bool ok = true;
    for (int b = 0; b < blocks && ok; ++b) {
        const std::int32_t feedTag = 1 + b, rawTag = 1001 + b;

        const auto t0 = Clock::now();
        form->RequestHistory("ESZ5", historykind::Minute, day + 0.5, feedTag);
        form->DispatchHistory();
        for (const Event& e : events) {
            const auto& c = e.columns;
            form->HandleMinuteDataUpdate("ESZ5", c[0], c[1], c[2], c[3], c[4], c[5], e.rows);
        }
        form->HandleMinuteDataUpdate("ESZ5", Variant(), Variant(), Variant(), Variant(), Variant(), Variant(), 0);
        ok = WaitFor([&] { return receipts.Ended(feedTag); });
        const double feedSec = std::chrono::duration<double>(Clock::now() - t0).count();

        const auto t1 = Clock::now();
        std::thread raw([&] {
            auto callback = CoCVDataServerCallback::Create();
            for (const auto& [ids, values] : rawRecords)
                if (platform::Failed(callback->HistoryUpdate(rawTag, ids, values, values.Array().Bound(1).count, 1)))
                    std::fprintf(stderr, "raw call failed\n");
            callback->HistoryUpdate(rawTag, Variant(), Variant(), 0, 0);
        });
        raw.join();
        ok = ok && WaitFor([&] { return receipts.Ended(rawTag); });
        const double rawSec = std::chrono::duration<double>(Clock::now() - t1).count();
        if (!ok || receipts.Rows(feedTag) != total || receipts.Rows(rawTag) != total) {
            std::fprintf(stderr, "block %d: rows feed %ld, raw %ld of %d\n", b, receipts.Rows(feedTag),
                         receipts.Rows(rawTag), total);
            ok = false;
        }
        feedRate.push_back(total / feedSec);
        rawRate.push_back(total / rawSec);
        ratio.push_back(feedRate.back() / rawRate.back());
        if (b == 0)
            rssFirst = RssKb();
        rssLast = RssKb();
    }
    StopHistoryServer();
    delete form;
    const bool poolsBack = WaitFor([] { return DataStreamBuffer->FreeCount() == kDataStreamJobs; }, 10000) &&
                           HistoryRequestBuffer->FreeCount() == kHistoryRequests;

    std::printf("rows per request: %d in events of %d, %zu interleaved blocks\n", total, kRowsPerEvent, feedRate.size());
    std::printf("history (controller, history thread): %.0f rows/s (median of blocks)\n", Median(feedRate));
    std::printf("raw HistoryUpdate calls:              %.0f rows/s (median of blocks)\n", Median(rawRate));
    if (!ratio.empty())
        std::printf("ratio history/raw: median %.2f, range %.2f..%.2f (target >= 0.5)\n", Median(ratio),
                    *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
    std::printf("pools back full: %s\n", poolsBack ? "yes" : "NO");
    std::printf("RSS after first block %ld kB, after last block %ld kB, peak %ld kB\n", rssFirst, rssLast, PeakRssKb());

    QMetaObject::invokeMethod(&context, [&] { delete host; }, Qt::BlockingQueuedConnection);
    QDBusConnection::disconnectFromBus(QStringLiteral("benchhost"));
    hostThread.quit();
    hostThread.wait();
    FinalizeSupportUnits();
    FinalizeHostFeedUnit();
    return ok && poolsBack ? 0 : 1;
}
