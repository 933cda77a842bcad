// Host reads under load: the exchange loop running flat out against the
// in-process PLC (a cyclic read of 64 holding registers, the PLC answering
// every frame), and the host reading the same 64 values with
// GetRegisterData from a second thread. Each side is measured alone and
// with the other running, so the slowdown each causes the other shows.
//
// Arguments: per-station store (0/1), the other side running (0/1; for the
// exchange loop also 2: a reader reading the 64 values 100 times a second, as
// a display would, instead of one that never pauses).
// Rates are counted over wall-clock time: exchanges_per_s, reads_per_s.
#include "bench_setup.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Load {
    bench::OneBlockRead x;
    std::atomic<bool> stop{false};
    std::atomic<long> others{0};
    std::thread thread;

    bool Setup(benchmark::State& state)
    {
        const int perStation = int(state.range(0));
        if (!x.Setup(0, perStation, 10000)) {
            state.SkipWithError("setup: frame or reply not accepted");
            return false;
        }
        state.SetLabel(perStation ? "store10k" : "image");
        return true;
    }
    // The exchange loop as the host runs it, the PLC answering each frame.
    bool Exchange() { return RunExchange(x.plc) == 1; }
    bool Read(QByteArray& out) { return GetRegisterData(nullptr, 4, &x.text, 1, &out, bench::kBlockWords) == 1; }

    template <typename Body>
    void StartOther(Body body)
    {
        thread = std::thread([this, body]() mutable {
            long n = 0;
            while (!stop.load(std::memory_order_relaxed)) n += body();
            others = n;
        });
    }
    long StopOther()
    {
        if (!thread.joinable()) return 0;
        stop = true;
        thread.join();
        return others;
    }
};

void BM_ExchangeLoop(benchmark::State& state)
{
    Load load;
    if (!load.Setup(state)) return;
    const bool reader = state.range(1) != 0;
    if (state.range(1) == 1)
        load.StartOther([&load, out = QByteArray()]() mutable { return long(load.Read(out)); });
    if (state.range(1) == 2) {
        load.StartOther([&load, out = QByteArray(), next = Clock::now()]() mutable {
            const long ok = load.Read(out);
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
            return ok;
        });
    }
    long bad = 0;
    const auto start = Clock::now();
    for (auto _ : state) bad += !load.Exchange();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const long reads = load.StopOther();
    if (bad) state.SkipWithError("an exchange failed");
    state.counters["exchanges_per_s"] = double(state.iterations()) / wall;
    if (reader) state.counters["reads_per_s"] = double(reads) / wall;
}

void BM_HostReads(benchmark::State& state)
{
    Load load;
    if (!load.Setup(state)) return;
    const bool exchanges = state.range(1) != 0;
    if (exchanges) load.StartOther([&load] { return long(load.Exchange()); });
    QByteArray out;
    long bad = 0;
    const auto start = Clock::now();
    for (auto _ : state) bad += !load.Read(out);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const long done = load.StopOther();
    if (bad) state.SkipWithError("a read failed");
    state.counters["reads_per_s"] = double(state.iterations()) / wall;
    if (exchanges) state.counters["exchanges_per_s"] = double(done) / wall;
}

void Modes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"store", "together"});
    for (int store : {0, 1})
        for (int together : {0, 1}) b->Args({store, together});
    b->UseRealTime()->MinTime(1.0);
}

void ModesWithPacedReader(benchmark::internal::Benchmark* b)
{
    Modes(b);
    for (int store : {0, 1}) b->Args({store, 2});
}

BENCHMARK(BM_ExchangeLoop)->Apply(ModesWithPacedReader);
BENCHMARK(BM_HostReads)->Apply(Modes);

}  // namespace

BENCHMARK_MAIN();
