// Collecting one reply from the line: when to stop reading and what to
// discard. The byte source and the clock are a template parameter, so the
// rules run the same over a serial port and over a scripted source in the
// tests, without an indirect call per piece.
#ifndef MORVATIC_HOST_REPLY_READER_H
#define MORVATIC_HOST_REPLY_READER_H

#include "wire.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <algorithm>
#include <chrono>

namespace reader {

using Clock = std::chrono::steady_clock;

enum class Wait { Data, Timeout, Failed };

// A byte source has
//   Wait receive(QByteArray* into, Clock::time_point deadline, QString* error)
// that appends the bytes that arrive before the deadline (Timeout when none
// came), Clock::time_point now() and void sleepUntil(Clock::time_point).

enum class End {
    Complete,    // the expected length came
    Exception,   // a Modbus exception reply came
    Silence,     // a reply of any length ended with a frame gap
    Timeout,     // the response timeout passed; the reply holds what came
    PortFailed,  // the port failed; nothing may be handed to the driver
};

struct Collected {
    QByteArray reply;          // the bytes for DataCom; its buffer is kept when reused
    QList<QByteArray> strays;  // frames that answer other requests, discarded
    End end = End::Timeout;
    QString error;
    Clock::time_point lastByte{};  // when the last byte came; start time if none
    Clock::time_point replyEnd{};  // when the reply's last byte came (Complete, Exception, Silence)

    // Empty again, ending in Timeout, keeping the reply's buffer.
    void restart(Clock::time_point start);
};

// The rules of collectReply, one step at a time, for the loop below.
class ReplyCollector {
public:
    ReplyCollector(const wire::Expectation& expect, std::chrono::milliseconds timeout,
                   const wire::LineSettings& line, Clock::time_point start, Collected* into);
    // Where the source appends, and until when it may wait.
    QByteArray* buffer() { return discarding_ ? &c_.strays.back() : held_ ? &after_ : &c_.reply; }
    Clock::time_point waitUntil() const;
    // After the first piece of a reply whose rest cannot have come yet at
    // the line's rate, about when it can have: reading sooner would only take
    // it piece by piece, a wake-up and two system calls each (16 bytes a
    // piece from a UART's FIFO).
    bool restPending() const { return restDue_ != Clock::time_point{}; }
    Clock::time_point restDue() const { return restDue_; }
    // Bytes came at `at`, or a wait ended with none at `at`; true when the
    // reply is collected.
    bool took(Clock::time_point at);
    bool waited(Clock::time_point at);
    void failed();

private:
    bool consume(Clock::time_point at);
    bool answersEarlierRequest(const QByteArray& stray) const;
    void finish();
    void awaitRest(Clock::time_point at);
    bool end(End end, int length, Clock::time_point at);
    void scanAfterHeld(Clock::time_point at);
    void dropAfter(int length);

    const wire::Expectation& expect_;
    Collected& c_;
    Clock::time_point deadline_;
    wire::Micros gap_;
    wire::Micros charTime_;
    Clock::time_point restDue_{};
    bool slept_ = false;
    // After a stray frame of unknown length, bytes are dropped until the line
    // has been silent for a frame gap.
    bool discarding_ = false;
    // The buffer starts with a stray frame whose rest is still to come; a
    // frame gap of silence ends it sooner.
    bool strayPending_ = false;
    // The station has answered an earlier request while this one waits.
    bool backlog_ = false;
    // A reply that came after such an answer is held until the deadline:
    // the station is then answering its backlog, and a later answer to this
    // request (in after_) takes its place.
    bool held_ = false;
    QByteArray after_;
};

// Reads one reply into *into. expect.length must not be 0 (a broadcast waits
// for nothing). The timeout runs from `start` (the end of sending) and is
// lengthened by the wire time of the expected reply, so that a long reply at
// a low rate is not cut off. A reply ends the reading at once, unless the
// station's answers to earlier requests (whole frames with a good CRC) came
// before it: a slave that fell behind answers its backlog in order, and one
// of those answers may look like this request's (same station, function and
// length). The last answer to this request before the deadline is then
// taken, and the earlier ones are strays.
template <class Source>
void collectReply(const wire::Expectation& expect, std::chrono::milliseconds timeout,
                  const wire::LineSettings& line, Clock::time_point start, Source& source, Collected* into)
{
    ReplyCollector r(expect, timeout, line, start, into);
    for (;;) {
        if (r.restPending()) source.sleepUntil(r.restDue());
        const Wait w = source.receive(r.buffer(), r.waitUntil(), &into->error);
        if (w == Wait::Failed) return r.failed();
        if (w == Wait::Data ? r.took(source.now()) : r.waited(source.now())) return;
    }
}

template <class Source>
Collected collectReply(const wire::Expectation& expect, std::chrono::milliseconds timeout,
                       const wire::LineSettings& line, Clock::time_point start, Source& source)
{
    Collected c;
    collectReply(expect, timeout, line, start, source, &c);
    return c;
}

// Reads and discards everything that comes until `until`, one stray a frame
// (frames are told apart by a frame gap of silence). After a request got no
// reply, its late reply must not be taken for the next request's. The result
// ends in Timeout, or in PortFailed; it never holds a reply.
template <class Source>
Collected drainLine(const wire::LineSettings& line, Clock::time_point until, Source& source)
{
    Collected c;
    c.lastByte = source.now();
    const auto gap = wire::frameGap(line);
    bool inFrame = false;
    for (;;) {
        QByteArray chunk;
        const Wait w = source.receive(&chunk, inFrame ? std::min(until, c.lastByte + gap) : until, &c.error);
        if (w == Wait::Failed) {
            c.end = End::PortFailed;
            return c;
        }
        if (w == Wait::Data) {
            if (inFrame) c.strays.back().append(chunk);
            else c.strays << chunk;
            inFrame = true;
            c.lastByte = source.now();
            continue;
        }
        if (source.now() >= until) break;
        inFrame = false;  // a frame gap of silence: what comes next is another frame
    }
    c.end = End::Timeout;
    return c;
}

}  // namespace reader

#endif
