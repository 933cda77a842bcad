// Modbus TCP frames and their collection: the header, the RTU frame the
// driver is handed, cutting a stream into frames, and matching a reply to
// its request over a scripted connection on a fake clock.
#include "framing.h"
#include "mbap.h"
#include "scripted_line.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

using namespace std::chrono;

namespace {

// An MBAP frame: header (length from the PDU) and PDU.
QByteArray adu(int transaction, int unit, const QByteArray& pdu, int protocol = 0, int length = -1)
{
    // The length field counts the unit byte and the PDU, so kReadPdu with its 6 bytes gives 7. An
    // explicit length, 0 included, is written as it stands and can contradict the PDU.
    const int n = length < 0 ? int(pdu.size()) + 1 : length;
    return bytes({transaction >> 8, transaction & 0xFF, protocol >> 8, protocol & 0xFF, n >> 8, n & 0xFF, unit}) + pdu;
}

QByteArray requestOf(int transaction, const QByteArray& rtu)
{
    // The old content shows that request replaces what out holds, also when it refuses the frame
    // and leaves it empty.
    QByteArray out("left over");
    mbap::request(uint16_t(transaction), rtu, &out);
    return out;
}

QByteArray rtuOf(const QByteArray& adu)
{
    QByteArray out("left over");
    mbap::rtuFrame(adu, &out);
    return out;
}

const QByteArray kReadRequest = withCrc(bytes({1, 3, 0, 0, 0, 2}));
// Function 3, a byte count of 4 and two registers. kOtherPdu has the same shape with other data,
// so a reply taken from the wrong frame shows in the comparison.
const QByteArray kReadPdu = bytes({3, 4, 0x12, 0x34, 0x56, 0x78});
const QByteArray kOtherPdu = bytes({3, 4, 0xDE, 0xAD, 0xBE, 0xEF});

TEST(MbapFrames, RequestCarriesTransactionProtocolLengthAndUnit)
{
    // The CRC is dropped and the rest is carried over: the first request is 8 bytes with its CRC,
    // 6 without, and 6 is the length sent. The 3-byte frame yields nothing.
    struct Case {
        int transaction;
        QByteArray rtu;
        QByteArray expected;
    } cases[] = {
        {1, kReadRequest, bytes({0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2})},
        {0xABCD, withCrc(bytes({17, 6, 0, 5, 0x12, 0x34})), bytes({0xAB, 0xCD, 0, 0, 0, 6, 17, 6, 0, 5, 0x12, 0x34})},
        {0, withCrc(bytes({247, 0x10, 0, 1, 0, 1, 2, 0, 9})),
         bytes({0, 0, 0, 0, 0, 9, 247, 0x10, 0, 1, 0, 1, 2, 0, 9})},
        {7, bytes({1, 3, 0}), QByteArray()},  // no room for a function code and a CRC
    };
    for (const Case& c : cases) EXPECT_EQ(requestOf(c.transaction, c.rtu).toHex(), c.expected.toHex()) << c.transaction;
}

TEST(MbapFrames, ReplyBecomesTheRtuFrameWithItsCrc)
{
    EXPECT_EQ(rtuOf(adu(5, 1, kReadPdu)).toHex(), withCrc(bytes({1}) + kReadPdu).toHex());
    EXPECT_EQ(rtuOf(adu(5, 9, bytes({0x83, 2}))).toHex(), withCrc(bytes({9, 0x83, 2})).toHex());
}

// The limits are 2, a unit and a function code, and 254, a unit and the 253 bytes a Modbus PDU may
// have. Protocols 1 and 0x8000 set a bit in the low and in the high byte, so both bytes have to be
// looked at.
TEST(MbapFrames, HeaderFramesOnlyWithProtocolZeroAndALengthThatFitsAPdu)
{
    struct Case {
        int protocol;
        int length;
        bool frames;
    } cases[] = {{0, 2, true},    {0, 254, true}, {0, 1, false},     {0, 0, false},
                 {0, 255, false}, {1, 6, false},  {0x8000, 6, false}};
    for (const Case& c : cases) {
        const QByteArray h = adu(0x1234, 3, QByteArray(), c.protocol, c.length);
        const mbap::Header header = mbap::headerOf(h.constData());
        EXPECT_EQ(header.transaction, 0x1234);
        EXPECT_EQ(header.unit, 3);
        EXPECT_EQ(mbap::frames(header), c.frames) << c.protocol << " " << c.length;
    }
}

TEST(MbapFrames, MatchTellsTheTransactionFromTheUnit)
{
    const mbap::Header h = mbap::headerOf(adu(9, 2, kReadPdu).constData());
    EXPECT_EQ(mbap::match(h, 9, 2), mbap::Match::Reply);
    EXPECT_EQ(mbap::match(h, 10, 2), mbap::Match::OtherTransaction);
    EXPECT_EQ(mbap::match(h, 9, 3), mbap::Match::OtherUnit);
}

// The stream fed in pieces of `piece` bytes: the frames that come out, and
// the garbage skipped.
struct Cut {
    QList<QByteArray> frames;
    int64_t skipped = 0;
    bool midFrame = false;
};

Cut cut(const QByteArray& stream, int piece)
{
    mbap::Deframer d;
    Cut out;
    for (int at = 0; at < stream.size();) {
        const int n = std::min<int>(piece, int(stream.size()) - at);
        int used = 0;
        // feed may take less than it is offered and returns how much it took, so the rest is
        // offered again. A finished frame is taken out before the next feed.
        while (used < n) {
            used += d.feed(stream.constData() + at + used, n - used);
            if (d.hasFrame()) {
                out.frames << d.frame();
                d.takeFrame();
            }
        }
        at += n;
    }
    QByteArray first;
    out.skipped = d.takeSkipped(&first, 16);
    out.midFrame = d.midFrame();
    return out;
}

TEST(MbapDeframer, CutsAStreamByItsLengthFieldsWhateverThePieces)
{
    const QByteArray a = adu(1, 1, kReadPdu);
    const QByteArray b = adu(2, 1, bytes({0x83, 2}));
    // Nine bytes is no multiple of the 7-byte header, so the exact count requires looking for a
    // frame start at each byte offset.
    const QByteArray garbage = bytes({0xFF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});
    const QByteArray badProtocol = adu(3, 1, kReadPdu, 1);
    // With 300 in the length field, waiting for that many bytes would swallow the good frame that
    // follows; instead the 7 header bytes are skipped.
    const QByteArray tooLong = adu(4, 1, QByteArray(), 0, 300);
    struct Case {
        const char* what;
        QByteArray stream;
        int frames;
        int64_t skipped;
        bool midFrame;
    } cases[] = {
        {"two frames back to back", a + b, 2, 0, false},
        {"garbage, then a frame", garbage + a, 1, garbage.size(), false},
        {"a protocol id other than 0 is no frame start", badProtocol + a, 1, badProtocol.size(), false},
        {"a length above 254 is no frame start", tooLong + a, 1, tooLong.size(), false},
        {"half a frame stays held", a + b.left(8), 1, 0, true},
        {"a header alone stays held", a.left(7), 0, 0, true},
    };
    // Pieces of 1 split the header fields, 7 is just a header, and 1000 exceeds the streams, which
    // then arrive at once. The result must not depend on it.
    for (const Case& c : cases)
        for (int piece : {1, 3, 7, 1000}) {
            const Cut got = cut(c.stream, piece);
            EXPECT_EQ(got.frames.size(), c.frames) << c.what << ", pieces of " << piece;
            EXPECT_EQ(got.skipped, c.skipped) << c.what << ", pieces of " << piece;
            EXPECT_EQ(got.midFrame, c.midFrame) << c.what << ", pieces of " << piece;
            if (c.frames > 0 && !c.midFrame) {
                EXPECT_EQ(got.frames.last().toHex(), c.stream.right(got.frames.last().size()).toHex()) << c.what;
            }
        }
}

TEST(MbapDeframer, HoldsNoMoreThanOneFrameUnderAFlood)
{
    mbap::Deframer d;
    QByteArray flood(1 << 20, char(0xA5));
    int used = 0;
    while (used < flood.size()) {
        used += d.feed(flood.constData() + used, int(flood.size()) - used);
        ASSERT_FALSE(d.hasFrame());
    }
    QByteArray first;
    // 0xA5A5 as protocol id starts no frame, so bytes are dropped as they come. The last 6 stay,
    // one short of a header that could be judged: 1048576 - 6 = 1048570.
    EXPECT_EQ(d.takeSkipped(&first, 256), flood.size() - (mbap::kHeaderLength - 1));
    EXPECT_EQ(first.size(), 256);
}

// A Modbus TCP connection over a scripted line: what the host sends is kept,
// what comes is the script's.
class ScriptedLink : public Link, public LineClock {
public:
    // Link and clock are one object, so the time a receive waits and the time the framing reads
    // are the same fake time, and elapsed times can be compared exactly.
    explicit ScriptedLink(std::vector<scripted::Arrival> script) : line(std::move(script)) {}
    bool open(QString*, bool*) override { return open_ = true; }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    void flushInput() override {}
    bool send(const QByteArray& b, QString*) override
    {
        sent << b;
        return true;
    }
    bool sendReturnsAtOnce() const override { return false; }
    Wait receive(QByteArray* into, Link::Clock::time_point deadline, QString* error) override
    {
        return line.receive(into, deadline, error);
    }
    LineClock::Clock::time_point now() override { return line.now(); }
    void sleepUntil(LineClock::Clock::time_point t) override { line.sleepUntil(t); }
    void waitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, LineClock::Clock::time_point until,
                   const std::function<bool()>&) override
    {
        // Nothing else runs that could notify, so the lock, the condition variable and the
        // predicate are left unused and the fake clock goes to the end of the wait.
        line.sleepUntil(until);
    }

