#include "reply_reader.h"

#include <algorithm>

namespace reader {

namespace {
// Room for the longest reply, so that collecting one never allocates.
constexpr int kReplyCapacity = 512;
}  // namespace

void Collected::restart(Clock::time_point start)
{
    // A reserved buffer keeps its memory through resize(0); clear() would free it.
    if (reply.capacity() < kReplyCapacity) reply.reserve(kReplyCapacity);
    reply.resize(0);
    if (!strays.isEmpty()) strays.clear();
    end = End::Timeout;
    if (!error.isEmpty()) error.clear();
    lastByte = start;
    replyEnd = start;
}

ReplyCollector::ReplyCollector(const wire::Expectation& expect, std::chrono::milliseconds timeout,
                               const wire::LineSettings& line, Clock::time_point start, Collected* into)
    : expect_(expect), c_(*into),
      deadline_(start + timeout + wire::transmitTime(line, std::max(expect.length, 0))),
      gap_(wire::frameGap(line)), charTime_(wire::characterTime(line))
{
    c_.restart(start);
}

Clock::time_point ReplyCollector::waitUntil() const
{
    if (held_ && !discarding_ && after_.isEmpty()) return deadline_;
    if (discarding_ || strayPending_ || held_ || (expect_.length < 0 && !c_.reply.isEmpty()))
        return std::min(deadline_, c_.lastByte + gap_);
    return deadline_;
}

// Bytes that come at or after the deadline end the wait as a timeout would,
// so that a line that never falls silent cannot hold the exchange.
bool ReplyCollector::took(Clock::time_point at)
{
    c_.lastByte = at;
    restDue_ = {};
    if (consume(at)) return true;
    if (at < deadline_) return false;
    finish();
    return true;
}

bool ReplyCollector::consume(Clock::time_point at)
{
    if (discarding_) return false;
    if (held_) {
        scanAfterHeld(at);
        return false;
    }
    QByteArray& buffer = c_.reply;
    strayPending_ = false;
    for (;;) {
        const wire::Assessment a = wire::assessReply(buffer, expect_);
        if (a.state == wire::ReplyState::Complete) return end(End::Complete, expect_.length, at);
        if (a.state == wire::ReplyState::Exception) return end(End::Exception, 5, at);
        if (a.state == wire::ReplyState::Incomplete) awaitRest(at);
        if (a.state == wire::ReplyState::StrayIncomplete) strayPending_ = true;
        if (a.state == wire::ReplyState::Stray) {
            if (a.strayLength > 0) {
                c_.strays << buffer.left(a.strayLength);
                buffer.remove(0, a.strayLength);
                backlog_ = backlog_ || answersEarlierRequest(c_.strays.back());
                continue;  // the rest may be the right reply
            }
            c_.strays << buffer;
            buffer.resize(0);
            discarding_ = true;
        }
        return false;
    }
}

// A whole frame with a good CRC from the station: its answer to an earlier
// request. Noise, a frame cut short and the echo of a request on a line that
// hears itself are none.
bool ReplyCollector::answersEarlierRequest(const QByteArray& stray) const
{
    return stray.size() >= 4 && uint8_t(stray[0]) == (expect_.station & 0xFF) && wire::crcMatches(stray);
}

// The reply is the first length bytes of the buffer. Unless the station's
// answers to earlier requests came before it, the bytes after it are dropped
// and reading ends; after such answers, they are kept for the scan for a
// later answer.
bool ReplyCollector::end(End end, int length, Clock::time_point at)
{
    c_.end = end;
    c_.replyEnd = at;
    if (!backlog_ || at >= deadline_) {
        c_.reply.resize(length);
        return true;
    }
    held_ = true;
    after_ = c_.reply.mid(length);
    c_.reply.resize(length);
    scanAfterHeld(at);
    return false;
}

// Frames after the held reply: a complete answer to the request with a good
// CRC, or an exception reply to it, replaces the held reply; anything else is
// a stray.
void ReplyCollector::scanAfterHeld(Clock::time_point at)
{
    while (!after_.isEmpty()) {
        const wire::Assessment a = wire::assessReply(after_, expect_);
        const bool complete = a.state == wire::ReplyState::Complete;
        if (a.state == wire::ReplyState::Exception || (complete && wire::crcMatches(after_.left(expect_.length)))) {
            const int length = complete ? expect_.length : 5;
            c_.strays << c_.reply;
            c_.reply = after_.left(length);
            c_.end = complete ? End::Complete : End::Exception;
            c_.replyEnd = at;
            after_.remove(0, length);
        } else if (complete) {
            dropAfter(expect_.length);
        } else if (a.state == wire::ReplyState::Stray && a.strayLength > 0) {
            dropAfter(a.strayLength);
        } else if (a.state == wire::ReplyState::Stray) {
            dropAfter(after_.size());
            discarding_ = true;
        } else {
            return;  // the rest of a frame is still to come
        }
    }
}

void ReplyCollector::dropAfter(int length)
{
    c_.strays << after_.left(length);
    after_.remove(0, length);
}

// The reply can end no sooner than its expected length, or than an
// exception's 5 bytes while its function byte may still tell one. The sleep
// ends a character early, and comes once a reply: what is still to come
// after it is read as it comes, so that a late wake-up or a receive FIFO
// holding back the last bytes does not delay the end of the reply.
void ReplyCollector::awaitRest(Clock::time_point at)
{
    const QByteArray& b = c_.reply;
    if (slept_ || expect_.length <= 0 || b.isEmpty()) return;
    const bool mayBeException = b.size() < 2 || (uint8_t(b[1]) & 0x80);
    const int missing = (mayBeException && b.size() < 5 ? 5 : expect_.length) - b.size();
    if (missing > 2) {
        restDue_ = std::min(deadline_, at + charTime_ * (missing - 1));
        slept_ = true;
    }
}

bool ReplyCollector::waited(Clock::time_point at)
{
    restDue_ = {};
    if (at >= deadline_) {
        finish();
        return true;
    }
    if (discarding_) {
        discarding_ = false;  // a frame gap of silence closed the stray frame
        return false;
    }
    if (held_) {
        if (!after_.isEmpty()) dropAfter(after_.size());  // a frame cut short by silence
        return false;
    }
    if (strayPending_) {
        c_.strays << c_.reply;  // the stray frame was shorter than its header said
        c_.reply.resize(0);
        strayPending_ = false;
        return false;
    }
    if (expect_.length < 0 && !c_.reply.isEmpty()) {
        c_.end = End::Silence;
        c_.replyEnd = c_.lastByte;
        return true;
    }
    return false;
}

void ReplyCollector::failed()
{
    c_.end = End::PortFailed;
    c_.reply.resize(0);
}

void ReplyCollector::finish()
{
    if (held_) {
        if (!after_.isEmpty()) dropAfter(after_.size());
        return;
    }
    if (strayPending_) {
        c_.strays << c_.reply;
        c_.reply.resize(0);
    }
    c_.end = (expect_.length < 0 && !c_.reply.isEmpty()) ? End::Silence : End::Timeout;
    if (c_.end == End::Silence) c_.replyEnd = c_.lastByte;
}

}  // namespace reader
