// One exchange of a 64-register read: the frame from ComCommunication, the
// reply handling in DataCom, and the host's GetRegisterData of the block, in
// the direct and the remote mode, with the single image and with a
// per-station store of 10,000 records.
//
// Arguments of every benchmark: remote mode (0/1), per-station store (0/1).
// BM_Exchange runs the three calls back to back; the others time one call
// each with the clock read around it (manual time, so the other calls of the
// cycle stay out of the figure).
#include "bench_setup.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

constexpr int kStoreRecords = 10000;

using Clock = std::chrono::steady_clock;

bool Prepare(benchmark::State& state, bench::OneBlockRead& x)
{
    const int remote = int(state.range(0));
    const int perStation = int(state.range(1));
    if (!x.Setup(remote, perStation, kStoreRecords)) {
        state.SkipWithError("setup: frame or reply not accepted");
        return false;
    }
    state.SetLabel(std::string(remote ? "remote" : "direct") + (perStation ? "/store10k" : "/image"));
    return true;
}

bool Finish(benchmark::State& state, int badResults)
{
    if (badResults) {
        state.SkipWithError("an exchange did not succeed");
        return false;
    }
    if (PLC_driver.settings->multiStation)
        state.counters["store_records"] = double(PLC_driver.extendList.size());
    return true;
}

void BM_Exchange(benchmark::State& state)
{
    bench::OneBlockRead x;
    if (!Prepare(state, x)) return;
    int bad = 0;
    for (auto _ : state) {
        bad += x.Exchange() != 1;
        benchmark::DoNotOptimize(x.Read());
        benchmark::DoNotOptimize(x.out.constData());
    }
    Finish(state, bad);
}

void BM_ComCommunication(benchmark::State& state)
{
    bench::OneBlockRead x;
    if (!Prepare(state, x)) return;
    int bad = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        Protocol* frame = ComCommunication();
        benchmark::DoNotOptimize(frame);
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        bad += !frame || DataCom(&x.reply, x.reply.size())->result != 1;
    }
    Finish(state, bad);
}

void BM_DataCom(benchmark::State& state)
{
    bench::OneBlockRead x;
    if (!Prepare(state, x)) return;
    int bad = 0;
    for (auto _ : state) {
        bad += ComCommunication() == nullptr;
        const auto start = Clock::now();
        RW_VAR* r = DataCom(&x.reply, x.reply.size());
        benchmark::DoNotOptimize(r);
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        bad += r->result != 1;
    }
    Finish(state, bad);
}

void BM_GetBlock(benchmark::State& state)
{
    bench::OneBlockRead x;
    if (!Prepare(state, x)) return;
    for (auto _ : state) {
        benchmark::DoNotOptimize(x.Read());
        benchmark::DoNotOptimize(x.out.constData());
    }
    Finish(state, 0);
}

// The clock reads that the manual-time benchmarks put around each call.
void BM_ClockOverhead(benchmark::State& state)
{
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

void Modes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"remote", "store"});
    for (int remote : {0, 1})
        for (int store : {0, 1}) b->Args({remote, store});
}

BENCHMARK(BM_Exchange)->Apply(Modes);
BENCHMARK(BM_ComCommunication)->Apply(Modes)->UseManualTime();
BENCHMARK(BM_DataCom)->Apply(Modes)->UseManualTime();
BENCHMARK(BM_GetBlock)->Apply(Modes);
BENCHMARK(BM_ClockOverhead)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