    scripted::ScriptedLine line;
    QList<QByteArray> sent;
    bool open_ = true;
};

struct Exchanged {
    reader::Collected got;
    long elapsedUs = 0;
    bool linkOpen = true;
};

// Sends `requests` read requests in turn over one connection, each answered
// by the script; what each collected.
std::vector<Exchanged> exchangeOver(const std::vector<scripted::Arrival>& script, int requests, int timeoutMs = 100)
{
    // Link and framing live through all the requests, so transaction ids go on from 1 to 2 and
    // bytes left by one exchange are met by the next.
    ScriptedLink link(script);
    framing::MbapFraming mbapFraming;
    wire::Expectation expect;
    // The length is that of the RTU reply, not of the TCP frame: unit, function, byte count, 4
    // data bytes and 2 of CRC make 9.
    expect.length = 9;
    expect.station = 1;
    std::vector<Exchanged> out;
    for (int i = 0; i < requests; ++i) {
        QString error;
        EXPECT_TRUE(mbapFraming.send(link, kReadRequest, &error));
        Exchanged e;
        const auto start = link.now();
        mbapFraming.collect(expect, milliseconds(timeoutMs), wire::LineSettings(), start, link, link, &e.got);
        e.elapsedUs = long(duration_cast<microseconds>(link.now() - start).count());
        e.linkOpen = link.isOpen();
        out.push_back(e);
    }
    return out;
}

