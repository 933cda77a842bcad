// Command line of the simulator.
#pragma once

#include "faults.h"

#include <string>
#include <vector>

namespace sim {

// A station that comes and goes: it answers for presentMs, then not for
// absentMs, over and over from the start.
struct Away {
    int station = 0;
    int presentMs = 0;
    int absentMs = 0;
};

// Misbehaviours of the Modbus TCP server (--tcp-fault), each for every reply.
enum class TcpFault { StaleId, Duplicate, OtherUnit, Pieces, LyingLength, Flood, Silent };

struct Options {
    std::string port;
    int tcpPort = 0;  // --tcp: serve Modbus TCP on this loopback port instead of a line
    std::vector<TcpFault> tcpFaults;
    long closeAfter = 0;  // --close-after: the server closes a connection after N requests
    int baud = 19200;     // as the host's default
    char parity = 'E';
    int dataBits = 8;
    int stopBits = 1;
    std::vector<int> stations{1};
    std::vector<Away> away;
    uint64_t seed = 1;
    FaultPlan faults;
    int lateMs = 1000;
    int gapMs = 50;
    int duplicateMs = 10;
    int staleGapUs = 0;  // 0: the stale answer is glued to the reply
    int babbleMs = 0;    // 0: until the simulator stops
    bool babblePaced = false;
    bool demo = true;
    std::string initFile;
    std::string stateFile;
    std::string pidFile;
    std::string journalFile;
    bool stats = false;
    bool verbose = false;
    bool trace = false;
    bool help = false;
    bool version = false;
};

enum class ParseResult { Run, Help, Version, Error };
ParseResult parseOptions(int argc, char** argv, Options& options, std::string& error);
extern const char* const kUsage;

}  // namespace sim
