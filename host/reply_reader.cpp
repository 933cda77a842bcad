#include "reply_reader.h"

#include "reply_history.h"

#include <algorithm>
#include <limits>

namespace reader {

namespace {
// Room for the longest reply, so that collecting one never allocates.
constexpr int kReplyCapacity = 512;

void keepRoom(QByteArray& buffer)
{
    // A reserved buffer keeps its memory through resize(0); clear() would free it.
    if (buffer.capacity() < kReplyCapacity) buffer.reserve(kReplyCapacity);
    buffer.resize(0);
}

int64_t saturatedSum(int64_t a, int b)
{
    return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

bool exceptionShaped(const QByteArray& frame) { return frame.size() >= 2 && (uint8_t(frame[1]) & 0x80); }
}  // namespace

void Collected::restart(Clock::time_point start)
{
    keepRoom(reply);
    keepRoom(spare);
    keepRoom(run);
    incoming.resize(0);
    if (!strays.isEmpty()) strays.clear();
    strayCount = 0;
    end = End::Timeout;
    if (!error.isEmpty()) error.clear();
    lastByte = start;
    replyEnd = start;
    gluedLength = 0;
    held = Held::None;
    heldGaveWay = false;
}

void Collected::addStray(const char* bytes, int count)
{
    ++strayCount;
    if (strays.size() >= kStraysKept) return;
    Stray s;
    s.bytes = QByteArray(bytes, std::min(count, kStrayBytesKept));
    s.length = count;
    strays << s;
}

void Collected::extendStray(const char* bytes, int count)
{
    // Once the list is full, the last stray is one that is only counted.
    if (strays.isEmpty() || strayCount > strays.size()) return;
    Stray& s = strays.last();
    s.length = saturatedSum(s.length, count);
    const int room = kStrayBytesKept - int(s.bytes.size());
    if (room > 0) s.bytes.append(bytes, std::min(room, count));
}

void Collected::dropLastStrayBytes(int count)
{
    // Once the list is full, the strays it left out are only counted.
    while (count > 0 && !strays.isEmpty() && strayCount == strays.size()) {
        Stray& s = strays.last();
        if (s.length > count) {
            s.length -= count;
            if (s.bytes.size() > s.length) s.bytes.truncate(int(s.length));
            return;
        }
        count -= int(s.length);
        strays.removeLast();
        --strayCount;
    }
}

ReplyCollector::ReplyCollector(const wire::Expectation& expect, std::chrono::milliseconds timeout,
                               const wire::LineSettings& line, Clock::time_point start, Collected* into)
    : expect_(expect), c_(*into), start_(start),
      deadline_(start + timeout + wire::transmitTime(line, std::max(expect.length, 0)) + wire::handOverTime(line)),
      hardEnd_(deadline_ + wire::frameGap(line)), gap_(wire::frameGap(line)), charTime_(wire::characterTime(line)),
      replyTime_(wire::transmitTime(line, std::max(expect.length, 0))),
      frameCap_(std::max(kStrayBytesKept, expect.length + 1))
{
    c_.restart(start);
}

QByteArray* ReplyCollector::buffer()
{
    c_.incoming.resize(0);
    return &c_.incoming;
}

// A frame that must be followed by a gap to be over waits for it; one that
// waits for its rest waits until the deadline (a UART's FIFO hands a frame
// over in groups, with silences longer than a gap between them); between
// frames the wait runs to the end of a hold or to the deadline.
Clock::time_point ReplyCollector::waitUntil() const
{
    const Clock::time_point between = holding() ? holdUntil_ : deadline_;
    Clock::time_point t = between;
    if (awaitsGap())
        t = c_.lastByte + gap_;
    else if (frame_ == FrameState::Noise || frame_ == FrameState::Stray)
        t = std::min(between, c_.lastByte + gap_);
    else if (frame_ == FrameState::Partial || frame_ == FrameState::Whole)
        t = deadline_;
    return std::min(t, hardEnd_);
}

// A whole answer (or any-length bytes, or what may be a damaged exception)
// that a gap of silence will delimit, or a glued frame that a gap will end.
bool ReplyCollector::awaitsGap() const
{
    if (frame_ == FrameState::Glued || frame_ == FrameState::Whole) return true;
    if (frame_ != FrameState::Partial) return false;
    return expect_.length < 0 || mayBeDamagedException();
}

// Five bytes of the request's station and function with bit 7 set and a bad
// CRC: a damaged exception if a gap follows them, else the start of a frame
// that is judged whole.
bool ReplyCollector::mayBeDamagedException() const
{
    const QByteArray& f = frame();
    return frame_ != FrameState::Whole && f.size() == 5 && exceptionShaped(f);
}

bool ReplyCollector::took(Clock::time_point at)
{
    if (frame_ == FrameState::None && at >= c_.lastByte + gap_) {
        runLength_ = 0;
        c_.run.resize(0);
    }
    c_.lastByte = at;
    restDue_ = {};
    const char* bytes = c_.incoming.constData();
    int left = int(c_.incoming.size());
    keepRun(bytes, left);
    while (left > 0 && !done_) {
        const int n = feed(bytes, left, at);
        bytes += n;
        left -= n;
    }
    if (judgeAtLength()) delimit(at);
    return settle(at);
}

// A whole answer with nothing after it in the read, from a station not in
// doubt, where the frame gap is not to be trusted.
bool ReplyCollector::judgeAtLength() const
{
    return expect_.overTcp && !expect_.stationMayBeBehind && !expect_.stationInDoubt && !holding() && !done_ &&
           frame_ == FrameState::Whole;
}

// Takes bytes into the frame being received; returns how many it took, the
// rest beginning another frame.
int ReplyCollector::feed(const char* bytes, int count, Clock::time_point at)
{
    switch (frameTransition(frame_, FrameEvent::Bytes).action) {
    case FrameAction::ExtendStray: c_.extendStray(bytes, count); return count;
    case FrameAction::Glue: glue(bytes, count); return count;
    case FrameAction::Start:
        frame_ = FrameState::Partial;
        frame().resize(0);
        return feedFramed(bytes, count, at);
    case FrameAction::Judge: return feedFramed(bytes, count, at);
    default: return count;
    }
}

// How long the frame is as its header tells so far: an answer has the
// expected length (an exception 5 bytes while its CRC may still make one), a
// stray the length of its kind; a reply of any length ends at a gap only.
int ReplyCollector::lengthOf(const QByteArray& f) const
{
    if (frame_ == FrameState::Stray) return wire::modbusReplyLength(f);
    if (expect_.length < 0) return frameCap_;
    if (exceptionShaped(f) && f.size() < 5) return 5;
    return expect_.length;
}

int ReplyCollector::feedFramed(const char* bytes, int count, Clock::time_point at)
{
    QByteArray& f = frame();
    const int taken = std::min(count, std::max(1, lengthOf(f) - int(f.size())));
    f.append(bytes, taken);
    const wire::Assessment a = wire::assessReply(f, expect_);
    switch (a.state) {
    case wire::ReplyState::Stray: {
        if (a.strayLength == 0) {
            c_.addStray(f.constData(), int(f.size()));
            f.resize(0);
            frame_ = FrameState::Noise;
            return taken;
        }
        // Its header tells where it ends: what follows is another frame.
        const int beyond = int(f.size()) - a.strayLength;
        closeStray(a.strayLength);
        return taken - beyond;
    }
    case wire::ReplyState::StrayIncomplete: frame_ = FrameState::Stray; return taken;
    case wire::ReplyState::Complete:
    case wire::ReplyState::Exception: {
        frame_ = FrameState::Whole;
        const int length = a.state == wire::ReplyState::Exception ? 5 : expect_.length;
        if (f.size() > length) {
            frame_ = FrameState::Glued;
            c_.gluedLength = f.size();
        }
        return taken;
    }
    case wire::ReplyState::Incomplete:
        if (expect_.length < 0 && f.size() >= frameCap_) {
            frame_ = FrameState::Glued;  // no reply is this long
            c_.gluedLength = f.size();
        }
        awaitRest(at);
        return taken;
    }
    return taken;
}

// The bytes since the last frame gap, as many as a reply and a frame of
// noise before it may have: a reply may end what began as noise or as
// another frame. A longer run is no glitch before a reply.
void ReplyCollector::keepRun(const char* bytes, int count)
{
    runLength_ = saturatedSum(runLength_, count);
    const int room = (expect_.length > 0 ? frameCap_ : 0) - int(c_.run.size());
    if (room > 0) c_.run.append(bytes, std::min(room, count));
}

// The length of an answer to the request (or an exception to it) with a
// good CRC that ends the run, when no whole frame of the station comes
// before it there (frames glued together are no reply) and the station is
// not in doubt (a station sending frames out of turn leaves pieces of them
// on the line, and the answer may be one of them); 0 when there is none.
int ReplyCollector::replyLengthAtEnd() const
{
    const QByteArray& run = c_.run;
    if (expect_.length <= 0 || expect_.stationInDoubt || runLength_ != run.size()) return 0;
    for (const int length : {expect_.length, 5}) {
        if (run.size() <= length) continue;
        const QByteArray candidate = run.right(length);
        const wire::ReplyState state = wire::assessReply(candidate, expect_).state;
        const bool answers =
            (state == wire::ReplyState::Complete && length == expect_.length && wire::crcMatches(candidate)) ||
            (state == wire::ReplyState::Exception && length == 5);
        if (answers && !holdsFrameOfStation(run.left(run.size() - length))) return length;
    }
    return 0;
}

bool ReplyCollector::holdsFrameOfStation(const QByteArray& bytes) const
{
    const char station = char(expect_.station & 0xFF);
    for (int i = 0; i + 4 <= bytes.size(); ++i) {
        if (bytes[i] != station) continue;
        const QByteArray rest = bytes.mid(i);
        const int length = wire::modbusReplyLength(rest);
        if (length >= 4 && length <= rest.size() && wire::crcMatches(rest.left(length))) return true;
    }
    return false;
}

// An answer that ends the bytes since the last gap, which began as noise or
// as another frame: what came before it stays a stray, and it is delimited
// as any answer is, and held a while.
bool ReplyCollector::takeReplyEndingRun(Clock::time_point at)
{
    const int length = replyLengthAtEnd();
    if (length == 0) return false;
    if (frame_ == FrameState::Stray) closeStray(int(frame().size()));
    c_.dropLastStrayBytes(length);
    const QByteArray answer = c_.run.right(length);
    frame() = answer;
    frame_ = FrameState::Whole;
    afterNoise_ = true;
    delimit(at);
    afterNoise_ = false;
    return true;
}

void ReplyCollector::closeStray(int length)
{
    QByteArray& f = frame();
    c_.addStray(f.constData(), length);
    f.resize(0);
    frame_ = FrameState::None;
}

// The frame is no reply: it is read on until a gap, keeping its start.
void ReplyCollector::glue(const char* bytes, int count)
{
    QByteArray& f = frame();
    if (frame_ != FrameState::Glued) c_.gluedLength = f.size();
    frame_ = FrameState::Glued;
    c_.gluedLength = saturatedSum(c_.gluedLength, count);
    const int room = frameCap_ - int(f.size());
    if (room > 0) f.append(bytes, std::min(room, count));
}

// The reply can end no sooner than its expected length, or than an
// exception's 5 bytes while its function byte may still tell one. The sleep
// ends a character early, and comes once a reply: what is still to come
// after it is read as it comes, so that a late wake-up or a receive FIFO
// holding back the last bytes does not delay the end of the reply. Over TCP
// the rest comes as the server sends it, not at the line's rate: it is read
// as it comes.
void ReplyCollector::awaitRest(Clock::time_point at)
{
    const QByteArray& b = frame();
    if (slept_ || expect_.overTcp || expect_.length <= 0 || b.isEmpty()) return;
    const bool mayBeException = b.size() < 2 || (uint8_t(b[1]) & 0x80);
    const int missing = (mayBeException && b.size() < 5 ? 5 : expect_.length) - int(b.size());
    if (missing > 2) {
        restDue_ = std::min(deadline_, at + charTime_ * (missing - 1));
        slept_ = true;
    }
}

bool ReplyCollector::waited(Clock::time_point at)
{
    restDue_ = {};
    silence(at);
    return settle(at);
}

// A wait ended without bytes at `at`: once a frame gap has passed since the
// last byte, the frame being received is over.
void ReplyCollector::silence(Clock::time_point at)
{
    if (at < c_.lastByte + gap_) return;
    const bool runOver = frame_ == FrameState::None || frame_ == FrameState::Noise || frame_ == FrameState::Stray;
    const bool replyEndsRun = runOver && takeReplyEndingRun(at);
    runLength_ = 0;
    c_.run.resize(0);
    if (replyEndsRun) return;
    const FrameTransition t = frameTransition(frame_, FrameEvent::Gap);
    switch (t.action) {
    case FrameAction::EndGlued: endGlued(); return;
    case FrameAction::CloseStray: closeStray(int(frame().size())); return;  // shorter than its header said
    case FrameAction::Delimit: delimit(at); return;
    case FrameAction::DelimitOrWait:
        if (expect_.length < 0 && !frame().isEmpty())
            delimit(at);
        else if (mayBeDamagedException())
            closeStray(5);
        // An answer still short of its length waits for its rest.
        return;
    default: frame_ = t.next; return;
    }
}

// The answer in frame() is delimited. Unless it is in doubt, it is the reply.
void ReplyCollector::delimit(Clock::time_point at)
{
    const End end = expect_.length < 0                                                         ? End::Silence
                    : wire::assessReply(frame(), expect_).state == wire::ReplyState::Exception ? End::Exception
                                                                                               : End::Complete;
    frame_ = FrameState::None;
    if (holding()) {
        // Noise cannot replace an answer, nor can a copy of another one.
        if ((end == End::Complete && !wire::crcMatches(c_.spare)) || repeatsRecentFrame(c_.spare, at)) {
            c_.addStray(c_.spare.constData(), int(c_.spare.size()));
            c_.spare.resize(0);
            return;
        }
        c_.addStray(c_.reply.constData(), int(c_.reply.size()));
        c_.reply.swap(c_.spare);
        c_.spare.resize(0);
        c_.heldGaveWay = true;
    }
    c_.end = end;
    c_.replyEnd = c_.lastByte;
    const bool copy = (expect_.suspectCopies || afterNoise_) && repeatsRecentFrame(c_.reply, at);
    hold_ = copy ? Hold::HeldCopy : expect_.stationMayBeBehind || afterNoise_ ? Hold::Held : Hold::None;
    c_.held = copy                         ? Held::Copy
              : expect_.stationMayBeBehind ? Held::Behind
              : afterNoise_                ? Held::AfterNoise
                                           : Held::None;
    if (!holding()) {
        done_ = true;
        return;
    }
    // A copy of another request's recent answer waits for the real answer
    // as long as it may take: a stale or repeated frame may come any time
    // before the real one. Else the hold is short.
    holdUntil_ =
        hold_ == Hold::HeldCopy ? deadline_ : std::max(at, std::min(deadline_, c_.replyEnd + 2 * gap_ + replyTime_));
}

bool ReplyCollector::repeatsRecentFrame(const QByteArray& reply, Clock::time_point at) const
{
    return expect_.recent && expect_.recent->repeatsRecentFrame(reply, expect_.request, at, deadline_ - start_);
}

// Whether the collecting is over after the step at `at`.
bool ReplyCollector::settle(Clock::time_point at)
{
    if (done_) return true;
    // Two ends of the collecting, each its own rule.
    if (at >= hardEnd_) {  // NOLINT(bugprone-branch-clone)
        finish();
    } else if (holding() && at >= holdUntil_ &&
               frameTransition(frame_, FrameEvent::HoldEnd).action == FrameAction::TakeHeld) {
        takeHeld();
    } else if (at >= deadline_ && !awaitsGap()) {
        finish();
    }
    return done_;
}

// The held answer is the reply, unless it is a copy of a recent frame and
// something else came in this wait, which may have held the real answer
// spoiled: then there is no reply.
void ReplyCollector::takeHeld()
{
    const bool framed = frame_ == FrameState::Partial || frame_ == FrameState::Stray || frame_ == FrameState::Whole;
    if (framed && !c_.spare.isEmpty()) c_.addStray(c_.spare.constData(), int(c_.spare.size()));
    c_.spare.resize(0);
    frame_ = FrameState::None;
    done_ = true;
    if (hold_ == Hold::HeldCopy && c_.strayCount > 0) {
        c_.addStray(c_.reply.constData(), int(c_.reply.size()));
        c_.reply.resize(0);
        c_.end = End::Timeout;
    }
}

// A glued frame is no reply; what is handed over is its start, and never
// with the expected length, so that the driver cannot take it.
void ReplyCollector::endGlued()
{
    if (holding()) {
        c_.addStray(c_.reply.constData(), int(c_.reply.size()));
        c_.reply.swap(c_.spare);
        c_.spare.resize(0);
        hold_ = Hold::None;
    }
    if (expect_.length < 0)
        c_.reply.resize(0);
    else if (c_.reply.size() == expect_.length)
        c_.reply.chop(1);
    c_.end = End::Glued;
    c_.replyEnd = c_.lastByte;
    frame_ = FrameState::None;
    done_ = true;
}

// The end of the wait: a held answer is the reply; a glued frame fails, and
// so does a reply of any length still coming; an answer still short of its
// length goes as it came; one that was whole but not yet delimited is no
// reply.
void ReplyCollector::finish()
{
    const FrameAction action = frameTransition(frame_, FrameEvent::End).action;
    const bool anyLengthComing =
        expect_.length < 0 && (frame_ == FrameState::Partial || frame_ == FrameState::Whole) && !frame().isEmpty();
    if (anyLengthComing) c_.gluedLength = frame().size();
    if (action == FrameAction::EndGlued || anyLengthComing) return endGlued();
    if (holding()) return takeHeld();
    done_ = true;
    if (action == FrameAction::CloseStray) closeStray(int(c_.reply.size()));
    if (action == FrameAction::DropWhole) {
        c_.addStray(c_.reply.constData(), int(c_.reply.size()));
        c_.reply.resize(0);
    }
    frame_ = FrameState::None;
    c_.end = End::Timeout;
}

void ReplyCollector::failed()
{
    c_.end = End::PortFailed;
    c_.reply.resize(0);
}

}  // namespace reader
