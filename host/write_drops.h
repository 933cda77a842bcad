// Which of the host's queued writes a failure the driver reported took with
// it. The driver drops every pending write (with per-station values, those of
// the failed station) inside the DataCom that reports the failure, and says
// nothing of them: the host tells from the order of events.
#ifndef MORVATIC_HOST_WRITE_DROPS_H
#define MORVATIC_HOST_WRITE_DROPS_H

#include <cstdint>

namespace drops {

// A part of a write as it was handed to the driver: its station, and the
// count of DataCom calls done (ExchangeStats::exchanges) right before the
// first request was queued and right after the last.
struct Queued {
    int station = 0;
    int64_t before = 0;
    int64_t after = 0;
};

// A failure the driver reported: its station and the DataCom's number.
struct Failure {
    int station = 0;
    int64_t exchange = 0;
};

enum class Fate {
    Kept,     // the failure came before the part, or at another station
    Dropped,  // the part was in the driver's list when the failure was reported
    Unsure,   // the DataCom ran while the part was being queued
};

// DataCom number `after` + 1 may have begun before the part was queued;
// every later one began after it was.
inline Fate fateOf(const Queued& part, const Failure& failure, bool perStation)
{
    if (perStation && part.station != failure.station) return Fate::Kept;
    if (failure.exchange <= part.before) return Fate::Kept;
    if (failure.exchange > part.after + 1) return Fate::Dropped;
    return Fate::Unsure;
}

}  // namespace drops

#endif
