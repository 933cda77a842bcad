// Collecting one reply from the line: when to stop reading and what to
// discard. The byte source and the clock are passed in, so the rules run the
// same over a serial port and over a scripted source in the tests.
#ifndef MORVATIC_HOST_REPLY_READER_H
#define MORVATIC_HOST_REPLY_READER_H

#include "wire.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>

namespace reader {

using Clock = std::chrono::steady_clock;

enum class Wait { Data, Timeout, Failed };
// Appends the bytes that arrive before the deadline; Timeout when none came.
using ReceiveFn = std::function<Wait(QByteArray* into, Clock::time_point deadline, QString* error)>;
using NowFn = std::function<Clock::time_point()>;

enum class End {
    Complete,    // the expected length came
    Exception,   // a Modbus exception reply came
    Silence,     // a reply of any length ended with a frame gap
    Timeout,     // the response timeout passed; the reply holds what came
    PortFailed,  // the port failed; nothing may be handed to the driver
};

struct Collected {
    QByteArray reply;          // the bytes for DataCom
    QList<QByteArray> strays;  // frames that answer other requests, discarded
    End end = End::Timeout;
    QString error;
    Clock::time_point lastByte{};  // when the last byte came; start time if none
};

// Reads one reply. expect.length must not be 0 (a broadcast waits for
// nothing). The timeout runs from `start` (the end of sending) and is
// lengthened by the wire time of the expected reply, so that a long reply at
// a low rate is not cut off.
Collected collectReply(const wire::Expectation& expect, std::chrono::milliseconds timeout,
                       const wire::LineSettings& line, Clock::time_point start, const ReceiveFn& receive,
                       const NowFn& now);

// Reads and discards everything that comes until `until`, one stray a frame
// (frames are told apart by a frame gap of silence). After a request got no
// reply, its late reply must not be taken for the next request's. The result
// ends in Timeout, or in PortFailed; it never holds a reply.
Collected drainLine(const wire::LineSettings& line, Clock::time_point until, const ReceiveFn& receive,
                    const NowFn& now);

}  // namespace reader

#endif
