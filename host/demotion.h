// Taking a station off scan. Each attempt of a frame tells what came from
// the station: a good reply, a refusal (an exception reply), a reply the
// driver did not take (damaged, mismatched, cut, a single byte), or nothing
// at all. A station is demoted
//   - at its first silent attempt while it has not answered at all since
//     the start (a station that is not on the line costs one response
//     timeout, its repeats are not sent);
//   - after a number of failures of its frames in a row, each with nothing
//     at all from the station in any attempt (any answer starts the count
//     again, so a reply lost now and then never demotes);
//   - when at least 16 of its last 20 attempts failed, silent or answered
//     without a good reply (a refusal is no failure: a tag the device
//     refuses never takes its other tags off scan).
// While demoted its frames are finished without being sent. When its period
// ends its next frame goes out once as a probe: an answer restores it (for a
// station demoted for failing, a good reply or a refusal), anything else
// starts another period. The periods are spread, so that probes do not keep
// falling into the absences of a station that comes and goes: they last
// 0.85, 0.55, 0.55 and 0.85 of the set period in turn.
//
// Written on the exchange thread, read from others.
#ifndef MORVATIC_HOST_DEMOTION_H
#define MORVATIC_HOST_DEMOTION_H

#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

namespace demotion {

using Clock = std::chrono::steady_clock;

struct Settings {
    int failures = 3;  // silent failures of frames in a row that demote; 0: never demote
    Clock::duration period = std::chrono::seconds(10);
};

// How the next new frame of a station goes.
enum class Turn { Send, Probe, Skip };

// What an outcome changed.
enum class Change { None, Demoted, Restored, Extended };

// What one attempt got from the station.
enum class Reply {
    Good,     // the driver took it
    Refused,  // an exception reply
    Bad,      // something came that the driver did not take
    Silent,   // nothing at all
};

// The attempts over which a failing station is judged, and how many of them
// failing demote it.
constexpr int kWindow = 20;
constexpr int kFailingInWindow = 16;

class Demotion {
public:
    explicit Demotion(const Settings& settings);

    Turn turnFor(int station, Clock::time_point now);
    // One attempt of a frame to the station, sent at `now` or before; last:
    // the frame ended with it (the driver reported its success or failure).
    Change attempted(int station, Clock::time_point now, Reply reply, bool last);
    // A late reply of the station came while the line was drained: it is
    // alive, though the attempt it answered had counted as silent.
    Change answeredLate(int station, Clock::time_point now);

    bool demoted(int station) const;
    // When the station's period ends; meaningful while demoted.
    Clock::time_point demotedUntil(int station) const;
    // How long the station was off scan until its last restoration.
    Clock::duration lastOffScan(int station) const;
    // The earliest end of a period among the stations waiting for their
    // probe, Clock::time_point::max() when none is: kept in order as periods
    // start and end, so that asking costs no lock and no search.
    Clock::time_point earliestProbe() const;
    // Why a request to the station fails at once: "station 2 is demoted (last
    // good reply 12.3 s ago)"; empty when it is on scan.
    QString reason(int station, Clock::time_point now) const;
    // What demoted the station last: "no reply since the start", "3 failures
    // in a row without a reply" or "17 of its last 20 attempts failed".
    QString cause(int station) const;

private:
    enum class State { OnScan, Demoted, Probing };
    enum class Cause { Absent, Silent, Failing };
    struct Station {
        State state = State::OnScan;
        Cause cause = Cause::Absent;
        int causeCount = 0;          // the failures that demoted it
        int silentInARow = 0;        // failures of frames with nothing from the station
        bool frameAnswered = false;  // an attempt of the frame in hand got an answer
        uint32_t failed = 0;         // the last attempts, the newest in bit 0: 1 failed
        int judged = 0;              // attempts in `failed`, up to kWindow
        int periods = 0;             // periods of the current demotion so far
        Clock::time_point since{};   // when it was demoted
        Clock::time_point until{};
        Clock::duration lastOffScan{};
        bool everAnswered = false;
        bool everGood = false;
        Clock::time_point lastGood{};
    };
    static bool counted(int station) { return station >= 1 && station <= 247; }
    static int failedInWindow(const Station& s);
    static void note(Station& s, Reply reply, bool last, Clock::time_point now);
    Change onScanAttempt(int station, Station& s, Clock::time_point now, Reply reply, bool last);
    Change probeAttempt(int station, Station& s, Clock::time_point now, Reply reply, bool last);
    Change restore(int station, Station& s, Clock::time_point now);
    // Starts the station's next period at `now`.
    void startPeriod(int station, Station& s, Clock::time_point now);
    Clock::duration nextPeriod(const Station& s) const;
    void dropProbe(int station, const Station& s);
    void publishEarliest();

    const Settings settings_;
    mutable std::mutex mutex_;
    std::array<Station, 248> stations_{};
    // Stations waiting for their probe, by the end of their period.
    std::set<std::pair<Clock::time_point, int>> probes_;
    std::atomic<Clock::rep> earliest_{Clock::time_point::max().time_since_epoch().count()};
};

}  // namespace demotion

#endif
