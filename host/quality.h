// The quality of a tag's value, from what the host knows of its reads: one
// rule for every output (the --values file, the live table, and any output
// that takes the values as events), so that they never disagree.
#ifndef MORVATIC_HOST_QUALITY_H
#define MORVATIC_HOST_QUALITY_H

#include <QString>

#include <cstdint>

namespace quality {

enum class Quality {
    Good,     // read lately, and the last read was good
    Stale,    // no good read for the stale-after time
    Failed,   // the last read failed
    Demoted,  // the station is off scan
    Never,    // no good read yet, and none failed
};

// What the host knows of one tag's reads; times in milliseconds on the
// host's uptime clock.
struct Facts {
    int64_t lastGoodMs = -1;     // the last good read reply; -1: none
    int64_t lastFailureMs = -1;  // the last read the driver gave up on; -1: none
    QString failure;             // that failure in words
    bool demoted = false;        // the tag's station is off scan
    bool pending = false;        // the value shown may be a write the PLC has not confirmed
};

// The first that holds: demoted, failed (a failure after the last good
// read), never, stale (the last good read more than staleAfterMs ago), good.
Quality of(const Facts& facts, int64_t nowMs, int64_t staleAfterMs);
// "good", "stale", "failed", "demoted", "never".
QString word(Quality q);
// Seconds since the last good read with one decimal, "-" when never.
QString age(const Facts& facts, int64_t nowMs);
// --stale-after in milliseconds: the seconds given, or by default three
// poll intervals and at least 10 s.
int64_t staleAfterMs(double staleAfterS, int pollMs);

}  // namespace quality

#endif
