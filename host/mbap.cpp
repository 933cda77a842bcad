/*
 * Converts between Modbus RTU and Modbus TCP frames and cuts a received byte stream into whole TCP
 * frames. request() turns the station and CRC framing into a header, and rtuFrame() goes back with
 * a freshly computed CRC. Deframer keeps a partial frame between feed() calls and, once it is
 * whole, takes no more until takeFrame() or clear().
 */
#include "mbap.h"

#include "wire.h"

#include <algorithm>
#include <cstring>

namespace mbap {

namespace {

// Without the uint8_t casts a byte from 0x80 up could be sign-extended; 01 F4 gives 500.
uint16_t word(const char* p) { return uint16_t(uint8_t(p[0]) << 8 | uint8_t(p[1])); }

void putWord(char* p, uint16_t w)
{
    p[0] = char(w >> 8);
    p[1] = char(w & 0xFF);
}

// Bytes of skipped garbage kept for the trace.
constexpr int kSkippedKept = 256;

}  // namespace

Header headerOf(const char* bytes)
{
    Header h;
    h.transaction = word(bytes);
    h.protocol = word(bytes + 2);
    h.length = word(bytes + 4);
    h.unit = uint8_t(bytes[6]);
    return h;
}

bool frames(const Header& h) { return h.protocol == 0 && h.length >= kMinLength && h.length <= kMaxLength; }

void request(uint16_t transaction, const QByteArray& rtuFrame, QByteArray* out)
{
    // Station and function code, then the CRC: four bytes at least.
    const int pdu = int(rtuFrame.size()) - 3;
    if (pdu < 1) {
        out->resize(0);
        return;
    }
    out->resize(kHeaderLength + pdu);
    char* p = out->data();
    putWord(p, transaction);
    putWord(p + 2, 0);
    // The length counts the unit byte too: an 8-byte RTU frame has a pdu of 5 and gets length 6.
    // The copy starts at the header's last byte, so the station becomes the unit.
    putWord(p + 4, uint16_t(1 + pdu));
    std::memcpy(p + kHeaderLength - 1, rtuFrame.constData(), size_t(pdu) + 1);
}

void rtuFrame(const QByteArray& mbapFrame, QByteArray* out)
{
    const int n = int(mbapFrame.size()) - (kHeaderLength - 1);
    out->resize(n + 2);
    char* p = out->data();
    std::memcpy(p, mbapFrame.constData() + kHeaderLength - 1, size_t(n));
    const uint16_t crc = wire::crc16(reinterpret_cast<const uint8_t*>(p), n);
    p[n] = char(crc & 0xFF);  // low byte first, as on a serial line
    p[n + 1] = char(crc >> 8);
}

Match match(const Header& h, uint16_t transaction, int unit)
{
    // The transaction is compared first, so a reply that differs in both counts as
    // OtherTransaction.
    if (h.transaction != transaction) return Match::OtherTransaction;
    if (h.unit != unit) return Match::OtherUnit;
    return Match::Reply;
}

int Deframer::needed() const
{
    if (frame_.size() < kHeaderLength) return kHeaderLength - int(frame_.size());
    // The unit byte is in both the header and the length, hence the 1 taken off: length 6 makes a
    // frame of 12 bytes.
    return kHeaderLength - 1 + headerOf(frame_.constData()).length - int(frame_.size());
}

void Deframer::skipOne()
{
    if (skipped_.size() < kSkippedKept) skipped_.append(frame_[0]);
    ++skippedCount_;
    frame_.remove(0, 1);
}

int Deframer::feed(const char* bytes, int count)
{
    int taken = 0;
    while (taken < count && !whole_) {
        // Never takes bytes beyond the current frame; the caller feeds the rest again after
        // takeFrame().
        const int n = std::min(needed(), count - taken);
        frame_.append(bytes + taken, n);
        taken += n;
        if (frame_.size() == kHeaderLength) {
            // Garbage: slide by one byte until a header that can start a frame.
            while (frame_.size() == kHeaderLength && !frames(headerOf(frame_.constData()))) skipOne();
            // Sliding left less than a header, so the length cannot be read yet.
            if (frame_.size() < kHeaderLength) continue;
        }
        whole_ = frame_.size() >= kHeaderLength && needed() == 0;
    }
    return taken;
}

void Deframer::takeFrame()
{
    frame_.resize(0);
    whole_ = false;
}

int64_t Deframer::takeSkipped(QByteArray* first, int keep)
{
    *first = skipped_.left(keep);
    const int64_t n = skippedCount_;
    skipped_.resize(0);
    skippedCount_ = 0;
    return n;
}

void Deframer::clear()
{
    takeFrame();
    skipped_.resize(0);
    skippedCount_ = 0;
}

}  // namespace mbap
