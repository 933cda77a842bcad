// The simulator's stations over Modbus TCP: libmodbus's TCP server on a
// loopback port, the stations as unit ids, with the faults of --tcp-fault.
#pragma once

#include "options.h"
#include "stations.h"

#include <functional>

namespace sim {

// Serves until SIGTERM or SIGINT (result 0), or 1 when the port cannot be
// listened on. `ready` runs once the port listens (false ends it with 1).
// SIGUSR1 writes the state file.
int serveTcp(const Options& o, Stations& stations, const std::function<bool()>& ready);

}  // namespace sim
