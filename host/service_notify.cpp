/*
 * Runs a thread that tells systemd about readiness, status and liveness, asking the Probe's
 * functions at each tick. start() settles the watchdog and the interval before the thread exists,
 * and stop() wakes the thread, joins it and then sends the last message. The Probe's functions are
 * called on that thread, so they must cope with running beside the rest of the program.
 */
#include "service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace servicenotify {

std::chrono::microseconds tickInterval(uint64_t watchdogUsec)
{
    if (watchdogUsec == 0) return std::chrono::seconds(1);
    // A watchdog of 30000000 microseconds gives a tick every 15 seconds; the floor of 1000 keeps a
    // tiny value from making the loop spin.
    return std::chrono::microseconds(std::max<uint64_t>(watchdogUsec / 2, 1000));
}

Notifier::Notifier(Probe probe) : probe_(std::move(probe)) {}

Notifier::~Notifier() { stop(); }

bool Notifier::start()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket) return false;
    uint64_t usec = 0;
    watchdog_ = sd_watchdog_enabled(0, &usec) > 0;
    interval_ = tickInterval(watchdog_ ? usec : 0);
    thread_ = std::thread([this] { loop(); });
    return true;
}

void Notifier::stop()
{
    // Makes a second stop(), or one without a started thread, do nothing.
    if (!thread_.joinable()) return;
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the loop's check
        // and its wait.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    sd_notify(0, "STOPPING=1");
}

void Notifier::loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        // The probes run unlocked, so stop() can set its flag during a tick; its join still waits
        // for that tick to end.
        lock.unlock();
        tick();
        lock.lock();
        cv_.wait_for(lock, interval_, [this] { return stop_; });
    }
}

// STATUS= only when it changed; READY=1 once; WATCHDOG=1 while the loop is
// within its promise of progress.
void Notifier::tick()
{
    const QString status = probe_.status();
    if (status != lastStatus_) {
        sd_notifyf(0, "STATUS=%s", qPrintable(status));
        lastStatus_ = status;
    }
    if (!readySent_ && probe_.ready()) {
        sd_notify(0, "READY=1");
        readySent_ = true;
    }
    if (watchdog_ && loopAlive(Clock::now(), probe_.aliveUntil())) sd_notify(0, "WATCHDOG=1");
}

}  // namespace servicenotify
