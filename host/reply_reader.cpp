#include "reply_reader.h"

#include <algorithm>

namespace reader {

Collected collectReply(const wire::Expectation& expect, std::chrono::milliseconds timeout,
                       const wire::LineSettings& line, Clock::time_point start, const ReceiveFn& receive,
                       const NowFn& now)
{
    Collected c;
    c.lastByte = start;
    const Clock::time_point deadline =
        start + timeout + wire::transmitTime(line, std::max(expect.length, 0));
    const auto gap = wire::frameGap(line);
    QByteArray buffer;
    // After a stray frame of unknown length, bytes are dropped until the line
    // has been silent for a frame gap.
    bool discarding = false;
    // The buffer starts with a stray frame whose rest is still to come; a
    // frame gap of silence ends it sooner.
    bool strayPending = false;

    for (;;) {
        Clock::time_point until = deadline;
        if (discarding || strayPending || (expect.length < 0 && !buffer.isEmpty()))
            until = std::min(deadline, c.lastByte + gap);

        QByteArray chunk;
        const Wait w = receive(&chunk, until, &c.error);
        if (w == Wait::Failed) {
            c.end = End::PortFailed;
            c.reply.clear();
            return c;
        }
        if (w == Wait::Data) {
            c.lastByte = now();
            if (discarding) {
                c.strays.back().append(chunk);
                continue;
            }
            buffer.append(chunk);
            strayPending = false;
            for (;;) {
                const wire::Assessment a = wire::assessReply(buffer, expect);
                if (a.state == wire::ReplyState::Complete) {
                    c.reply = buffer.left(expect.length);
                    c.end = End::Complete;
                    return c;
                }
                if (a.state == wire::ReplyState::Exception) {
                    c.reply = buffer.left(5);
                    c.end = End::Exception;
                    return c;
                }
                if (a.state == wire::ReplyState::StrayIncomplete) strayPending = true;
                if (a.state == wire::ReplyState::Stray) {
                    if (a.strayLength > 0) {
                        c.strays << buffer.left(a.strayLength);
                        buffer.remove(0, a.strayLength);
                        continue;  // the rest may be the right reply
                    }
                    c.strays << buffer;
                    buffer.clear();
                    discarding = true;
                }
                break;
            }
            continue;
        }
        // Timeout of this wait.
        const Clock::time_point t = now();
        if (t >= deadline) break;
        if (discarding) {
            discarding = false;  // a frame gap of silence closed the stray frame
            continue;
        }
        if (strayPending) {
            c.strays << buffer;  // the stray frame was shorter than its header said
            buffer.clear();
            strayPending = false;
            continue;
        }
        if (expect.length < 0 && !buffer.isEmpty()) {
            c.reply = buffer;
            c.end = End::Silence;
            return c;
        }
    }
    if (strayPending) {
        c.strays << buffer;
        buffer.clear();
    }
    c.reply = buffer;
    c.end = (expect.length < 0 && !buffer.isEmpty()) ? End::Silence : End::Timeout;
    return c;
}

Collected drainLine(const wire::LineSettings& line, Clock::time_point until, const ReceiveFn& receive,
                    const NowFn& now)
{
    Collected c;
    c.lastByte = now();
    const auto gap = wire::frameGap(line);
    bool inFrame = false;
    for (;;) {
        QByteArray chunk;
        const Wait w = receive(&chunk, inFrame ? std::min(until, c.lastByte + gap) : until, &c.error);
        if (w == Wait::Failed) {
            c.end = End::PortFailed;
            return c;
        }
        if (w == Wait::Data) {
            if (inFrame) c.strays.back().append(chunk);
            else c.strays << chunk;
            inFrame = true;
            c.lastByte = now();
            continue;
        }
        if (now() >= until) break;
        inFrame = false;  // a frame gap of silence: what comes next is another frame
    }
    c.end = End::Timeout;
    return c;
}

}  // namespace reader
