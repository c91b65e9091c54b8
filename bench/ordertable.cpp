// The order table with 1,000,000 orders (adding, finding by host id and by broker id) and the
// string hash table with 100,000 keys, each beside std::unordered_map doing the same work in
// the same run; also the memory per order including every index.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/CVOrderServerDBUnit.h"
#include "support/FastLookupTableUnit.h"

namespace {

// One million orders per table; the same count divides the Add and find totals into per-item rates
// and the heap growth into bytes per order.
constexpr int kOrders = 1000000;
constexpr int kKeys = 100000;

// Hashes a key byte by byte, XOR then multiply, after turning only ASCII 'A'-'Z' into lower case,
// so "ES 0H25" and "es 0h25" land in the same bucket; other bytes, including non-ASCII letters,
// are hashed as they are.
struct CaseFoldHash {
    std::size_t operator()(const std::string& s) const
    {
        std::uint64_t h = 1469598103934665603ull;
        for (unsigned char c : s) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<unsigned char>(c + 32);
            h = (h ^ c) * 1099511628211ull;
        }
        return static_cast<std::size_t>(h);
    }
};
// Equality goes to the same CompareKeys the lookup table under test uses, so the baseline answers
// the same questions; any two keys it calls equal must also hash alike for the map to find them.
struct CaseFoldEqual {
    bool operator()(const std::string& a, const std::string& b) const
    {
        return TkvFastLookupTable::CompareKeys(a, b) == 0;
    }
};
using CaseFoldMap = std::unordered_map<std::string, std::int32_t, CaseFoldHash, CaseFoldEqual>;

// The same work with standard containers: records, a first-wins host-id map and two text maps.
struct MapOrderTable {
    // Records are owned here and addressed by their position in this vector; every map stores that
    // position, not a pointer.
    std::vector<std::unique_ptr<TCVOrderServerItem>> items;
    std::unordered_map<std::int32_t, std::int32_t> host;
    CaseFoldMap proxy, broker;

    // The position is taken before push_back, so it is the new record's index: the first Add gets
    // 0, the second 1. A repeated OrderRefId still stores the record, but emplace leaves the host
    // map pointing at the earlier one.
    void Add(std::unique_ptr<TCVOrderServerItem> o)
    {
        const auto pos = static_cast<std::int32_t>(items.size());
        const std::int32_t id = o->OrderRefId;
        items.push_back(std::move(o));
        host.emplace(id, pos);
    }
    // Needs the record to be added first, since the text id is reached through the host-id map; an
    // unknown id or an empty ProxyOrderId indexes nothing, and a text id already present keeps its
    // earlier position.
    void IndexProxyId(std::int32_t id)
    {
        auto h = host.find(id);
        if (h != host.end() && !items[h->second]->ProxyOrderId.empty())
            proxy.emplace(items[h->second]->ProxyOrderId, h->second);
    }
    void IndexBrokerId(std::int32_t id)
    {
        auto h = host.find(id);
        if (h != host.end() && !items[h->second]->BrokerOrderId.empty())
            broker.emplace(items[h->second]->BrokerOrderId, h->second);
    }
    // On a miss o is left as the caller set it and false is returned; on a hit it points into
    // items, valid while the table lives.
    bool FindByHostId(std::int32_t id, TCVOrderServerItem*& o) const
    {
        auto h = host.find(id);
        if (h == host.end())
            return false;
        o = items[h->second].get();
        return true;
    }
    // Matches through CaseFoldEqual, so a broker id differing only in letter case would find the
    // same record.
    bool FindByBrokerId(const std::string& id, TCVOrderServerItem*& o) const
    {
        auto b = broker.find(id);
        if (b == broker.end())
            return false;
        o = items[b->second].get();
        return true;
    }
};

// Every id and key the benchmarks use, built once so that the timed loops only add and look up.
struct Data {
    std::vector<std::int32_t> hostIds;
    std::vector<std::string> proxyIds, brokerIds;
    std::vector<int> lookupOrder; // a random permutation of the positions
    std::vector<std::string> keys, keysOtherCase;
    std::vector<int> keyLookupOrder;

