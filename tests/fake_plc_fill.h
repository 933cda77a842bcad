// Fills one station of the in-process PLC with values from a seeded
// generator; shared by the unit suites and the benchmarks.
#ifndef FAKE_PLC_FILL_H
#define FAKE_PLC_FILL_H

#include "fake_plc.h"

#include <cstdint>
#include <random>

// Coils and inputs 0 or 1, registers any 16-bit value; the same seed gives
// the same tables.
inline void FillRandom(FakePlc& plc, int station, unsigned seed)
{
    std::mt19937 rng(seed);
    FakePlc::Tables& t = plc.station(station);
    for (auto& v : t.coils) v = rng() & 1;
    for (auto& v : t.inputs) v = rng() & 1;
    for (auto& v : t.holding) v = uint16_t(rng());
    for (auto& v : t.inreg) v = uint16_t(rng());
}

#endif  // FAKE_PLC_FILL_H
