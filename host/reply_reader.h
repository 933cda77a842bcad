// Collecting one reply from the line: when to stop reading and what to
// discard. The byte source and the clock are a template parameter, so the
// rules run the same over a serial port and over a scripted source in the
// tests, without an indirect call per piece.
//
// The line is cut into frames as RTU delimits them: a frame's length comes
// from its header, and a frame is over when, after that length, a frame gap
// of silence has passed. A reply is handed to the driver only once it is
// delimited so; bytes that follow it sooner make it no reply.
#ifndef MORVATIC_HOST_REPLY_READER_H
#define MORVATIC_HOST_REPLY_READER_H

#include "wait.h"
#include "wire.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <algorithm>
#include <chrono>

namespace reader {

using Clock = std::chrono::steady_clock;

// A byte source has
//   Wait receive(QByteArray* into, Clock::time_point deadline, QString* error)
// that appends the bytes that arrive before the deadline (Timeout when none
// came), Clock::time_point now() and void sleepUntil(Clock::time_point).

enum class End {
    Complete,   // the expected length came, then a frame gap
    Exception,  // a Modbus exception reply came, then a frame gap
    Silence,    // a reply of any length ended with a frame gap
    // More bytes followed the reply's length without a frame gap: no reply.
    // `reply` holds the start of what came, never with the expected length,
    // so that the driver fails it as a wrong length.
    Glued,
    Timeout,     // the response timeout passed; the reply holds what came
    PortFailed,  // the port failed; nothing may be handed to the driver
};

// What is kept of a frame that is not the reply: its first bytes and its length.
constexpr int kStrayBytesKept = 256;
// Strays kept a wait; the others are only counted.
constexpr int kStraysKept = 16;

// Why the reply was held past its frame gap, for the trace.
enum class Held {
    None,
    Behind,      // the station missed a request since its last reply
    Copy,        // it repeats another request's recent answer
    AfterNoise,  // it was found at the end of noise
};

struct Stray {
    QByteArray bytes;    // its first kStrayBytesKept bytes
    int64_t length = 0;  // all of it
    bool whole() const { return length == bytes.size(); }
};

struct Collected {
    QByteArray reply;     // the bytes for DataCom; its buffer is kept when reused
    QList<Stray> strays;  // frames that answer other requests, discarded: the first kStraysKept
    int strayCount = 0;   // all of them
    End end = End::Timeout;
    QString error;
    Clock::time_point lastByte{};  // when the last byte came; start time if none
    Clock::time_point replyEnd{};  // when the reply's last byte came (Complete, Exception, Silence)
    int64_t gluedLength = 0;       // Glued: all the bytes of the glued frame
    Held held = Held::None;        // why the reply (or the last one held) was held
    bool heldGaveWay = false;      // a held answer was replaced by a later one
    // Buffers the reader reuses from wait to wait: what a read brought, a
    // later answer while an earlier one is held, and the last bytes since a gap.
    QByteArray incoming;
    QByteArray spare;
    QByteArray run;

    // Empty again, ending in Timeout, keeping the buffers.
    void restart(Clock::time_point start);
    // A new stray, and more bytes of the last one.
    void addStray(const char* bytes, int count);
    void extendStray(const char* bytes, int count);
    // The last strays' last `count` bytes were the reply.
    void dropLastStrayBytes(int count);
};

// The rules of collectReply, one step at a time, for the loop below.
class ReplyCollector {
public:
    ReplyCollector(const wire::Expectation& expect, std::chrono::milliseconds timeout, const wire::LineSettings& line,
                   Clock::time_point start, Collected* into);
    // Where the source appends (empty), and until when it may wait.
    QByteArray* buffer();
    Clock::time_point waitUntil() const;
    // After the first piece of a reply whose rest cannot have come yet at
    // the line's rate, about when it can have: reading sooner would only take
    // it piece by piece, a wake-up and two system calls each (16 bytes a
    // piece from a UART's FIFO).
    bool restPending() const { return restDue_ != Clock::time_point{}; }
    Clock::time_point restDue() const { return restDue_; }
    // Bytes came at `at`, or a wait ended with none at `at`; true when the
    // collecting is over.
    bool took(Clock::time_point at);
    bool waited(Clock::time_point at);
    void failed();

private:
    // The frame being received. Framed is of three kinds: an answer short of
    // its length (partial), a stray whose header tells its length (stray_),
    // and a whole answer that its gap is still to delimit (whole_). A gap is
    // a frame gap of silence since the last byte; the end is the deadline
    // (for a frame that awaits its gap, the hard end).
    //
    //   frame           event                       action                              next
    //   None            bytes                       judged by their header              Framed partial
    //   Framed partial  bytes: a stray's header     kept to the length it tells         Framed stray, None once whole
    //   Framed partial  bytes: a header of no kind  kept as a stray                     Noise
    //   Framed partial  bytes: the whole answer     -                                   Framed whole
    //   Framed partial  bytes past the answer       -                                   Glued
    //   Framed partial  bytes, still short          the sleep until its rest may come   Framed partial
    //   Framed stray    bytes to its length         a stray; the rest is another frame  None
    //   Framed whole    bytes before its gap        -                                   Glued
    //   Noise, Glued    bytes                       the stray, the glued frame grow     the same
    //   None, Noise,    gap, the run ending in an   what came before it a stray; the    None
    //   Framed stray      answer with a good CRC      answer delimited
    //   None            gap                         -                                   None
    //   Noise           gap                         -                                   None
    //   Framed stray    gap                         a stray, shorter than it told       None
    //   Framed whole    gap                         delimited: the reply, or held       None
    //   Framed partial  gap, any length, bytes came delimited: the reply, or held       None
    //   Framed partial  gap, 5 bytes of a damaged   a stray                             None
    //                     exception's shape
    //   Framed partial  gap                         waits for its rest                  Framed partial
    //   Glued           gap                         no reply (End::Glued)               None, done
    //   any             end                         finish(): a glued frame fails, and  None, done
    //                                               a reply of any length still coming;
    //                                               a held answer is the reply; a whole
    //                                               one not yet delimited is a stray; a
    //                                               partial one goes as it came
    //   None, Noise,    the hold's end              the held answer is the reply        None, done
    //   Framed stray
    //
    // A reply of any length is a partial answer until its gap or the cap of
    // its length (Glued). Over TCP a whole answer from a station not in
    // doubt is delimited when it is complete. While an answer is held, the
    // frame being received goes to the spare buffer, and a later answer
    // delimited there may take the held one's place.
    enum class Frame {
        None,    // the line is between frames
        Framed,  // judged by its header: an answer to the request or a stray
        Noise,   // a frame of unknown length: dropped until a frame gap
        Glued,   // an answer to the request that bytes followed without a gap
    };

