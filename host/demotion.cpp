#include "demotion.h"

namespace demotion {

Demotion::Demotion(const Settings& settings) : settings_(settings) {}

Turn Demotion::turnFor(int station, Clock::time_point now)
{
    if (!counted(station)) return Turn::Send;
    std::lock_guard<std::mutex> lock(mutex_);
    Station& s = stations_[size_t(station)];
    if (s.state == State::OnScan) return Turn::Send;
    if (s.state == State::Demoted && now < s.until) return Turn::Skip;
    s.state = State::Probing;
    return Turn::Probe;
}

Change Demotion::restore(Station& s, Clock::time_point now)
{
    s.silentInARow = 0;
    if (s.state == State::OnScan) return Change::None;
    s.state = State::OnScan;
    s.lastOffScan = now - s.since;
    return Change::Restored;
}

Change Demotion::answered(int station, Clock::time_point now, bool good)
{
    if (!counted(station)) return Change::None;
    std::lock_guard<std::mutex> lock(mutex_);
    Station& s = stations_[size_t(station)];
    if (good) {
        s.everGood = true;
        s.lastGood = now;
    }
    return restore(s, now);
}

Change Demotion::silentFailure(int station, Clock::time_point now)
{
    if (!counted(station) || settings_.failures <= 0) return Change::None;
    std::lock_guard<std::mutex> lock(mutex_);
    Station& s = stations_[size_t(station)];
    // A probe that got nothing starts another period.
    const bool wasOnScan = s.state == State::OnScan;
    if (wasOnScan && ++s.silentInARow < settings_.failures) return Change::None;
    if (wasOnScan) s.since = now;
    s.state = State::Demoted;
    s.until = now + settings_.period;
    return wasOnScan ? Change::Demoted : Change::Extended;
}

bool Demotion::demoted(int station) const
{
    if (!counted(station)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return stations_[size_t(station)].state != State::OnScan;
}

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
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point earliest = Clock::time_point::max();
    for (const Station& s : stations_)
        if (s.state == State::Demoted && s.until < earliest) earliest = s.until;
    return earliest;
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

}  // namespace demotion
