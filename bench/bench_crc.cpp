// The Modbus CRC-16 per byte: the driver's CalCRC, next to the plain bit
// loop (eight shift steps per byte) and a 256-entry table, both written out
// here, so that one run shows what a table gains over the loop.
//
// Argument: bytes per call. 6 is a read request's body, 131 the part of a
// 64-register reply that is checked, 256 a long frame.
#include "morvatic.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

uint16_t BitLoopCrc(const unsigned char* bytes, std::size_t count)
{
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

struct Table {
    uint16_t entry[256];
    Table()
    {
        for (int n = 0; n < 256; ++n) {
            const unsigned char byte = static_cast<unsigned char>(n);
            // The CRC register after shifting one byte through it from 0.
            uint16_t crc = 0;
            crc ^= byte;
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
            entry[n] = crc;
        }
    }
};
const Table kTable;

uint16_t TableCrc(const unsigned char* bytes, std::size_t count)
{
    uint32_t crc = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i) crc = (crc >> 8) ^ kTable.entry[(crc ^ bytes[i]) & 0xFF];
    return uint16_t(crc);
}

std::vector<unsigned char> RandomBytes(std::size_t n)
{
    std::mt19937 rng(42);
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    return v;
}

template <typename Crc>
void Run(benchmark::State& state, Crc crc)
{
    std::vector<unsigned char> bytes = RandomBytes(std::size_t(state.range(0)));
    if (crc(bytes.data(), bytes.size()) != BitLoopCrc(bytes.data(), bytes.size())) {
        state.SkipWithError("CRC differs from the bit loop");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        benchmark::DoNotOptimize(crc(bytes.data(), bytes.size()));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["ns_per_byte"] = benchmark::Counter(double(state.iterations()) * double(state.range(0)),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CalCRC(benchmark::State& state)
{
    Run(state, [](unsigned char* b, std::size_t n) { return CalCRC(b, static_cast<unsigned short>(n)); });
}
void BM_CrcBitLoop(benchmark::State& state) { Run(state, BitLoopCrc); }
void BM_CrcTable(benchmark::State& state) { Run(state, TableCrc); }

BENCHMARK(BM_CalCRC)->Arg(6)->Arg(131)->Arg(256);
BENCHMARK(BM_CrcBitLoop)->Arg(6)->Arg(131)->Arg(256);
BENCHMARK(BM_CrcTable)->Arg(6)->Arg(131)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
