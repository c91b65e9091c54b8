// Local-to-UTC conversion for a zone with two rule sets: a year inside the precomputed table
// of transition moments, beside the same conversion for a year past the table, where both
// transitions are computed on demand (the baseline the table saves).
#include <benchmark/benchmark.h>

#include "support/timetoolunit.h"

namespace {

SYSTEMTIME Relative(int month, int occurrence)
{
    SYSTEMTIME st;
    st.wMonth = static_cast<std::uint16_t>(month);
    st.wDay = static_cast<std::uint16_t>(occurrence);
    st.wHour = 2;
    return st;
}

const TkvTimeZoneInformation& NewYork()
{
    static auto* zone = [] {
        auto* z = new TkvTimeZoneInformation("New York");
        TIME_ZONE_INFORMATION old, current;
        old.Bias = current.Bias = 300;
        old.DaylightBias = current.DaylightBias = -60;
        old.DaylightDate = Relative(4, 1);
        old.StandardDate = Relative(10, 5);
        current.DaylightDate = Relative(3, 2);
        current.StandardDate = Relative(11, 1);
        z->AddRuleSet(old, 0, true);
        z->AddRuleSet(current, 2007, true);
        return z;
    }();
    return *zone;
}

void Convert(benchmark::State& state, int year)
{
    TkvTimeTool tool(&NewYork());
    TDateTime t = dt::EncodeDateTime(year, 1, 1, 0, 0, 0, 0);
    const TDateTime step = 1.0 / 96 + 1e-7; // a quarter of an hour and a bit: walks through the year
    const TDateTime start = t;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tool.ToUtc(t));
        t += step;
        if (t > start + 360)
            t = start;
    }
}

void BM_ToUtc_TableYear(benchmark::State& state) { Convert(state, 2025); }
void BM_ToUtc_OnDemandYear_Baseline(benchmark::State& state) { Convert(state, 2400); }

} // namespace

BENCHMARK(BM_ToUtc_TableYear);
BENCHMARK(BM_ToUtc_OnDemandYear_Baseline);
BENCHMARK_MAIN();
