/*
 * Stamps output with wall-clock time to the microsecond and measures uptime from this file's
 * static initialisation, whatever the wall clock does.
 */
#include "console.h"

#include "station_stats.h"

#include <chrono>
#include <ctime>

namespace {
const auto kStart = std::chrono::steady_clock::now();
}

QString Console::timestamp() { return stationstats::isoTime(stationstats::WallClock::now(), 6); }

int64_t Console::uptimeMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kStart).count();
}
