// The reference host's Modbus TCP framing: a byte stream of garbage, whole
// frames, frames with a bad protocol id or length, cut anywhere and fed in
// pieces of any size, sometimes cleared. Checks that every frame handed out
// is whole by its length field and within the cap, that every byte fed is
// in a frame, skipped or held, in the order fed, that a byte is skipped only
// where no frame can start and a frame starts only where one can, that the
// held bytes and the skipped bytes kept stay bounded; and the RTU form and
// the reply match of each frame against independent ones.
#include "fuzz_common.h"
#include "mbap.h"

#include <vector>

namespace {

constexpr int kMaxSteps = 64;
constexpr int kKeep = 300;  // skipped bytes asked for: more than the deframer keeps

uint16_t WordAt(const QByteArray& b, int i) { return uint16_t(U8(b, i) << 8 | U8(b, i + 1)); }

bool CanStartFrame(const QByteArray& b, int i)
{
    const int length = WordAt(b, i + 4);
    return WordAt(b, i + 2) == 0 && length >= 2 && length <= 254;
}

// A frame with any fields, mostly valid ones, the length sometimes off.
QByteArray AnyFrame(FuzzedDataProvider& in)
{
    const int pdu = in.ConsumeIntegralInRange(1, 253);
    int length = 1 + pdu;
    const uint16_t protocol = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegral<uint16_t>() : 0;
    if (in.ConsumeIntegralInRange(0, 7) == 0) length = in.ConsumeIntegral<uint16_t>();
    const uint16_t transaction = in.ConsumeIntegral<uint16_t>();
    QByteArray f;
    f.append(char(transaction >> 8)).append(char(transaction & 0xFF));
    f.append(char(protocol >> 8)).append(char(protocol & 0xFF));
    f.append(char(length >> 8)).append(char(length & 0xFF));
    f.append(char(in.ConsumeIntegral<uint8_t>()));
    QByteArray body = AnyBytes(in, size_t(pdu));
    body.resize(pdu);
    return f + body;
}

// The stream fed so far, and how much of it the deframer's outputs and
// held bytes have accounted for.
struct Stream {
    QByteArray bytes;
    int accounted = 0;
};

void CheckSkipped(const Stream& s, int64_t count, const QByteArray& first)
{
    FUZZ_CHECK(count >= 0 && first.size() <= std::min<int64_t>(count, kKeep), "%lld skipped, %d kept",
               static_cast<long long>(count), int(first.size()));
    FUZZ_CHECK(s.bytes.mid(s.accounted, first.size()) == first, "skipped bytes are not the stream's");
    for (int64_t i = 0; i < count; ++i) {
        const int at = s.accounted + int(i);
        // A byte is skipped when the 7 bytes from it cannot start a frame.
        FUZZ_CHECK(at + mbap::kHeaderLength <= s.bytes.size() && !CanStartFrame(s.bytes, at),
                   "byte %d skipped where a frame can start", at);
    }
}

void CheckFrame(const Stream& s, const QByteArray& frame, uint16_t transaction, int unit)
{
    FUZZ_CHECK(frame.size() >= mbap::kHeaderLength && frame.size() <= mbap::kMaxFrame, "frame of %d bytes",
               int(frame.size()));
    FUZZ_CHECK(CanStartFrame(frame, 0), "frame with a header that cannot start one");
    FUZZ_CHECK(frame.size() == 6 + WordAt(frame, 4), "frame of %d bytes, length field %d", int(frame.size()),
               WordAt(frame, 4));
    FUZZ_CHECK(s.bytes.mid(s.accounted, frame.size()) == frame, "frame bytes are not the stream's");

    const mbap::Header h = mbap::headerOf(frame.constData());
    FUZZ_CHECK(h.transaction == WordAt(frame, 0) && h.protocol == 0 && h.length == WordAt(frame, 4) &&
                   h.unit == U8(frame, 6),
               "header fields");
    const mbap::Match expected = h.transaction != transaction ? mbap::Match::OtherTransaction
                                 : h.unit != unit             ? mbap::Match::OtherUnit
                                                              : mbap::Match::Reply;
    FUZZ_CHECK(mbap::match(h, transaction, unit) == expected, "match");

    QByteArray rtu("stale bytes");
    mbap::rtuFrame(frame, &rtu);
    const QByteArray body = frame.mid(mbap::kHeaderLength - 1);
    FUZZ_CHECK(rtu.size() == body.size() + 2 && rtu.left(body.size()) == body, "RTU form of %d bytes", int(rtu.size()));
    const uint16_t crc = ReferenceCrc(body.constData(), body.size());
    FUZZ_CHECK(U8(rtu, body.size()) == (crc & 0xFF) && U8(rtu, body.size() + 1) == crc >> 8, "RTU CRC");
}

void CheckHeld(const Stream& s, const mbap::Deframer& d)
{
    const QByteArray& held = d.frame();
    FUZZ_CHECK(held.size() <= mbap::kMaxFrame, "%d bytes held", int(held.size()));
    FUZZ_CHECK(d.midFrame() == !held.isEmpty(), "midFrame with %d bytes held", int(held.size()));
    FUZZ_CHECK(s.bytes.size() - s.accounted == held.size(), "%d bytes fed, %d accounted, %d held", int(s.bytes.size()),
               s.accounted, int(held.size()));
    FUZZ_CHECK(s.bytes.mid(s.accounted) == held, "held bytes are not the stream's");
    if (held.size() >= mbap::kHeaderLength) {
        FUZZ_CHECK(CanStartFrame(held, 0), "held bytes with a header that cannot start a frame");
        FUZZ_CHECK(held.size() < 6 + WordAt(held, 4), "a whole frame held back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    mbap::Deframer d;
    Stream s;
    const uint16_t transaction = in.ConsumeIntegral<uint16_t>();
    const int unit = in.ConsumeIntegral<uint8_t>();
    for (int step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
        const int kind = in.ConsumeIntegralInRange(0, 15);
        if (kind == 0) {
            d.clear();
            QByteArray first;
            FUZZ_CHECK(d.takeSkipped(&first, kKeep) == 0 && first.isEmpty(), "skipped bytes after clear");
            s.accounted = s.bytes.size();
            CheckHeld(s, d);
            continue;
        }
        QByteArray piece = kind <= 5 ? AnyBytes(in, 64) : AnyFrame(in);
        if (kind >= 13) piece = piece.left(in.ConsumeIntegralInRange<int>(0, piece.size()));
        s.bytes.append(piece);
        int at = 0;
        while (at < piece.size()) {
            const int n = in.ConsumeIntegralInRange<int>(1, int(piece.size()) - at);
            int taken = 0;
            while (taken < n) {
                const int t = d.feed(piece.constData() + at + taken, n - taken);
                FUZZ_TRACE("feed %d: took %d, frame %d, held %d\n", n - taken, t, d.hasFrame(), int(d.frame().size()));
                FUZZ_CHECK(t >= 0 && t <= n - taken, "took %d of %d", t, n - taken);
                FUZZ_CHECK(t == n - taken || d.hasFrame(), "took %d of %d without a frame", t, n - taken);
                QByteArray first;
                const int64_t skipped = d.takeSkipped(&first, kKeep);
                CheckSkipped(s, skipped, first);
                s.accounted += int(skipped);
                if (d.hasFrame()) {
                    FUZZ_CHECK(d.feed(piece.constData(), 1) == 0, "fed while a frame is whole");
                    CheckFrame(s, d.frame(), transaction, unit);
                    s.accounted += int(d.frame().size());
                    d.takeFrame();
                }
                taken += t;
                // The stream beyond the fed part is not known yet: hold the
                // check of what is held until the piece is fed this far.
                const QByteArray all = s.bytes;
                s.bytes = all.left(all.size() - piece.size() + at + taken);
                CheckHeld(s, d);
                s.bytes = all;
            }
            at += n;
        }
    }
    return 0;
}
