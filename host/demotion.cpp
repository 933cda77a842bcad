/*
 * Takes stations that stay silent or fail too often off scan, and probes them at spaced times
 * until they answer. The caller asks turnFor before sending and reports each outcome to attempted,
 * which demotes, extends or restores; answeredLate can restore without a probe. Station records
 * and the ordered set of due probes share one mutex, and helpers such as note and restore run with
 * it held, so they must not lock it again.
 */
#include "demotion.h"

#include <algorithm>

namespace demotion {

namespace {

// The periods of one demotion in turn, as parts of the set period. No two
// probes in a row are a whole period apart, and the first three of a
// demotion (at 0.85, 1.4 and 1.95 periods) leave no gap of half a period
// between their points in a rhythm of that period: a station present half
// of every period, whatever the phase, answers one of them, within about
// two periods. With one fixed period every probe could fall into an absence.
constexpr std::array<double, 4> kSpread{0.85, 0.55, 0.55, 0.85};

}  // namespace

Demotion::Demotion(const Settings& settings) : settings_(settings) {}

// The first call at or after the due time turns Demoted into Probing; further calls also get Probe
// until an outcome is reported.
Turn Demotion::turnFor(int station, Clock::time_point now)
{
    if (!counted(station)) return Turn::Send;
    std::lock_guard<std::mutex> lock(mutex_);
    Station& s = stations_[size_t(station)];
    if (s.state == State::OnScan) return Turn::Send;
    if (s.state == State::Demoted && now < s.until) return Turn::Skip;
    if (s.state == State::Demoted) {
        dropProbe(station, s);
        s.state = State::Probing;
        publishEarliest();
    }
    return Turn::Probe;
}

int Demotion::failedInWindow(const Station& s) { return __builtin_popcount(s.failed); }

// The failure window takes one bit per attempt, but the silent run grows at most once per frame:
// three silent tries, with last set on the third, add three failed bits and one silent frame.
void Demotion::note(Station& s, Reply reply, bool last, Clock::time_point now)
{
    if (reply != Reply::Silent) {
        s.everAnswered = true;
        s.frameAnswered = true;
        s.silentInARow = 0;
    }
    if (reply == Reply::Good) {
        s.everGood = true;
        s.lastGood = now;
    }
    const bool failed = reply == Reply::Bad || reply == Reply::Silent;
    s.failed = ((s.failed << 1) | (failed ? 1u : 0u)) & ((1u << kWindow) - 1);
    s.judged = std::min(s.judged + 1, kWindow);
    if (!last) return;
    // A bad reply followed by a silent last try is no silent frame, since the station did answer
    // during it.
    if (reply == Reply::Silent && !s.frameAnswered) s.silentInARow++;
    s.frameAnswered = false;
}

Change Demotion::attempted(int station, Clock::time_point now, Reply reply, bool last)
{
    if (!counted(station) || settings_.failures <= 0) return Change::None;
    std::lock_guard<std::mutex> lock(mutex_);
    Station& s = stations_[size_t(station)];
    return s.state == State::OnScan ? onScanAttempt(station, s, now, reply, last)
                                    : probeAttempt(station, s, now, reply, last);
}

Change Demotion::onScanAttempt(int station, Station& s, Clock::time_point now, Reply reply, bool last)
{
    const bool neverAnswered = !s.everAnswered;
    const int silentBefore = s.silentInARow;
    note(s, reply, last, now);
    const bool failed = reply == Reply::Bad || reply == Reply::Silent;
    // For a station never heard from, one silent attempt is enough, even before the frame's last
    // try and however high failures is set.
    if (reply == Reply::Silent && neverAnswered) {
        s.cause = Cause::Absent;
    } else if (s.silentInARow > silentBefore && s.silentInARow >= settings_.failures) {
        s.cause = Cause::Silent;
        s.causeCount = s.silentInARow;
    } else if (failed && s.judged == kWindow && failedInWindow(s) >= kFailingInWindow) {
        // Judged only on a full window, so a few failures soon after a restore cannot demote the
        // station again.
        s.cause = Cause::Failing;
        s.causeCount = failedInWindow(s);
    } else {
        return Change::None;
    }
    s.state = State::Demoted;
    s.since = now;
    s.periods = 0;
    s.failed = 0;
    s.judged = 0;
    s.frameAnswered = false;
    startPeriod(station, s, now);
    return Change::Demoted;
}

// One failed attempt ends the probe, whether last or not, and starts the next period. The since
// time stays, so lastOffScan covers the whole demotion.
Change Demotion::probeAttempt(int station, Station& s, Clock::time_point now, Reply reply, bool last)
{
    note(s, reply, last, now);
    // A station that failed most of its frames while it answered is not
    // restored by one more reply the driver refuses.
    const bool alive =
        reply == Reply::Good || reply == Reply::Refused || (reply == Reply::Bad && s.cause != Cause::Failing);
    if (alive) return restore(station, s, now);
    s.state = State::Demoted;
    s.periods++;
    startPeriod(station, s, now);
    return Change::Extended;
}

// A late answer shows the station is present, which ends a demotion for silence at once, but not
// one for failing frames.
Change Demotion::answeredLate(int station, Clock::time_point now)
{
    if (!counted(station) || settings_.failures <= 0) return Change::None;
    std::lock_guard<std::mutex> lock(mutex_);
    Station& s = stations_[size_t(station)];
    s.everAnswered = true;
    s.silentInARow = 0;
    if (s.state == State::OnScan || s.cause == Cause::Failing) return Change::None;
    return restore(station, s, now);
}

Change Demotion::restore(int station, Station& s, Clock::time_point now)
{
    s.silentInARow = 0;
    s.frameAnswered = false;
    s.failed = 0;
    s.judged = 0;
    dropProbe(station, s);
    s.state = State::OnScan;
    s.lastOffScan = now - s.since;
    publishEarliest();
    return Change::Restored;
}

// With a period of 10 s, the waits are 8.5, 5.5, 5.5 and 8.5 s, then the cycle repeats.
Clock::duration Demotion::nextPeriod(const Station& s) const
{
    const double share = kSpread[size_t(s.periods) % kSpread.size()];
    return std::chrono::duration_cast<Clock::duration>(settings_.period * share);
}

void Demotion::startPeriod(int station, Station& s, Clock::time_point now)
{
    // The old until is part of the entry's key, so the entry must go before until changes or it
    // would be left behind.
    dropProbe(station, s);
    s.until = now + nextPeriod(s);
    probes_.insert({s.until, station});
    publishEarliest();
}

void Demotion::dropProbe(int station, const Station& s) { probes_.erase({s.until, station}); }

// Has to follow every change to probes_, as earliestProbe reads only this atomic, without the
// lock; max means no probe is waiting.
void Demotion::publishEarliest()
{
    const Clock::time_point t = probes_.empty() ? Clock::time_point::max() : probes_.begin()->first;
    earliest_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
}

bool Demotion::demoted(int station) const
{
    if (!counted(station)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return stations_[size_t(station)].state != State::OnScan;
}

// The time stays as it was once a probe starts or the station is restored, so it only means
// something while the station is demoted.
Clock::time_point Demotion::demotedUntil(int station) const
{
    if (!counted(station)) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    return stations_[size_t(station)].until;
}

Clock::duration Demotion::lastOffScan(int station) const
{
    if (!counted(station)) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    return stations_[size_t(station)].lastOffScan;
}

Clock::time_point Demotion::earliestProbe() const
{
    return Clock::time_point(Clock::duration(earliest_.load(std::memory_order_relaxed)));
}

QString Demotion::reason(int station, Clock::time_point now) const
{
    if (!counted(station)) return QString();
    std::lock_guard<std::mutex> lock(mutex_);
    const Station& s = stations_[size_t(station)];
    if (s.state == State::OnScan) return QString();
    if (!s.everGood) return QStringLiteral("station %1 is demoted (no good reply since the start)").arg(station);
    const double ago = std::chrono::duration<double>(now - s.lastGood).count();
    return QStringLiteral("station %1 is demoted (last good reply %2 s ago)").arg(station).arg(ago, 0, 'f', 1);
}

// Gives the cause and count as fixed at the demotion; probes do not update them and a restore does
// not clear them.
QString Demotion::cause(int station) const
{
    if (!counted(station)) return QString();
    std::lock_guard<std::mutex> lock(mutex_);
    const Station& s = stations_[size_t(station)];
    switch (s.cause) {
    case Cause::Absent: return QStringLiteral("no reply since the start");
    case Cause::Silent: return QStringLiteral("%1 failures in a row without a reply").arg(s.causeCount);
    case Cause::Failing: return QStringLiteral("%1 of its last %2 attempts failed").arg(s.causeCount).arg(kWindow);
    }
    return QString();
}

}  // namespace demotion