    Data()
    {
        hostIds.resize(kOrders);
        proxyIds.resize(kOrders);
        brokerIds.resize(kOrders);
        for (int i = 0; i < kOrders; ++i) {
            // Host ids run from 1 to 1,000,000, each distinct.
            hostIds[i] = i + 1;
            // Proxy ids are the text of 5000000 + i, e.g. i = 3 gives "5000003", all seven digits
            // and distinct.
            proxyIds[i] = std::to_string(5000000 + i);
            // Broker ids step by 7 from 100000000, e.g. i = 2 gives "100000014"; the last is
            // 106999993, so all have nine digits and none repeat.
            brokerIds[i] = std::to_string(100000000 + 7 * i);
        }
        lookupOrder.resize(kOrders);
        std::iota(lookupOrder.begin(), lookupOrder.end(), 0);
        // A fixed seed gives the same lookup order on every run, so results from different runs
        // can be compared.
        std::mt19937 rng(7);
        std::shuffle(lookupOrder.begin(), lookupOrder.end(), rng);

        // Symbol-like keys: letters, digits and a separator.
        static const char* roots[] = {"ES", "NQ", "CL", "GC", "ZB", "6E", "AAPL", "MSFT", "EUR.USD", "YM"};
        for (int i = 0; i < kKeys; ++i) {
            // The root comes from i % 10 and the number from i / 10, so no two keys repeat; i % 3
            // picks the suffix, e.g. i = 0 gives "ES 0H25" and i = 13 gives "GC 1Z4".
            std::string k = std::string(roots[i % 10]) + " " + std::to_string(i / 10) + (i % 3 ? "Z4" : "H25");
            keys.push_back(k);
            std::string other = k;
            for (char& c : other)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            keysOtherCase.push_back(other);
        }
        keyLookupOrder.resize(kKeys);
        std::iota(keyLookupOrder.begin(), keyLookupOrder.end(), 0);
        // The generator is shared with the first shuffle, so this order depends on that shuffle
        // having run first.
        std::shuffle(keyLookupOrder.begin(), keyLookupOrder.end(), rng);
    }
};

// Built on first call and never freed, so the data outlives every benchmark; main calls it before
// any run so that building it is neither timed nor counted as table memory.
const Data& TheData()
{
    static const Data* data = new Data;
    return *data;
}

// Every order gets the same symbol; only the three ids vary with i.
std::unique_ptr<TCVOrderServerItem> MakeOrder(const Data& d, int i)
{
    auto o = std::make_unique<TCVOrderServerItem>();
    o->OrderRefId = d.hostIds[i];
    o->Symbol = "ES";
    o->ProxyOrderId = d.proxyIds[i];
    o->BrokerOrderId = d.brokerIds[i];
    return o;
}

template <class Table>
void Fill(Table& t, const Data& d)
{
    // Each order is added and then indexed by its host id, the order both tables need, since the
    // index calls find the record through the host-id map.
    for (int i = 0; i < kOrders; ++i) {
        t.Add(MakeOrder(d, i));
        t.IndexProxyId(d.hostIds[i]);
        t.IndexBrokerId(d.hostIds[i]);
    }
}

template <class Table>
void BM_Add(benchmark::State& state)
{
    const Data& d = TheData();
    for (auto _ : state) {
        // A fresh table per iteration, so every timed fill starts from empty.
        auto t = std::make_unique<Table>();
        Fill(*t, d);
        benchmark::DoNotOptimize(t.get());
        // Destroying a million orders happens with the clock stopped, so only adding and indexing
        // are measured.
        state.PauseTiming();
        t.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kOrders);
}

template <class Table>
const Table& Filled()
{
    // One filled table per type, built on first use and kept, so both find benchmarks and all
    // their repetitions share it and its fill is never timed.
    static Table* t = [] {
        auto* table = new Table;
        Fill(*table, TheData());
        return table;
    }();
    return *t;
}

template <class Table>
void BM_FindByHostId(benchmark::State& state)
{
    const Data& d = TheData();
    const Table& t = Filled<Table>();
    for (auto _ : state) {
        // Every id looked up was added, so each call should hit; resetting o keeps a miss from
        // reusing the previous answer.
        for (int i : d.lookupOrder) {
            TCVOrderServerItem* o = nullptr;
            benchmark::DoNotOptimize(t.FindByHostId(d.hostIds[i], o));
            benchmark::DoNotOptimize(o);
        }
    }
    state.SetItemsProcessed(state.iterations() * kOrders);
}

template <class Table>
void BM_FindByBrokerId(benchmark::State& state)
{
    const Data& d = TheData();
    const Table& t = Filled<Table>();
    for (auto _ : state) {
        for (int i : d.lookupOrder) {
            TCVOrderServerItem* o = nullptr;
            benchmark::DoNotOptimize(t.FindByBrokerId(d.brokerIds[i], o));
            benchmark::DoNotOptimize(o);
        }
    }
    state.SetItemsProcessed(state.iterations() * kOrders);
}

