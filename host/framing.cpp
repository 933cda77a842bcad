#include "framing.h"

namespace framing {

bool RtuFraming::send(Link& link, const QByteArray& rtuFrame, QString* error) { return link.send(rtuFrame, error); }

void RtuFraming::collect(const wire::Expectation& expect, std::chrono::milliseconds timeout,
                         const wire::LineSettings& line, Clock::time_point start, Link& link, LineClock& clock,
                         reader::Collected* got)
{
    LinkSource source{link, clock};
    reader::collectReply(expect, timeout, line, start, source, got);
}

bool MbapFraming::send(Link& link, const QByteArray& rtuFrame, QString* error)
{
    ++transaction_;
    unit_ = rtuFrame.isEmpty() ? 0 : uint8_t(rtuFrame[0]);
    mbap::request(transaction_, rtuFrame, &request_);
    return link.send(request_, error);
}

void MbapFraming::noteSkipped(reader::Collected* got)
{
    const int64_t n = deframer_.takeSkipped(&skipped_, reader::kStrayBytesKept);
    if (n == 0) return;
    got->addStray(skipped_.constData(), int(skipped_.size()));
    if (n > skipped_.size() && got->strayCount <= got->strays.size()) got->strays.last().length = n;
}

bool MbapFraming::takeFrame(const QByteArray& frame, Clock::time_point at, reader::Collected* got)
{
    noteSkipped(got);
    const mbap::Header h = mbap::headerOf(frame.constData());
    if (mbap::match(h, transaction_, unit_) != mbap::Match::Reply) {
        // As the driver would see it, as the request and the reply are
        // traced: its unit id first, then the PDU and a CRC.
        mbap::rtuFrame(frame, &stray_);
        got->addStray(stray_.constData(), int(stray_.size()));
        return false;
    }
    mbap::rtuFrame(frame, &got->reply);
    got->replyEnd = at;
    return true;
}

bool MbapFraming::take(const char* bytes, int count, Clock::time_point at, reader::Collected* got)
{
    int used = 0;
    while (used < count) {
        used += deframer_.feed(bytes + used, count - used);
        if (!deframer_.hasFrame()) continue;
        const bool reply = takeFrame(deframer_.frame(), at, got);
        deframer_.takeFrame();
        if (reply) {
            // What came with the reply (a copy of it sent at once) is the
            // next request's to judge.
            pending_ = QByteArray(bytes + used, count - used);
            return true;
        }
    }
    return false;
}

namespace {

// Bytes a read may bring: a frame or more, from a buffer kept from wait to wait.
constexpr int kReadRoom = 4096;

// How a taken reply ended, as the reader tells it for RTU.
void endTaken(const wire::Expectation& expect, reader::Collected* got)
{
    const QByteArray& r = got->reply;
    const bool exception = r.size() == 5 && (uint8_t(r[1]) & 0x80);
    got->end = exception                   ? reader::End::Exception
               : r.size() == expect.length ? reader::End::Complete
                                           : reader::End::Silence;
    got->incoming.resize(0);
}

}  // namespace

void MbapFraming::collect(const wire::Expectation& expect, std::chrono::milliseconds timeout, const wire::LineSettings&,
                          Clock::time_point start, Link& link, LineClock& clock, reader::Collected* got)
{
    got->restart(clock.now());
    if (got->incoming.capacity() < kReadRoom) got->incoming.reserve(kReadRoom);
    const auto deadline = start + timeout;
    // What came with the last reply first.
    QByteArray earlier;
    earlier.swap(pending_);
    if (take(earlier.constData(), int(earlier.size()), clock.now(), got)) return endTaken(expect, got);
    for (;;) {
        got->incoming.resize(0);
        const Wait w = link.receive(&got->incoming, deadline, &got->error);
        if (w == Wait::Failed) {
            connected();
            got->reply.resize(0);
            got->end = reader::End::PortFailed;
            return;
        }
        const auto now = clock.now();
        if (w == Wait::Data) {
            got->lastByte = now;
            if (take(got->incoming.constData(), int(got->incoming.size()), now, got)) return endTaken(expect, got);
        }
        if (now >= deadline) break;
    }
    noteSkipped(got);
    got->incoming.resize(0);
    got->end = reader::End::Timeout;
    if (deframer_.midFrame()) {
        // The part of a frame that never became whole is a stray: bytes came,
        // the line is alive.
        got->addStray(deframer_.frame().constData(), int(deframer_.frame().size()));
        connected();
        link.close();
    }
}

std::unique_ptr<Framing> framingFor(bool modbusTcp)
{
    if (modbusTcp) return std::make_unique<MbapFraming>();
    return std::make_unique<RtuFraming>();
}

}  // namespace framing
