// A multi-drop line on a fake clock for the exchange loop: the slaves are an
// in-process PLC that answers from the bytes on the wire, each station with
// its own behaviour (absent, late, refusing, garbling, coming and going).
// Time moves only when the loop sends, waits for bytes or sleeps, so seconds
// of line time run in milliseconds.
#ifndef MORVATIC_HOST_TESTS_SIM_LINE_H
#define MORVATIC_HOST_TESTS_SIM_LINE_H

#include "fake_plc.h"
#include "link.h"
#include "wire.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <vector>

namespace simline {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// Events at given times run as the clock passes them, on the thread that
// moves it (the exchange thread), with no lock of the loop held.
class FakeClock : public LineClock {
public:
    const Clock::time_point start{std::chrono::seconds(1000)};

    Clock::time_point now() override { return Clock::time_point(Clock::duration(ns_.load())); }
    void sleepUntil(Clock::time_point t) override
    {
        ++sleeps;
        advanceTo(t);
    }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable&, Clock::time_point until,
                   const std::function<bool()>& done) override
    {
        ++waits;
        while (!done() && now() < until) {
            const Clock::time_point step = std::min(until, nextEvent());
            lock.unlock();
            advanceTo(step);
            lock.lock();
        }
    }

    void at(Clock::time_point t, std::function<void()> what) { events_.push_back({t, std::move(what)}); }
    void advanceTo(Clock::time_point t)
    {
        for (;;) {
            auto next = std::min_element(events_.begin(), events_.end(),
                                         [](const Event& a, const Event& b) { return a.at < b.at; });
            if (next == events_.end() || next->at > t) break;
            const Event e = *next;
            events_.erase(next);
            set(std::max(now(), e.at));
            e.what();
        }
        if (t > now()) set(t);
    }
    double elapsedS() { return std::chrono::duration<double>(now() - start).count(); }

    std::atomic<long> sleeps{0}, waits{0};

private:
    struct Event {
        Clock::time_point at;
        std::function<void()> what;
    };
    Clock::time_point nextEvent() const
    {
        Clock::time_point t = Clock::time_point::max();
        for (const Event& e : events_) t = std::min(t, e.at);
        return t;
    }
    void set(Clock::time_point t) { ns_ = t.time_since_epoch().count(); }

    std::atomic<Clock::duration::rep> ns_{start.time_since_epoch().count()};
    std::vector<Event> events_;
};

// What a station does with a request addressed to it.
struct Station {
    // Whether it answers the n-th request sent to it (from 0) at time t.
    std::function<bool(int n, Clock::time_point t)> answers = [](int, Clock::time_point) { return true; };
    // The bytes it sends instead of its proper reply; empty: the proper one.
    std::function<QByteArray(const QByteArray& proper)> garble;
    microseconds delay{1000};  // from the request's last byte to the reply's first
};

class SimLine : public Link {
public:
    struct Sent {
        Clock::time_point at;  // when its first byte went out
        QByteArray frame;
        Clock::time_point lastByteBefore;  // the line's last received byte before it
        int to;                            // the station it is addressed to
        int station() const { return to; }
    };

    SimLine(FakeClock& clock, const wire::LineSettings& line, bool remote) : clock_(clock), line_(line), remote_(remote)
    {
    }

    FakePlc plc;
    std::map<int, Station> stations;  // a station not listed never answers
    std::vector<Sent> sent;

    bool open(QString*, bool* rs485Unsupported) override
    {
        if (rs485Unsupported) *rs485Unsupported = false;
        open_ = true;
        return true;
    }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    void flushInput() override
    {
        while (!pending_.empty() && pending_.front().at <= clock_.now()) pending_.pop_front();
    }
    bool sendReturnsAtOnce() const override { return false; }
    bool send(const QByteArray& bytes, QString*) override
    {
        sent.push_back({clock_.now(), bytes, lastByte_, stationOf(bytes)});
        clock_.advanceTo(clock_.now() + wire::transmitTime(line_, int(bytes.size())));
        answer(bytes);
        return true;
    }
    Wait receive(QByteArray* into, Clock::time_point deadline, QString*) override
    {
        if (!pending_.empty() && pending_.front().at <= std::max(deadline, clock_.now())) {
            const Arrival a = pending_.front();
            pending_.pop_front();
            clock_.advanceTo(a.at);
            into->append(a.bytes);
            lastByte_ = a.at;
            return Wait::Data;
        }
        clock_.advanceTo(deadline);
        return Wait::Timeout;
    }

    int sentTo(int station) const
    {
        return int(std::count_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.station() == station; }));
    }

private:
    struct Arrival {
        Clock::time_point at;  // when the last byte is in
        QByteArray bytes;
    };
    // Modbus frames start with the station; remote frames carry it after
    // their length, link and operation bytes.
    int stationOf(const QByteArray& frame) const
    {
        const int at = remote_ ? 4 : 0;
        return frame.size() > at ? uint8_t(frame[at]) : -1;
    }
    void answer(const QByteArray& request)
    {
        const int id = stationOf(request);
        auto it = stations.find(id);
        if (it == stations.end()) return;
        Station& s = it->second;
        const int n = requestsTo_[id]++;
        if (!s.answers(n, clock_.now())) return;
        QByteArray reply = plc.Answer(request, remote_);
        if (s.garble) reply = s.garble(reply);
        if (reply.isEmpty()) return;
        const Clock::time_point done = clock_.now() + s.delay + wire::transmitTime(line_, int(reply.size()));
        pending_.push_back({done, reply});
        std::sort(pending_.begin(), pending_.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
    }

    FakeClock& clock_;
    const wire::LineSettings line_;
    const bool remote_;
    bool open_ = false;
    Clock::time_point lastByte_{};
    std::deque<Arrival> pending_;
    std::map<int, int> requestsTo_;
};

// The exchange owns the link it is given; this one hands its calls on to a
// line the test keeps, to look at afterwards.
class LinkTo : public Link {
public:
    explicit LinkTo(Link& line) : line_(line) {}
    bool open(QString* error, bool* rs485Unsupported) override { return line_.open(error, rs485Unsupported); }
    void close() override { line_.close(); }
    bool isOpen() const override { return line_.isOpen(); }
    void flushInput() override { line_.flushInput(); }
    bool send(const QByteArray& bytes, QString* error) override { return line_.send(bytes, error); }
    bool sendReturnsAtOnce() const override { return line_.sendReturnsAtOnce(); }
    Wait receive(QByteArray* into, Clock::time_point deadline, QString* error) override
    {
        return line_.receive(into, deadline, error);
    }

private:
    Link& line_;
};

}  // namespace simline

#endif
