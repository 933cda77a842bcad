// What the exchange loop needs of the line and of time, so that a serial
// port and the steady clock drive it in the host, and a simulated line on a
// fake clock in the tests.
#ifndef MORVATIC_HOST_LINK_H
#define MORVATIC_HOST_LINK_H

#include "wait.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// The line: blocking calls with deadlines, used on the exchange thread only.
class Link {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~Link() = default;

    // Opens the way to the line; false with the message. rs485Unsupported,
    // when given, tells that only the RS-485 switch failed.
    virtual bool open(QString* error, bool* rs485Unsupported = nullptr) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // After open(): how the device the path now names differs from the one
    // the first open found there; empty when it is the same one (or the
    // line has no such identity, as over TCP). With it, open() fails unless
    // a new device is accepted.
    virtual QString otherDevice() const { return {}; }
    // Drops whatever is waiting in the input: stale bytes of an earlier reply.
    virtual void flushInput() = 0;
    // Writes the bytes and returns once they are on the wire, or at once when
    // sendReturnsAtOnce() (nothing to wait for on a pty).
    virtual bool send(const QByteArray& bytes, QString* error) = 0;
    virtual bool sendReturnsAtOnce() const = 0;
    // Waits until bytes arrive or the deadline passes; appends what came.
    virtual Wait receive(QByteArray* into, Clock::time_point deadline, QString* error) = 0;
};

// The exchange loop's time.
class LineClock {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~LineClock() = default;

    virtual Clock::time_point now() = 0;
    // A short sleep inside an exchange, which nothing cuts short.
    virtual void sleepUntil(Clock::time_point t) = 0;
    // Waits on cv with lock held until `until`, or sooner once done() holds
    // after a notification.
    virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock::time_point until,
                           const std::function<bool()>& done) = 0;
};

class SteadyLineClock : public LineClock {
public:
    Clock::time_point now() override { return Clock::now(); }
    void sleepUntil(Clock::time_point t) override { std::this_thread::sleep_until(t); }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock::time_point until,
                   const std::function<bool()>& done) override
    {
        cv.wait_until(lock, until, done);
    }
};

#endif
