// systemd's notify protocol: READY=1 once polling has started, STATUS= with
// a one-line summary, and WATCHDOG=1 at half the watchdog interval for as
// long as the exchange loop keeps its promise to show progress. A loop that
// hangs in the driver or overruns a wait stops the pings, and systemd
// restarts the service. Without NOTIFY_SOCKET nothing is sent and no thread
// runs.
#ifndef MORVATIC_HOST_SERVICE_NOTIFY_H
#define MORVATIC_HOST_SERVICE_NOTIFY_H

#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace servicenotify {

using Clock = std::chrono::steady_clock;

// What the notifier asks of the run at each of its ticks.
struct Probe {
    std::function<bool()> ready;                    // polling has started: every station had its first attempt
    std::function<Clock::time_point()> aliveUntil;  // the loop shows progress again by then
    std::function<QString()> status;                // the one-line summary
};

// How often to tick: half the watchdog interval when systemd set one (the
// pings then go at that pace), else once a second for READY and STATUS.
std::chrono::microseconds tickInterval(uint64_t watchdogUsec);

// Whether a ping is due: the loop is within its promise.
inline bool loopAlive(Clock::time_point now, Clock::time_point aliveUntil) { return now <= aliveUntil; }

class Notifier {
public:
    explicit Notifier(Probe probe);
    ~Notifier();

    // Starts the thread when the service manager listens; false otherwise.
    bool start();
    // STOPPING=1 and the thread's end.
    void stop();

private:
    void loop();
    void tick();

    Probe probe_;
    std::chrono::microseconds interval_{0};
    bool watchdog_ = false;
    bool readySent_ = false;
    QString lastStatus_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
};

}  // namespace servicenotify

#endif