    QByteArray& frame() { return held_ ? c_.spare : c_.reply; }
    const QByteArray& frame() const { return held_ ? c_.spare : c_.reply; }
    int feed(const char* bytes, int count, Clock::time_point at);
    int feedFramed(const char* bytes, int count, Clock::time_point at);
    int lengthOf(const QByteArray& frame) const;
    void keepRun(const char* bytes, int count);
    int replyLengthAtEnd() const;
    bool holdsFrameOfStation(const QByteArray& bytes) const;
    bool takeReplyEndingRun(Clock::time_point at);
    bool judgeAtLength() const;
    bool mayBeDamagedException() const;
    bool awaitsGap() const;
    bool undecided() const;
    void closeStray(int length);
    void glue(const char* bytes, int count);
    void awaitRest(Clock::time_point at);
    void silence(Clock::time_point at);
    void delimit(Clock::time_point at);
    bool repeatsRecentFrame(const QByteArray& reply, Clock::time_point at) const;
    bool settle(Clock::time_point at);
    void takeHeld();
    void endGlued();
    void finish();

    const wire::Expectation& expect_;
    Collected& c_;
    Clock::time_point start_;
    Clock::time_point deadline_;
    Clock::time_point hardEnd_;  // a reply's gap may run past the deadline; nothing runs past this
    wire::Micros gap_;
    wire::Micros charTime_;
    wire::Micros replyTime_;  // wire time of one reply of the expected length
    int frameCap_;            // bytes kept of an answer or of a glued frame
    Clock::time_point restDue_{};
    bool slept_ = false;
    Frame frame_ = Frame::None;
    bool stray_ = false;  // the framed frame answers another request; its rest is to come
    bool whole_ = false;  // the framed frame is a whole answer to the request
    // A delimited answer in doubt (the station may be behind, or the answer
    // repeats a frame it sent lately) is held until holdUntil_: its end, a
    // frame gap, one reply's wire time and one more gap, which covers a
    // receive FIFO's idle time of 4 characters before the last bytes of an
    // answer sent at once after it; the deadline for a copy of another
    // request's answer where the request read another value before. A later
    // whole answer with a good CRC, itself delimited and no copy of a recent
    // frame, takes its place.
    bool held_ = false;
    bool heldCopy_ = false;    // the held answer repeats a recent frame of the station
    bool afterNoise_ = false;  // the answer being delimited ends bytes that began as something else
    int64_t runLength_ = 0;    // bytes since the last frame gap
    Clock::time_point holdUntil_{};
    bool done_ = false;
};

// Reads one reply into *into. expect.length must not be 0 (a broadcast waits
// for nothing). The timeout runs from `start` (the end of sending) and is
// lengthened by the wire time of the expected reply and its hand-over
// (wire::handOverTime), so that a reply that starts inside the timeout is
// not cut off, at a low rate or through a FIFO; the frame gap that delimits
// a reply may run a gap past that, and nothing waits longer, whatever keeps
// arriving.
template <class Source>
void collectReply(const wire::Expectation& expect, std::chrono::milliseconds timeout, const wire::LineSettings& line,
                  Clock::time_point start, Source& source, Collected* into)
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
// (frames are told apart by a frame gap of silence), and ends then whatever
// keeps arriving. After a request got no reply, its late reply must not be
// taken for the next request's. The result ends in Timeout, or in
// PortFailed; it never holds a reply.
template <class Source>
Collected drainLine(const wire::LineSettings& line, Clock::time_point until, Source& source)
{
    Collected c;
    c.restart(source.now());
    const auto gap = wire::frameGap(line);
    bool inFrame = false;
    for (;;) {
        c.incoming.resize(0);
        const Wait w = source.receive(&c.incoming, inFrame ? std::min(until, c.lastByte + gap) : until, &c.error);
        if (w == Wait::Failed) {
            c.end = End::PortFailed;
            return c;
        }
        if (w == Wait::Data) {
            if (inFrame)
                c.extendStray(c.incoming.constData(), int(c.incoming.size()));
            else
                c.addStray(c.incoming.constData(), int(c.incoming.size()));
            inFrame = true;
            c.lastByte = source.now();
        } else {
            inFrame = false;  // a frame gap of silence: what comes next is another frame
        }
        if (source.now() >= until) break;
    }
    c.incoming.resize(0);
    c.end = End::Timeout;
    return c;
}

}  // namespace reader

#endif