const QByteArray kReply = withCrc(bytes({1}) + kReadPdu);

TEST(MbapCollect, TakesOnlyTheReplyWithTheRequestsTransactionAndUnit)
{
    // Transaction 1 is the first request's; the strays come first, 1 ms apart.
    struct Case {
        const char* what;
        QByteArray before;  // what comes before the reply
        int strays;
    } cases[] = {
        {"a clean reply", QByteArray(), 0},
        {"a stale transaction id first", adu(0, 1, kOtherPdu), 1},
        {"a reply for another unit first", adu(1, 2, kOtherPdu), 1},
        {"a protocol id other than 0 first", adu(1, 1, kOtherPdu, 5), 1},
        {"a length below 2 first", adu(1, 1, QByteArray(), 0, 1), 1},
        {"three strays first", adu(0, 1, kOtherPdu) + adu(1, 7, kOtherPdu) + adu(0xFFFF, 1, kOtherPdu), 3},
    };
    for (const Case& c : cases) {
        std::vector<scripted::Arrival> script;
        if (!c.before.isEmpty()) script.push_back({1000, c.before});
        script.push_back({2000, adu(1, 1, kReadPdu)});
        const Exchanged e = exchangeOver(script, 1).front();
        EXPECT_EQ(e.got.end, reader::End::Complete) << c.what;
        EXPECT_EQ(e.got.reply.toHex(), kReply.toHex()) << c.what;
        // A run of bytes skipped for a bad header counts as one stray, while three whole frames in
        // one arrival count as three.
        EXPECT_EQ(e.got.strayCount, c.strays) << c.what;
        EXPECT_EQ(e.elapsedUs, 2000) << c.what << ": the reply ends the wait";
    }
}

