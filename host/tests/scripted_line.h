// A scripted line for the reply reader: a fake clock and a list of byte
// arrivals, so that every timing rule runs without sleeping. Shared by the
// unit tests and the reply-reader fuzz target.
#ifndef MORVATIC_HOST_SCRIPTED_LINE_H
#define MORVATIC_HOST_SCRIPTED_LINE_H

#include "reply_reader.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace scripted {

using reader::Clock;

// Bytes that arrive at a time after the end of sending; fail ends in a port failure.
struct Arrival {
    long atUs;
    QByteArray data;
    bool fail = false;
};

class ScriptedLine {
public:
    explicit ScriptedLine(std::vector<Arrival> script) : script_(std::move(script)) {}
    Clock::time_point start{Clock::duration(std::chrono::seconds(1000))};
    Clock::time_point clock = start;

    Wait receive(QByteArray* into, Clock::time_point deadline, QString* error)
    {
        ++receives;
        // What has come by now is taken at once, else the next arrival.
        bool took = false;
        while (next_ < script_.size()) {
            const Arrival& a = script_[next_];
            const auto at = start + std::chrono::microseconds(a.atUs);
            if (at > (took ? clock : std::max(clock, deadline))) break;
            clock = std::max(clock, at);
            ++next_;
            if (a.fail) {
                *error = "gone";
                return Wait::Failed;
            }
            into->append(a.data);
            took = true;
        }
        if (took) return Wait::Data;
        clock = std::max(clock, deadline);
        return Wait::Timeout;
    }
    Clock::time_point now() const { return clock; }
    void sleepUntil(Clock::time_point t)
    {
        clock = std::max(clock, t);
        ++sleeps;
    }
    int sleeps = 0;
    int receives = 0;
    long elapsedUs() const
    {
        return long(std::chrono::duration_cast<std::chrono::microseconds>(clock - start).count());
    }

private:
    std::vector<Arrival> script_;
    size_t next_ = 0;
};

}  // namespace scripted

#endif  // MORVATIC_HOST_SCRIPTED_LINE_H
