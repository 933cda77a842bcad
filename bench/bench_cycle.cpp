// One poll cycle of a realistic tag list: 3,000 variables over the six areas
// of four stations (per-station store), in clusters of neighbouring
// addresses as a PLC program lays them out. The benchmark times the
// rebuilding of the read list; then one cycle is polled against the
// in-process PLC and every frame's request and reply lengths are counted.
//
// Counters: frames, bytes_out, bytes_in per cycle, and the cycle's wire time
// in ms at 9600, 19200 and 115200 baud: 11 bits per character (8E1) and a
// 3.5-character gap after each request and each reply (1.75 ms above 19200).
// The PLC's own turnaround is not counted.
//
// Argument: remote mode (0/1).
#include "bench_setup.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

constexpr int kStations = 4;
constexpr int kVariables = 3000;

// Area shares of the tag list, in per mille: inputs, coils, flags, input
// registers, holding registers, the second input-register range.
constexpr int kAreaShare[6] = {150, 200, 100, 200, 300, 50};

QList<VarDesc> TagList()
{
    std::mt19937 rng(2024);
    QList<VarDesc> vars;
    int perArea[6];
    for (int a = 0; a < 6; ++a) perArea[a] = kVariables * kAreaShare[a] / 1000 / kStations;
    for (int station = 1; station <= kStations; ++station) {
        for (int area = 0; area < 6; ++area) {
            const bool bits = area <= 2;
            int made = 0;
            while (made < perArea[area]) {
                // A cluster: 5 to 40 variables from a base address, small gaps between them.
                int element = int(rng() % (bits ? 4000 : 3000));
                const int size = 5 + int(rng() % 36);
                for (int k = 0; k < size && made < perArea[area]; ++k, ++made) {
                    int count;
                    if (bits)
                        count = rng() % 10 == 0 ? 16 : 1;  // mostly single bits, some 16-bit groups
                    else
                        count = rng() % 4 == 0 ? 2 : 1;  // words, a quarter 32-bit values
                    vars << bench::Desc(area, bench::AddressText(area, element), count, station);
                    element += count + int(rng() % (bits ? 4 : 3));
                }
            }
        }
    }
    return vars;
}

// Wire time of one frame and its reply, in seconds.
double ExchangeSeconds(int out, int in, double baud)
{
    const double character = 11.0 / baud;
    const double gap = baud > 19200 ? 1.75e-3 : 3.5 * character;
    return (out + in) * character + 2 * gap;
}

void BM_PollCycle(benchmark::State& state)
{
    const int remote = int(state.range(0));
    bench::ResetDriver(remote, 1);
    FakePlc plc;
    for (int s = 1; s <= kStations; ++s) bench::FillRandom(plc, s, unsigned(s));
    const QList<VarDesc> vars = TagList();

    for (auto _ : state) {
        QList<VarDesc> copy = vars;
        benchmark::DoNotOptimize(ReCreatReadVarList(&copy));
    }

    // One cycle: every entry of readList once.
    const int frames = PLC_driver.readList.size();
    long bytesOut = 0, bytesIn = 0;
    double seconds[3] = {0, 0, 0};
    const double bauds[3] = {9600, 19200, 115200};
    for (int i = 0; i < frames; ++i) {
        Protocol* frame = ComCommunication();
        if (!frame) {
            state.SkipWithError("no frame");
            return;
        }
        const int out = frame->sendLength;
        const int in = frame->replyLength;
        QByteArray reply = plc.Answer(frame->frame.left(out), remote != 0);
        if (reply.size() != in || DataCom(&reply, reply.size())->result != 1) {
            state.SkipWithError("a reply was not accepted");
            return;
        }
        bytesOut += out;
        bytesIn += in;
        for (int b = 0; b < 3; ++b) seconds[b] += ExchangeSeconds(out, in, bauds[b]);
    }
    state.counters["variables"] = double(vars.size());
    state.counters["frames"] = frames;
    state.counters["bytes_out"] = double(bytesOut);
    state.counters["bytes_in"] = double(bytesIn);
    state.counters["cycle_ms_9600"] = seconds[0] * 1e3;
    state.counters["cycle_ms_19200"] = seconds[1] * 1e3;
    state.counters["cycle_ms_115200"] = seconds[2] * 1e3;
    state.SetLabel(remote ? "remote" : "direct");
}

BENCHMARK(BM_PollCycle)->ArgName("remote")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
