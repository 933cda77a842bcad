// Lookup cost of the per-station store at 10, 10,000 and 100,000 records: a
// pre-filled store, existing keys looked up spread over the whole store.
#include "morvatic.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void ClearStore()
{
    PLC_driver.extendList.clear();
    PLC_driver.extendIndex.clear();
}

// Record i: station 1 + i % 8, word areas 3 to 5, address i / 8.
ExtendKey KeyOf(int i) { return {1 + i % 8, 3 + i % 3, i / 8}; }

void BM_ExtendFindSameVar(benchmark::State& state)
{
    const int records = static_cast<int>(state.range(0));
    ClearStore();
    for (int i = 0; i < records; ++i) {
        const ExtendKey k = KeyOf(i);
        ExtendFindSameVar(k.station, k.area, k.address);
    }
    // 1024 existing keys spread evenly over the store, in a scattered order.
    std::vector<ExtendKey> keys;
    for (int j = 0; j < 1024; ++j) keys.push_back(KeyOf(int((j * 7919LL) % 1024 * records / 1024)));
    size_t next = 0;
    for (auto _ : state) {
        const ExtendKey& k = keys[next];
        benchmark::DoNotOptimize(ExtendFindSameVar(k.station, k.area, k.address));
        next = (next + 1) % keys.size();
    }
    if (PLC_driver.extendList.size() != records) state.SkipWithError("a lookup created a record");
    ClearStore();
}

BENCHMARK(BM_ExtendFindSameVar)->Arg(10)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
