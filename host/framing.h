// A wire format: how a request goes onto the wire, how its reply is
// delimited and checked, and what the driver is handed, which is always the
// RTU frame its reply check expects. The exchange loop sends and collects
// through one of these and never asks which it is.
//
// RTU: the driver's frame as it is; a reply delimited by its length and a
// frame gap of silence (reply_reader.h). Modbus TCP: the MBAP header with a
// transaction id in front of the PDU; a reply delimited by its length field
// and matched to its request by transaction and unit id, then handed over
// with the CRC the host computes.
#ifndef MORVATIC_HOST_FRAMING_H
#define MORVATIC_HOST_FRAMING_H

#include "link.h"
#include "mbap.h"
#include "reply_reader.h"
#include "wire.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>

namespace framing {

using Clock = std::chrono::steady_clock;

class Framing {
public:
    virtual ~Framing() = default;

    // Puts the driver's request frame onto the wire in this format; false
    // with the reason when the link failed.
    virtual bool send(Link& link, const QByteArray& rtuFrame, QString* error) = 0;
    // Collects the reply to the request last sent, waiting `timeout` from
    // `start` (the request's last byte on the wire); got->reply is the RTU
    // frame for the driver.
    virtual void collect(const wire::Expectation& expect, std::chrono::milliseconds timeout,
                         const wire::LineSettings& line, Clock::time_point start, Link& link, LineClock& clock,
                         reader::Collected* got) = 0;
    // A new connection (or the port opened again): nothing of the old stream
    // is left to frame.
    virtual void connected() {}
};

// The link and the loop's clock as the reply reader's byte source.
struct LinkSource {
    Link& link;
    LineClock& clock;
    Wait receive(QByteArray* into, Clock::time_point deadline, QString* e) { return link.receive(into, deadline, e); }
    Clock::time_point now() { return clock.now(); }
    void sleepUntil(Clock::time_point t) { clock.sleepUntil(t); }
};

class RtuFraming : public Framing {
public:
    bool send(Link& link, const QByteArray& rtuFrame, QString* error) override;
    void collect(const wire::Expectation& expect, std::chrono::milliseconds timeout, const wire::LineSettings& line,
                 Clock::time_point start, Link& link, LineClock& clock, reader::Collected* got) override;
};

class MbapFraming : public Framing {
public:
    MbapFraming() { request_.reserve(mbap::kMaxFrame); }
    bool send(Link& link, const QByteArray& rtuFrame, QString* error) override;
    // Frames that are not the reply (another transaction id: a late or a
    // repeated reply; another unit id) are strays, kept in their RTU form,
    // and the wait goes on for the reply until the timeout; bytes skipped as
    // garbage are strays as they came. A stream left in the middle of a frame at
    // the timeout can no longer be trusted to be framed: the link is closed,
    // so that the next exchange starts on a new connection.
    void collect(const wire::Expectation& expect, std::chrono::milliseconds timeout, const wire::LineSettings& line,
                 Clock::time_point start, Link& link, LineClock& clock, reader::Collected* got) override;
    void connected() override
    {
        deframer_.clear();
        pending_.clear();
    }

    uint16_t lastTransaction() const { return transaction_; }

private:
    // Takes the frames in `bytes`; true once the reply is among them.
    bool take(const char* bytes, int count, Clock::time_point at, reader::Collected* got);
    bool takeFrame(const QByteArray& frame, Clock::time_point at, reader::Collected* got);
    void noteSkipped(reader::Collected* got);

    uint16_t transaction_ = 0;  // of the request last sent
    int unit_ = 0;
    mbap::Deframer deframer_;
    QByteArray request_;  // reused from request to request
    QByteArray pending_;  // bytes that came after the last reply
    QByteArray skipped_;
    QByteArray stray_;
};

// Modbus TCP for a line configured so, RTU otherwise.
std::unique_ptr<Framing> framingFor(bool modbusTcp);

}  // namespace framing

#endif
