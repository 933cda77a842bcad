// Rebuilding the cyclic read list from many variables of one area, and the sort inside it
// against the plain quadratic sort.
#include "morvatic.h"
#include "reference_sort.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

ComInfo& Settings()
{
    static ComInfo info{};
    info.blockSize = 64;
    info.defaultStation = 1;
    return info;
}

// n holding-register variables at random words, 1 to 4 words long.
QList<VarDesc> RandomVars(int n)
{
    std::mt19937 random(42);
    std::uniform_int_distribution<int> word(0, 65535);
    std::uniform_int_distribution<int> words(1, 4);
    QList<VarDesc> vars;
    for (int i = 0; i < n; ++i) {
        VarDesc d{};
        d.area = 4;
        d.addressText = QString::number(2 * word(random));
        d.label = QString::number(i);
        d.count = words(random);
        vars.append(d);
    }
    return vars;
}

// The pieces the rebuilding sorts: one per variable, in list order.
QList<RW_VAR> RandomPieces(int n)
{
    QList<RW_VAR> pieces;
    for (const VarDesc& d : RandomVars(n)) {
        RW_VAR v;
        v.area = d.area;
        v.address = StringAddressToInt(d.area, d.addressText);
        v.count = d.count;
        v.label = d.label;
        pieces.append(v);
    }
    return pieces;
}

void BM_Rebuild(benchmark::State& state)
{
    SetComInfo(&Settings());
    QList<VarDesc> vars = RandomVars(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ReCreatReadVarList(&vars));
    state.counters["blocks"] = PLC_driver.readList.size();
    state.SetComplexityN(state.range(0));
    PLC_driver.readList.clear();
}
BENCHMARK(BM_Rebuild)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

template <void (*Sort)(QList<RW_VAR>*)>
void BM_Sort(benchmark::State& state)
{
    const QList<RW_VAR> pieces = RandomPieces(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();  // copying and freeing the list are not the sort's work
        QList<RW_VAR> list = pieces;
        list.detach();
        state.ResumeTiming();
        Sort(&list);
        benchmark::DoNotOptimize(list.constFirst().address);
        state.PauseTiming();
        list = QList<RW_VAR>();
        state.ResumeTiming();
    }
}
BENCHMARK_TEMPLATE(BM_Sort, Bubble_Sort)->Name("BM_BubbleSort")->Arg(1000)->Arg(10000)->Arg(50000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Sort, ReferenceBubbleSort)->Name("BM_ReferenceSort")->Arg(1000)->Arg(10000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
