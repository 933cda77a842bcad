// The host's GetRegisterData for 1 to 1,000 values, from the single image
// and from the per-station store, words and bits. Its cost should grow with
// the number of values and with nothing else.
//
// Arguments: values read, per-station store (0/1), area (4 words, 1 bits).
#include "bench_setup.h"

#include <benchmark/benchmark.h>

namespace {

void BM_GetRegisterData(benchmark::State& state)
{
    const int values = int(state.range(0));
    const int perStation = int(state.range(1));
    const int area = int(state.range(2));
    bench::ResetDriver(0, perStation);
    // Every value read below already has its record (one read creates them).
    if (perStation) bench::FillStore(10000, 1);
    QString text = bench::AddressText(area, 0);
    QByteArray out;
    GetRegisterData(nullptr, area, &text, 1, &out, values);
    const int records = PLC_driver.extendList.size();
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetRegisterData(nullptr, area, &text, 1, &out, values));
        benchmark::DoNotOptimize(out.constData());
    }
    if (PLC_driver.extendList.size() != records) state.SkipWithError("reads kept creating records");
    state.SetItemsProcessed(int64_t(state.iterations()) * values);
    state.SetLabel(std::string(perStation ? "store" : "image") + (area <= 2 ? "/bits" : "/words"));
}

void Sizes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"values", "store", "area"});
    for (int area : {4, 1})
        for (int store : {0, 1})
            for (int values : {1, 10, 100, 1000}) b->Args({values, store, area});
}

BENCHMARK(BM_GetRegisterData)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
