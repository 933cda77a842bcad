// Fault injection: which misbehaviour, if any, a reply gets.
#pragma once

#include "frames.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace sim {

enum class Fault {
    None,
    Silent,
    Crc,
    Short,
    Late,
    WrongStation,
    Exception,
    Gap,
    WrongFunction,
    PaddedException,
    RefusedEcho,
    StaleGlued,
    FrameBefore,
    Duplicate,
    CorruptException,
    Babble
};
constexpr int kFaultKinds = 16;

const char* faultName(Fault f);
bool faultFromName(const std::string& name, Fault& out);
// Every kind's name, comma separated, for messages.
std::string faultNames();
// The exception code that a fault answers with instead of serving the request
// (which then has no effect); 0 for the faults that serve it.
int faultException(Fault f);

// The bytes of a babbling station: a seeded xorshift stream, the same on
// every platform.
class BabbleBytes {
public:
    explicit BabbleBytes(uint64_t seed) : state_(seed | 1) {}
    void fill(uint8_t* p, size_t n);

private:
    uint64_t state_;
};

class FaultPlan {
public:
    // `--fault KIND:RATE`: a share of all requests; the shares add up to 1 at most.
    bool addRate(Fault kind, double rate, std::string& error);
    // `--fault-at KIND:AREA:ADDR[:TIMES]`: every request (or only the first TIMES
    // requests) that reads or writes bit or word ADDR of the driver's area AREA.
    void addAt(Fault kind, int area, long address, long times);
    void seed(uint64_t seed) { rng_.seed(seed); }
    // `--clean-after N`: only the first N requests can get a fault; the later
    // ones are served clean, with no draw.
    void cleanAfter(long long requests) { cleanAfter_ = requests; }

    // The fault for one request to a station of ours. A request that covers an
    // address given with addAt gets that fault (the first one given wins);
    // otherwise one draw of the seeded generator chooses by the rates. The draw is
    // made for every request whenever rates are set, so a seed repeats its sequence.
    Fault choose(const std::vector<TableRange>& ranges);

private:
    struct At {
        Fault kind;
        std::vector<std::pair<Table, int>> addresses;
        long remaining;  // < 0: no limit
    };
    std::vector<std::pair<Fault, double>> rates_;
    double rateSum_ = 0;
    std::vector<At> at_;
    std::mt19937_64 rng_{1};
    long long cleanAfter_ = -1;  // < 0: no limit
    long long chosen_ = 0;       // requests seen so far
};

}  // namespace sim
