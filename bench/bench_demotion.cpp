// The host's demotion on the exchange thread's path: finding the earliest
// probe, which the exchange asks at every new read cycle, and the turn of a
// frame, asked at every new frame; with no station, a few and many stations
// off scan among the 247.
#include "demotion.h"

#include <benchmark/benchmark.h>

namespace {

using demotion::Clock;

const Clock::time_point kStart{std::chrono::seconds(1000)};

// A demotion with the first `demoted` stations off scan, never answered,
// their periods ending a millisecond apart.
void demoteFirst(demotion::Demotion& d, int demoted)
{
    for (int station = 1; station <= demoted; ++station)
        d.attempted(station, kStart + std::chrono::milliseconds(station), demotion::Reply::Silent, true);
}

void BM_EarliestProbe(benchmark::State& state)
{
    demotion::Demotion d({3, std::chrono::seconds(10)});
    demoteFirst(d, int(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(d.earliestProbe());
}
BENCHMARK(BM_EarliestProbe)->Arg(0)->Arg(2)->Arg(247);

// A station on scan, then one off scan before its probe is due.
void BM_TurnFor(benchmark::State& state)
{
    demotion::Demotion d({3, std::chrono::seconds(10)});
    demoteFirst(d, 2);
    const int station = int(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(d.turnFor(station, kStart + std::chrono::seconds(1)));
}
BENCHMARK(BM_TurnFor)->Arg(5)->Arg(1);

// What one exchange tells the demotion of a station on scan.
void BM_Attempted(benchmark::State& state)
{
    demotion::Demotion d({3, std::chrono::seconds(10)});
    for (auto _ : state)
        benchmark::DoNotOptimize(d.attempted(5, kStart, demotion::Reply::Good, true));
}
BENCHMARK(BM_Attempted);

}  // namespace

BENCHMARK_MAIN();