void BM_FastLookup(benchmark::State& state)
{
    const Data& d = TheData();
    // The table's constructor argument comes from the registration, 1023 or 1000003, while the key
    // count stays at 100,000, so the two runs compare a crowded table with a sparse one.
    TkvFastLookupTable t(static_cast<int>(state.range(0)));
    for (int i = 0; i < kKeys; ++i)
        t.Add(d.keys[i], i);
    // Lookups use the lower-cased copies, so each one must match its key without regard to case.
    for (auto _ : state) {
        for (int i : d.keyLookupOrder) {
            std::int32_t v = 0;
            benchmark::DoNotOptimize(t.Lookup(d.keysOtherCase[i], v));
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_FastLookupBaseline(benchmark::State& state)
{
    const Data& d = TheData();
    CaseFoldMap m;
    for (int i = 0; i < kKeys; ++i)
        m.emplace(d.keys[i], i);
    for (auto _ : state) {
        for (int i : d.keyLookupOrder) {
            auto it = m.find(d.keysOtherCase[i]);
            // A miss yields -1, so the result is always consumed and the find cannot be dropped.
            benchmark::DoNotOptimize(it != m.end() ? it->second : -1);
        }
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

// Ours and the baseline alternate, so a burst of load elsewhere hits both alike.
BENCHMARK_TEMPLATE(BM_Add, TCVOrderServerDB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
// One iteration per repetition, since a single fill is already a million inserts.
BENCHMARK_TEMPLATE(BM_Add, MapOrderTable)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK_TEMPLATE(BM_FindByHostId, TCVOrderServerDB)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK_TEMPLATE(BM_FindByHostId, MapOrderTable)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK_TEMPLATE(BM_FindByBrokerId, TCVOrderServerDB)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK_TEMPLATE(BM_FindByBrokerId, MapOrderTable)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_FastLookup)->Arg(1023)->Arg(1000003)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_FastLookupBaseline)->Unit(benchmark::kMillisecond)->Repetitions(3);

// Collects each run's time per iteration so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Best CPU time per benchmark, keyed by its name without the repeats suffix, in the unit set
    // at registration (milliseconds here).
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // CPU time, best of the repetitions: on a busy machine these are the least disturbed.
        for (const auto& r : runs) {
            // The mean, median and spread rows that follow repetitions are skipped, as are failed
            // runs, so only real measurements compete for the best.
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;
            std::string name = r.benchmark_name();
            // "BM_Add<MapOrderTable>/iterations:1/repeats:3" becomes
            // "BM_Add<MapOrderTable>/iterations:1", the name main asks PrintRatio for; a name
            // without the suffix stays whole.
            name = name.substr(0, name.find("/repeats:"));
            // The first repetition is stored; a later one replaces it only when it is faster.
            auto [it, added] = seconds.emplace(name, r.GetAdjustedCPUTime());
            if (!added && r.GetAdjustedCPUTime() < it->second)
                it->second = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Returns free memory to the system first, then reads the bytes held in allocated blocks, so the
// figure moves with live allocations rather than with freed space still held.
std::size_t HeapInUse()
{
    malloc_trim(0);
    return mallinfo2().uordblks;
}

template <class Table>
double BytesPerOrder()
{
    // The shared data already exists, so only the table, its records and its indexes fall between
    // the two readings.
    const std::size_t before = HeapInUse();
    auto t = std::make_unique<Table>();
    Fill(*t, TheData());
    const std::size_t after = HeapInUse();
    // The growth spread over a million orders includes the table object itself and the id strings
    // each order holds.
    return static_cast<double>(after - before) / kOrders;
}

void PrintRatio(RatioReporter& r, const char* what, const std::string& ours, const std::string& base, double target)
{
    // A benchmark left out, for example by a filter flag, has no entry, and its line is skipped
    // rather than printed with a zero.
    if (!r.seconds.count(ours) || !r.seconds.count(base))
        return;
    // E.g. 30 ms against 20 ms gives 1.50x, which passes a 2.0 target.
    const double ratio = r.seconds[ours] / r.seconds[base];
    std::printf("%-34s %10.2f ms vs std::unordered_map %10.2f ms  ratio %.2fx (target <= %.1fx) %s\n", what,
                r.seconds[ours], r.seconds[base], ratio, target, ratio <= target ? "ok" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Builds the shared data before any timing starts.
    TheData();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n");
    PrintRatio(reporter, "Add 1,000,000 orders", "BM_Add<TCVOrderServerDB>/iterations:1",
               "BM_Add<MapOrderTable>/iterations:1", 2.0);
    PrintRatio(reporter, "FindByHostId x 1,000,000", "BM_FindByHostId<TCVOrderServerDB>",
               "BM_FindByHostId<MapOrderTable>", 2.0);
    PrintRatio(reporter, "FindByBrokerId x 1,000,000", "BM_FindByBrokerId<TCVOrderServerDB>",
               "BM_FindByBrokerId<MapOrderTable>", 2.0);
    PrintRatio(reporter, "Lookup x 100,000 (1023 buckets)", "BM_FastLookup/1023", "BM_FastLookupBaseline", 2.0);
    PrintRatio(reporter, "Lookup x 100,000 (1000003 buckets)", "BM_FastLookup/1000003", "BM_FastLookupBaseline",
               2.0);

    // Runs after all benchmarks; tables kept by Filled were allocated before the first reading, so
    // they do not enter either result.
    const double ours = BytesPerOrder<TCVOrderServerDB>();
    const double base = BytesPerOrder<MapOrderTable>();
    std::printf("%-34s %10.1f bytes vs std::unordered_map %10.1f bytes (target <= 512) %s\n",
                "Memory per order incl. indexes", ours, base, ours <= 512 ? "ok" : "MISSED");
    benchmark::Shutdown();
    return 0;
}
