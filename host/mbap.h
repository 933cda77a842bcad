// Modbus TCP framing: the MBAP header (transaction id, protocol id 0, the
// length of what follows, the unit id) in front of the PDU. Pure functions
// over bytes; the stream is cut into frames by the length field alone, since
// TCP keeps no gaps between frames.
#ifndef MORVATIC_HOST_MBAP_H
#define MORVATIC_HOST_MBAP_H

#include <QByteArray>

#include <cstdint>

namespace mbap {

// Transaction id, protocol id, length (2 bytes each) and the unit id.
constexpr int kHeaderLength = 7;
// The length field counts the unit id and the PDU: a function code at least,
// and at most the 253 bytes of the longest PDU.
constexpr int kMinLength = 2;
constexpr int kMaxLength = 254;
constexpr int kMaxFrame = kHeaderLength - 1 + kMaxLength;

struct Header {
    uint16_t transaction = 0;
    uint16_t protocol = 0;
    uint16_t length = 0;  // bytes after the length field: the unit id and the PDU
    uint8_t unit = 0;
};

// The header at `bytes` (kHeaderLength of them), big-endian as sent.
Header headerOf(const char* bytes);
// True when the header can start a frame: protocol id 0 and a length that
// fits a PDU. Anything else means the stream is not at a frame's start.
bool frames(const Header& h);

// The Modbus TCP request for an RTU request frame (station, PDU, CRC): the
// header with this transaction id, the station as the unit id, the PDU; the
// CRC stays behind. Empty for a frame too short to hold a function code.
// Written into *out, whose buffer is kept.
void request(uint16_t transaction, const QByteArray& rtuFrame, QByteArray* out);

// The RTU frame that the driver's reply check expects for a Modbus TCP frame
// (header and PDU): the unit id, the PDU and the CRC over both.
void rtuFrame(const QByteArray& mbapFrame, QByteArray* out);

// Why a framed reply is not the one awaited, or Reply when it is.
enum class Match { Reply, OtherTransaction, OtherUnit };
Match match(const Header& h, uint16_t transaction, int unit);

// Cuts a byte stream into frames. Bytes that cannot start a frame (a header
// with a protocol id other than 0 or a length out of range) are skipped one
// at a time until a header that can, so that the stream finds its frames
// again after garbage. Holds at most one frame.
class Deframer {
public:
    Deframer() { frame_.reserve(kMaxFrame); }
    // Takes bytes from `bytes` until a frame is whole or all are taken;
    // returns how many it took.
    int feed(const char* bytes, int count);
    // The frame made whole by the last feed, header included; empty when none.
    bool hasFrame() const { return whole_; }
    const QByteArray& frame() const { return frame_; }
    // Forgets the whole frame, so that the next feed starts another.
    void takeFrame();
    // Bytes skipped since the last call, as garbage: their count, and the
    // first of them (up to `keep`).
    int64_t takeSkipped(QByteArray* first, int keep);
    // Part of a frame, or bytes not yet judged, are held.
    bool midFrame() const { return !whole_ && !frame_.isEmpty(); }
    void clear();

private:
    int needed() const;
    void skipOne();

    QByteArray frame_;
    bool whole_ = false;
    QByteArray skipped_;
    int64_t skippedCount_ = 0;
};

}  // namespace mbap

#endif