TEST(MbapCollect, AReplyInOneBytePiecesIsOneReply)
{
    std::vector<scripted::Arrival> script;
    const QByteArray whole = adu(1, 1, kReadPdu);
    // The 13 bytes come 1 ms apart, the last at 13 ms, well within the 100 ms timeout. Silence
    // between bytes does not end a frame.
    for (int i = 0; i < whole.size(); ++i) script.push_back({1000L * (i + 1), whole.mid(i, 1)});
    const Exchanged e = exchangeOver(script, 1).front();
    EXPECT_EQ(e.got.end, reader::End::Complete);
    EXPECT_EQ(e.got.reply.toHex(), kReply.toHex());
    EXPECT_EQ(e.got.strayCount, 0);
}

TEST(MbapCollect, ADuplicateIsAStrayForTheNextRequest)
{
    // Each reply comes twice in one piece; the second request's real reply follows.
    const std::vector<scripted::Arrival> script = {
        {1000, adu(1, 1, kReadPdu) + adu(1, 1, kReadPdu)},
        {2000, adu(2, 1, kOtherPdu)},
    };
    const std::vector<Exchanged> got = exchangeOver(script, 2);
    // The first exchange ends at its reply and does not count the copy behind it. Request 2 meets
    // that copy with transaction 1, a stray, before its own reply.
    EXPECT_EQ(got[0].got.strayCount, 0);
    ASSERT_EQ(got[1].got.strayCount, 1);
    EXPECT_EQ(got[1].got.strays[0].bytes.toHex(), kReply.toHex()) << "kept as the RTU frame it stands for";
    EXPECT_EQ(got[1].got.reply.toHex(), withCrc(bytes({1}) + kOtherPdu).toHex());
}

TEST(MbapCollect, AnExceptionReplyEndsAsOne)
{
    // The function code 3 comes back with its top bit set, 0x83. The 5 bytes of the RTU form end
    // the wait although 9 were expected.
    const Exchanged e = exchangeOver({{1000, adu(1, 1, bytes({0x83, 2}))}}, 1).front();
    EXPECT_EQ(e.got.end, reader::End::Exception);
    EXPECT_EQ(e.got.reply.toHex(), withCrc(bytes({1, 0x83, 2})).toHex());
}

TEST(MbapCollect, AStreamLeftInAFrameAtTheTimeoutClosesTheConnection)
{
    // A length of 40 promises 46 bytes and 13 come, so a later reply would be taken for the
    // missing rest; the connection is closed. A whole stray leaves the stream at a frame boundary,
    // and the link stays open.
    struct Case {
        const char* what;
        std::vector<scripted::Arrival> script;
        bool open;
    } cases[] = {
        {"nothing", {}, true},
        {"a lying length field", {{1000, adu(1, 1, kReadPdu, 0, 40)}}, false},
        {"half a reply", {{1000, adu(1, 1, kReadPdu).left(9)}}, false},
        {"a stray alone", {{1000, adu(0, 1, kReadPdu)}}, true},
    };
    for (const Case& c : cases) {
        const Exchanged e = exchangeOver(c.script, 1).front();
        EXPECT_EQ(e.got.end, reader::End::Timeout) << c.what;
        EXPECT_TRUE(e.got.reply.isEmpty()) << c.what;
        EXPECT_EQ(e.elapsedUs, 100000) << c.what << ": the wait ends at the timeout";
        EXPECT_EQ(e.linkOpen, c.open) << c.what;
    }
}

TEST(MbapCollect, AFloodEndsTheWaitByItsDeadlineWithFewStraysKept)
{
    std::vector<scripted::Arrival> script;
    // Arrivals every 0.1 ms go on to nearly 200 ms, past the 100 ms timeout. About 1000 come
    // before it, each with a stale frame and 50 bytes of garbage, which gives more than 1000
    // strays.
    for (long t = 100; t < 200000; t += 100) script.push_back({t, adu(0, 1, kOtherPdu) + QByteArray(50, char(0xFF))});
    const Exchanged e = exchangeOver(script, 1).front();
    EXPECT_EQ(e.got.end, reader::End::Timeout);
    EXPECT_LE(e.elapsedUs, 100100);
    EXPECT_GT(e.got.strayCount, 1000);
    EXPECT_LE(e.got.strays.size(), reader::kStraysKept);
}

}  // namespace
