// Taking a silent station off scan. After a number of failures in a row that
// the driver reports with nothing at all from the station, it is demoted for
// a period: its frames are finished without being sent. Then its next frame
// goes out once as a probe; an answer restores it, silence starts another
// period. Any answer (an exception, a damaged or mismatched frame, a single
// byte) shows the station alive and starts its count again.
//
// Written on the exchange thread, read from others.
#ifndef MORVATIC_HOST_DEMOTION_H
#define MORVATIC_HOST_DEMOTION_H

#include <QString>

#include <array>
#include <chrono>
#include <mutex>

namespace demotion {

using Clock = std::chrono::steady_clock;

struct Settings {
    int failures = 3;  // silent reported failures in a row that demote; 0: never
    Clock::duration period = std::chrono::seconds(10);
};

// How the next new frame of a station goes.
enum class Turn { Send, Probe, Skip };

// What an outcome changed.
enum class Change { None, Demoted, Restored, Extended };

class Demotion {
public:
    explicit Demotion(const Settings& settings);

    Turn turnFor(int station, Clock::time_point now);
    // Something came from the station: good says the driver took it.
    Change answered(int station, Clock::time_point now, bool good);
    // The driver reported a failure of a frame for which nothing came.
    Change silentFailure(int station, Clock::time_point now);

    bool demoted(int station) const;
    // When the station's period ends; meaningful while demoted.
    Clock::time_point demotedUntil(int station) const;
    // How long the station was off scan until its last restoration.
    Clock::duration lastOffScan(int station) const;
    // The earliest end of a period, Clock::time_point::max() when no
    // station is demoted.
    Clock::time_point earliestProbe() const;
    // Why a request to the station fails at once: "station 2 is demoted (last
    // good reply 12.3 s ago)"; empty when it is on scan.
    QString reason(int station, Clock::time_point now) const;

private:
    enum class State { OnScan, Demoted, Probing };
    struct Station {
        State state = State::OnScan;
        int silentInARow = 0;
        Clock::time_point since{};  // when it was demoted
        Clock::time_point until{};
        Clock::duration lastOffScan{};
        bool everGood = false;
        Clock::time_point lastGood{};
    };
    static bool counted(int station) { return station >= 1 && station <= 247; }
    static Change restore(Station& s, Clock::time_point now);

    const Settings settings_;
    mutable std::mutex mutex_;
    std::array<Station, 248> stations_{};
};

}  // namespace demotion

#endif
