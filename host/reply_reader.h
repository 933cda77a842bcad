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
#include <array>
#include <chrono>
#include <cstddef>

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

// The frame being received. A gap is a frame gap of silence since the last
// byte; the end is the deadline (for a frame that awaits its gap, the hard
// end); the hold's end is when a held answer becomes the reply.
enum class FrameState {
    None,     // the line is between frames
    Partial,  // an answer to the request, short of its length (or of any length, until its gap)
    Stray,    // a frame answering another request, whose header tells its length; its rest is to come
    Whole,    // a whole answer to the request that its gap is still to delimit
    Noise,    // a frame of unknown length: dropped until a frame gap
    Glued,    // an answer to the request that bytes followed without a gap
};
inline constexpr size_t kFrameStates = 6;

enum class FrameEvent { Bytes, Gap, End, HoldEnd };
inline constexpr size_t kFrameEvents = 4;

// A delimited answer in doubt is held: it becomes the reply at the hold's
// end unless a later answer takes its place.
enum class Hold {
    None,
    Held,      // the station may be behind, or the answer ends bytes that began as something else
    HeldCopy,  // it repeats a recent frame of the station: held until the deadline
};

enum class FrameAction {
    Nothing,
    Start,          // a new frame, judged by its header as it comes
    Judge,          // kept to the length its header tells, judged again
    ExtendStray,    // the last stray grows
    Glue,           // no reply: read on until a gap, its start kept
    CloseStray,     // what came of it is a stray
    Delimit,        // the answer is delimited: the reply, or held
    DelimitOrWait,  // any length: delimited; 5 bytes of a damaged exception's shape: a stray; else it waits
    EndGlued,       // no reply (End::Glued), done
    DropWhole,      // a whole answer not yet delimited is a stray; no reply, done
    TimeOut,        // what came goes as it came (a reply of any length fails as glued), done
    TakeHeld,       // the held answer is the reply, done
};

struct FrameTransition {
    FrameAction action;
    FrameState next;
};

//   frame    event    action         next
//   None     Bytes    Start          by the header: Partial while short
//   Partial  Bytes    Judge          Partial; Stray (a stray's header), None once a stray is
//                                    whole, Noise (a header of no kind), Whole, Glued (past
//                                    the answer or the cap of a reply of any length)
//   Stray    Bytes    Judge          Stray; None once whole, the rest another frame
//   Whole    Bytes    Glue           Glued
//   Noise    Bytes    ExtendStray    Noise
//   Glued    Bytes    Glue           Glued
//   None     Gap      Nothing        None
//   Partial  Gap      DelimitOrWait  None once delimited (done unless held) or a stray, else
//                                    Partial
//   Stray    Gap      CloseStray     None (shorter than it told)
//   Whole    Gap      Delimit        None; done unless held
//   Noise    Gap      Nothing        None
//   Glued    Gap      EndGlued       None, done
//   None     End      TimeOut        None, done
//   Partial  End      TimeOut        None, done
//   Stray    End      CloseStray     None, done
//   Whole    End      DropWhole      None, done
//   Noise    End      TimeOut        None, done
//   Glued    End      EndGlued       None, done
//   None     HoldEnd  TakeHeld       None, done
//   Partial  HoldEnd  Nothing        Partial (it may still decide what is handed over)
//   Stray    HoldEnd  TakeHeld       None, done (the stray's start is kept)
//   Whole    HoldEnd  Nothing        Whole
//   Noise    HoldEnd  TakeHeld       None, done
//   Glued    HoldEnd  Nothing        Glued
//
// Before a gap's action in None, Noise or Stray, a run since the last gap
// that ends in an answer with a good CRC is taken: what came before it is a
// stray, and the answer is delimited (and held a while). At the end, a held
// answer is the reply unless the frame is glued or a reply of any length
// is still coming. Over TCP a whole answer from a station not in doubt is
// delimited when it is complete.
//
//   hold      event                                   next
//   None      delimited, in doubt                     Held, or HeldCopy for a copy of a recent frame
//   Held,     a later answer delimited: good CRC      Held or HeldCopy, as the later answer is
//   HeldCopy    and no copy of a recent frame
//   Held,     a later answer delimited: bad CRC or    the same; the later answer is a stray
//   HeldCopy    a copy of a recent frame
//   Held,     the frame glues                         None: the later frame fails as glued
//   HeldCopy
//
// A held copy is no reply at the hold's end when anything else came in its
// wait: that may have been the real answer, spoiled.
namespace detail {
constexpr FrameTransition nothing(FrameState s) { return {FrameAction::Nothing, s}; }
constexpr FrameTransition toNone(FrameAction a) { return {a, FrameState::None}; }
}  // namespace detail

// Rows by frame state, columns by event, in the order of their enums.
inline constexpr std::array<std::array<FrameTransition, kFrameEvents>, kFrameStates> kFrameTransitions{{
    // None
    {{{FrameAction::Start, FrameState::Partial},
      detail::nothing(FrameState::None),
      detail::toNone(FrameAction::TimeOut),
      detail::toNone(FrameAction::TakeHeld)}},
    // Partial
    {{{FrameAction::Judge, FrameState::Partial},
      detail::toNone(FrameAction::DelimitOrWait),
      detail::toNone(FrameAction::TimeOut),
      detail::nothing(FrameState::Partial)}},
    // Stray
    {{{FrameAction::Judge, FrameState::Stray},
      detail::toNone(FrameAction::CloseStray),
      detail::toNone(FrameAction::CloseStray),
      detail::toNone(FrameAction::TakeHeld)}},
    // Whole
    {{{FrameAction::Glue, FrameState::Glued},
      detail::toNone(FrameAction::Delimit),
      detail::toNone(FrameAction::DropWhole),
      detail::nothing(FrameState::Whole)}},
    // Noise
    {{{FrameAction::ExtendStray, FrameState::Noise},
      detail::nothing(FrameState::None),
      detail::toNone(FrameAction::TimeOut),
      detail::toNone(FrameAction::TakeHeld)}},
    // Glued
    {{{FrameAction::Glue, FrameState::Glued},
      detail::toNone(FrameAction::EndGlued),
      detail::toNone(FrameAction::EndGlued),
      detail::nothing(FrameState::Glued)}},
}};

constexpr FrameTransition frameTransition(FrameState state, FrameEvent event)
{
    return kFrameTransitions[static_cast<size_t>(state)][static_cast<size_t>(event)];
}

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

    FrameState frameState() const { return frame_; }
    Hold hold() const { return hold_; }
    bool done() const { return done_; }

private:
    // While an answer is held, the frame being received goes to the spare
    // buffer, and a later answer delimited there may take the held one's
    // place.
    bool holding() const { return hold_ != Hold::None; }
    QByteArray& frame() { return holding() ? c_.spare : c_.reply; }
    const QByteArray& frame() const { return holding() ? c_.spare : c_.reply; }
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
    FrameState frame_ = FrameState::None;
    // A delimited answer in doubt (the station may be behind, or the answer
    // repeats a frame it sent lately) is held until holdUntil_: its end, a
    // frame gap, one reply's wire time and one more gap, which covers a
    // receive FIFO's idle time of 4 characters before the last bytes of an
    // answer sent at once after it; the deadline for a copy of another
    // request's answer where the request read another value before. A later
    // whole answer with a good CRC, itself delimited and no copy of a recent
    // frame, takes its place.
    Hold hold_ = Hold::None;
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
