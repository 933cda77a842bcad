// Wire timing, reply framing and result codes of the host.
#include "results.h"
#include "wire.h"

#include "test_bytes.h"

#include <gtest/gtest.h>

namespace {

// Checks the host's wire helpers and result codes against fixed tables: character and gap times,
// the CRC, how a growing reply buffer is judged against the request it should answer, the text of
// trace lines, and the words for result codes. The tests are independent of each other and mostly
// share one shape, a local table of cases and a loop that names the failing row. Frames are built
// from literal bytes, with withCrc() adding the checksum where it is not written out.
struct TimingCase {
    int baud, dataBits;
    char parity;
    int stopBits;
    int bits;
    long charUs, gapUs;
};

// A character is one start bit, the data bits, a parity bit unless parity is 'N', and the stop
// bits; times round up to whole microseconds. For 9600 8N1 that is 10 bits, 1041.7 us, so 1042.
// The gap comes from the exact bit time, not the rounded character: 35 bits take 3645.8 us, so
// 3646, where 3.5 times 1042 would give 3647.
TEST(WireTiming, CharacterAndGapFollowTheLineSettings)
{
    // Gaps are 3.5 characters rounded up; above 19200 baud a fixed 1750 us.
    const TimingCase cases[] = {
        {9600, 8, 'E', 1, 11, 1146, 4011}, {9600, 8, 'N', 1, 10, 1042, 3646}, {9600, 8, 'N', 2, 11, 1146, 4011},
        {9600, 8, 'O', 1, 11, 1146, 4011}, {19200, 8, 'E', 1, 11, 573, 2006}, {19200, 8, 'N', 1, 10, 521, 1823},
        {38400, 8, 'E', 1, 11, 287, 1750}, {115200, 8, 'N', 1, 10, 87, 1750}, {1200, 7, 'E', 1, 10, 8334, 29167},
        {9600, 8, 'E', 2, 12, 1250, 4375},
    };
    for (const TimingCase& c : cases) {
        const wire::LineSettings line{c.baud, c.dataBits, c.parity, c.stopBits};
        SCOPED_TRACE(testing::Message() << c.baud << " " << c.dataBits << c.parity << c.stopBits);
        EXPECT_EQ(wire::bitsPerCharacter(line), c.bits);
        EXPECT_EQ(wire::characterTime(line).count(), c.charUs);
        EXPECT_EQ(wire::frameGap(line).count(), c.gapUs);
    }
}

// A setting of -1 leaves the choice to the line: the frame gap on a real port, none on a
// pseudo-terminal. A setting of 0 or more is taken as it is, on either kind, so 0 turns the gap
// off on a real port and 300 brings one back on a pseudo-terminal.
TEST(WireTiming, RequestGapKeepsTheLinesSilenceExceptOnAPseudoTerminal)
{
    const wire::LineSettings slow{9600, 8, 'E', 1};
    const wire::LineSettings fast{115200, 8, 'E', 1};
    struct {
        const wire::LineSettings& line;
        bool pty;
        int setting;
        long gapUs;
    } const cases[] = {
        {slow, false, -1, 4011}, {fast, false, -1, 1750}, {slow, true, -1, 0},
        {fast, true, 300, 300},  {slow, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.line.baud << " pty " << c.pty << " setting " << c.setting);
        EXPECT_EQ(wire::requestGap(c.line, c.pty, c.setting).count(), c.gapUs);
    }
}

TEST(WireTiming, TransmitTimeCountsWholeCharacters)
{
    const wire::LineSettings line{9600, 8, 'E', 1};
    EXPECT_EQ(wire::transmitTime(line, 0).count(), 0);
    // A negative count is treated as nothing to send rather than giving a negative time.
    EXPECT_EQ(wire::transmitTime(line, -1).count(), 0);
    // 25 bytes of 11 bits at 9600 baud: 28.65 ms.
    EXPECT_EQ(wire::transmitTime(line, 25).count(), 28646);
}

TEST(WireCrc, MatchesPublishedVectors)
{
    const QByteArray digits("123456789");
    EXPECT_EQ(wire::crc16(reinterpret_cast<const uint8_t*>(digits.constData()), digits.size()), 0x4B37);
    // The CRC value 0x4FBA travels as BA 4F, low byte first; the same two bytes swapped must not
    // match.
    const QByteArray read = bytes({0x01, 0x03, 0x9C, 0x41, 0x00, 0x02});
    EXPECT_EQ(wire::crc16(reinterpret_cast<const uint8_t*>(read.constData()), read.size()), 0x4FBA);
    EXPECT_TRUE(wire::crcMatches(bytes({0x01, 0x03, 0x9C, 0x41, 0x00, 0x02, 0xBA, 0x4F})));
    EXPECT_FALSE(wire::crcMatches(bytes({0x01, 0x03, 0x9C, 0x41, 0x00, 0x02, 0x4F, 0xBA})));
    EXPECT_TRUE(wire::crcMatches(bytes({0x01, 0x83, 0x02, 0xC0, 0xF1})));
    EXPECT_FALSE(wire::crcMatches(bytes({0x01, 0x02})));
}

// Four bytes a step and the rest one at a time: every length and offset
// against the bit loop.
TEST(WireCrc, MatchesTheBitLoopAtEveryLength)
{
    // The plain form of the Modbus CRC, kept as the reference: it starts at 0xFFFF, shifts right
    // one bit at a time and applies 0xA001 when a 1 falls out. At length 0 both sides must return
    // the starting value.
    auto bitLoop = [](const uint8_t* p, int n) {
        uint16_t crc = 0xFFFF;
        for (int i = 0; i < n; ++i) {
            crc ^= p[i];
            for (int k = 0; k < 8; ++k) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
        return crc;
    };
    uint8_t data[300];
    // The second term keeps the data from repeating after 256 bytes: i * 7 alone is 0 again at i =
    // 256, while here byte 0 is 0 and byte 256 is 160.
    for (int i = 0; i < 300; ++i) data[i] = uint8_t(i * 7 + (i >> 3) * 13);
    // Four offsets start the four-byte steps at each position within a word, and the bound on n +
    // offset keeps the reads inside the array.
    for (int offset = 0; offset < 4; ++offset)
        for (int n = 0; n + offset <= 300; ++n)
            ASSERT_EQ(wire::crc16(data + offset, n), bitLoop(data + offset, n))
                << "offset " << offset << " length " << n;
}

// A read reply is station, function, byte count, the data and two CRC bytes, so a count of 4 makes
// 3 + 4 + 2 = 9. Write replies have a fixed 8 bytes and exceptions 5. A result of 0 means the
// length cannot be told, either because the header is still short or because the function is
// unknown; callers must not take it as an empty frame.
TEST(WireFraming, ReplyLengthFromTheHeader)
{
    struct Case {
        QByteArray head;
        int length;
    };
    const Case cases[] = {
        {bytes({0x01}), 0},        // function not yet there
        {bytes({0x01, 0x03}), 0},  // byte count not yet there
        {bytes({0x01, 0x03, 0x04}), 9},
        {bytes({0x01, 0x01, 0x02}), 7},
        {bytes({0x01, 0x04, 0x00}), 5},
        {bytes({0x01, 0x05}), 8},
        {bytes({0x01, 0x06}), 8},
        {bytes({0x01, 0x10}), 8},
        {bytes({0x01, 0x83}), 5},
        {bytes({0x01, 0x2B, 0x0E}), 0},  // unknown function
    };
    for (const Case& c : cases)
        EXPECT_EQ(wire::modbusReplyLength(c.head), c.length) << wire::hexBytes(c.head).toStdString();
}

// An Expectation holds the reply's length, its station, its function and, for writes, the start
// the reply must repeat. A stray is a frame that answers some other request. Its length lets the
// caller cut it off and assess what follows, as in the rows where the awaited reply comes right
// behind it.
TEST(WireFraming, AssessReplyTakesOnlyTheReplyToTheRequest)
{
    const QByteArray good = withCrc(bytes({0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x14}));
    const QByteArray exception = bytes({0x01, 0x83, 0x02, 0xC0, 0xF1});
    const QByteArray otherStation = withCrc(bytes({0x02, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x14}));
    const QByteArray otherFunction = withCrc(bytes({0x01, 0x04, 0x04, 0x00, 0x0B, 0x00, 0x15}));
    const QByteArray otherBlock = withCrc(bytes({0x01, 0x03, 0x02, 0x00, 0x0A}));
    // 9 bytes in all, the same as the read expects. Its first five bytes are no valid exception
    // frame, so it counts as a complete reply and is left to the driver.
    const QByteArray paddedException = withCrc(bytes({0x01, 0x83, 0x02, 0xEE, 0xEE, 0xEE, 0xEE}));
    const wire::Expectation read{9, 1, 3, {}};
    // A function of -1 accepts any function from the right station, so only the station can make a
    // remote reply stray.
    const wire::Expectation remote{9, 1, -1, {}};
    // With -1 as the length, a whole good frame still stays Incomplete: the byte count alone never
    // ends this reply.
    const wire::Expectation anyLength{-1, 1, 3, {}};
    // The expected length equals that of an exception frame, so this checks that an exception is
    // recognised before the length is taken as a complete reply.
    const wire::Expectation countZero{5, 1, 3, {}};
    const QByteArray writeRequest = withCrc(bytes({0x01, 0x06, 0x9C, 0x53, 0x11, 0x11}));
    const QByteArray otherValue = withCrc(bytes({0x01, 0x06, 0x9C, 0x53, 0x22, 0x22}));
    const QByteArray otherAddress = withCrc(bytes({0x01, 0x06, 0x9C, 0x54, 0x11, 0x11}));
    // A refusal padded to the length of an echo, CRC over all 8 bytes.
    const QByteArray paddedRefusal = bytes({0x01, 0x86, 0x04, 0x00, 0x00, 0x00, 0x89, 0x24});
    // Makes sure the literal's CRC is right, so that the Stray result further down comes from the
    // frame's content and not from a broken checksum.
    ASSERT_TRUE(wire::crcMatches(paddedRefusal));
    const wire::Expectation write{8, 1, 6, wire::writeEcho(writeRequest)};

    using S = wire::ReplyState;
    // For a Stray, a strayLength of 0 means that its end is not known, as with an unknown
    // function; StrayIncomplete also carries 0, because the rest of the frame is still to come.
    struct Case {
        const char* what;
        QByteArray buffer;
        wire::Expectation expect;
        S state;
        int strayLength;
    };
    const Case cases[] = {
        {"empty", QByteArray(), read, S::Incomplete, 0},
        {"partial", good.left(4), read, S::Incomplete, 0},
        {"complete", good, read, S::Complete, 0},
        {"complete with trailing noise", good + bytes({0x00}), read, S::Complete, 0},
        {"any length never completes by count", good, anyLength, S::Incomplete, 0},
        // Replies to other requests.
        {"other station, whole frame there", otherStation + good.left(2), read, S::Stray, 9},
        {"other station, its length still to come", otherStation.left(2), read, S::StrayIncomplete, 0},
        {"other station, station byte only", otherStation.left(1), read, S::StrayIncomplete, 0},
        {"other station, unknown function", bytes({0x07, 0x2B, 0x00}), read, S::Stray, 0},
        {"other function, right length, good CRC", otherFunction, read, S::Stray, 9},
        {"late reply of another function, then the reply", otherFunction + good, read, S::Stray, 9},
        {"late reply of another function, not all there", otherFunction.left(5), read, S::StrayIncomplete, 0},
        {"unknown function", bytes({0x01, 0x2B, 0x0E, 0x01}), read, S::Stray, 0},
        {"read reply of another length", otherBlock + good, read, S::Stray, 7},
        // Exceptions.
        {"exception of the request's function", exception, read, S::Exception, 0},
        {"exception, more bytes behind it", exception + bytes({0xEE, 0xEE}), read, S::Exception, 0},
        {"exception where 5 bytes are expected", exception, countZero, S::Exception, 0},
        {"exception of another function", withCrc(bytes({0x01, 0x84, 0x02})), read, S::Stray, 5},
        {"exception of another station", withCrc(bytes({0x02, 0x83, 0x02})), read, S::Stray, 5},
        {"exception with a bad CRC: an ordinary reply", bytes({0x01, 0x83, 0x02, 0xC0, 0xF2}), read, S::Incomplete, 0},
        {"exception padded to the expected length: the driver's to reject", paddedException, read, S::Complete, 0},
        // Writes.
        {"write echo", writeRequest, write, S::Complete, 0},
        {"write echo with a bad CRC: the driver judges it", writeRequest.left(6) + bytes({0, 0}), write, S::Complete,
         0},
        {"echo of another value", otherValue + writeRequest.left(3), write, S::Stray, 8},
        {"echo of another address", otherAddress, write, S::Stray, 8},
        {"echo of another write, not all there", otherValue.left(6), write, S::StrayIncomplete, 0},
        {"read reply where a write echo is due", good, write, S::Stray, 9},
        {"exception to the write", withCrc(bytes({0x01, 0x86, 0x04})), write, S::Exception, 0},
        {"refusal padded to 8 bytes", paddedRefusal, write, S::Stray, 0},
        // Remote frames: the function of the reply is not known.
        {"remote: reply from the station", good, remote, S::Complete, 0},
        {"remote: reply of another function", otherFunction, remote, S::Complete, 0},
        {"remote: reply from another station", otherStation, remote, S::Stray, 9},
        {"remote: exception", exception, remote, S::Exception, 0},
    };
    // Both fields are checked in each row, since a right state with a wrong length would make the
    // caller cut the buffer in the wrong place.
    for (const Case& c : cases) {
        const wire::Assessment a = wire::assessReply(c.buffer, c.expect);
        EXPECT_EQ(a.state, c.state) << c.what;
        EXPECT_EQ(a.strayLength, c.strayLength) << c.what;
    }
}

// The echo is the first 6 bytes of the request: station, function, address, and then the value for
// a single write or the quantity for a multiple one. The byte count and data of a multiple write
// are left out because its reply does not repeat them, and so is the CRC. Reads and frames too
// short to hold those 6 bytes give an empty result.
TEST(WireFraming, WriteRepliesRepeatTheirRequestsStart)
{
    const QByteArray single = withCrc(bytes({0x01, 0x05, 0x00, 0x04, 0xFF, 0x00}));
    const QByteArray multiple = withCrc(bytes({0x02, 0x10, 0x9C, 0x41, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02}));
    EXPECT_EQ(wire::writeEcho(single), single.left(6));
    EXPECT_EQ(wire::writeEcho(multiple), bytes({0x02, 0x10, 0x9C, 0x41, 0x00, 0x02}));
    EXPECT_EQ(wire::writeEcho(withCrc(bytes({0x01, 0x06, 0x00, 0x01, 0x00, 0x07}))).size(), 6);
    EXPECT_EQ(wire::writeEcho(withCrc(bytes({0x01, 0x0F, 0x00, 0x00, 0x00, 0x03, 0x01, 0x05}))).size(), 6);
    EXPECT_TRUE(wire::writeEcho(withCrc(bytes({0x01, 0x03, 0x9C, 0x41, 0x00, 0x02}))).isEmpty()) << "a read";
    EXPECT_TRUE(wire::writeEcho(bytes({0x01, 0x06, 0x00})).isEmpty()) << "too short";
}

// The address is shown as sent on the wire, so 0x9C41 reads as 40001, and a coil value of FF 00
// reads as ON. A wrong CRC is appended to the text and does not keep the rest of the frame from
// being decoded.
TEST(WireDecoding, RequestsAndRepliesInTheTrace)
{
    EXPECT_EQ(wire::describeRequest(bytes({0x01, 0x03, 0x9C, 0x41, 0x00, 0x02, 0xBA, 0x4F}), false),
              "st 1 fc 3 read holding registers addr 40001 qty 2");
    EXPECT_EQ(wire::describeRequest(bytes({0x01, 0x05, 0x00, 0x04, 0xFF, 0x00, 0xCD, 0xFB}), false),
              "st 1 fc 5 write single coil addr 4 ON");
    EXPECT_EQ(wire::describeRequest(bytes({0x01, 0x03, 0x9C, 0x41, 0x00, 0x02, 0xBA, 0x40}), false),
              "st 1 fc 3 read holding registers addr 40001 qty 2, CRC BAD");
    // An exception shows its function in hex with the top bit still set, 0x83 for a refused
    // function 3, while ordinary functions are shown in decimal.
    EXPECT_EQ(wire::describeReply(bytes({0x01, 0x83, 0x02, 0xC0, 0xF1})),
              "st 1 fc 0x83 exception 2 (illegal data address)");
    EXPECT_EQ(wire::describeReply(withCrc(bytes({0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x14}))),
              "st 1 fc 3 4 data bytes");
    const QByteArray remote = bytes({0x16, 0x01, 0x00, 0x02, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x64,
                                     0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x84});
    // The flag picks the remote frame layout; the frame is not recognised as remote by its
    // content.
    EXPECT_EQ(wire::describeRequest(remote, true), "remote read st 1 ch 1 link 2 area 4 addr 100 count 2 extra 0/0");
}

// A trace line shows at most 256 bytes of a frame, and the length of all of it.
TEST(WireDecoding, HexOfAFrameIsCapped)
{
    const QByteArray flood(300, char(0xAB));
    // A length of -1 stands for the size of the bytes passed in. A larger one says that the frame
    // was longer than what was kept, and then the total is shown even if all the given bytes fit,
    // as with 2 bytes out of 12345. The field has 64 bits because one case counts 5000000000
    // bytes, more than 32 bits can hold.
    struct Case {
        QByteArray shown;
        int64_t length;
        QString hex;
    };
    // Each byte adds a trailing space, so the last one is cut off.
    const QString first256 = (QStringLiteral("AB ").repeated(256)).chopped(1);
    const Case cases[] = {
        {bytes({0x01, 0x0A}), -1, "01 0A"},
        {QByteArray(), -1, ""},
        {bytes({0x01, 0x0A}), 12345, "01 0A ... (12345 bytes)"},
        {flood, -1, first256 + " ... (300 bytes)"},
        {flood.left(256), 5000000000, first256 + " ... (5000000000 bytes)"},
    };
    for (const Case& c : cases) EXPECT_EQ(wire::hexBytes(c.shown, c.length), c.hex) << c.length;
}

// The failure codes carry a channel from 0 to 11 on top of a base: 11 for a failed check, 41 for
// no reply, 71 for a wrong length. Thus 43 is no reply on channel 2. Remote frames add 100, so 152
// is 100 + 41 + 11, no reply on channel 11. Codes just outside a range, such as 10 and 23, are
// unknown, and results without a channel give -1.
TEST(WireResults, CodesInWords)
{
    struct Case {
        int code;
        results::Outcome kind;
        bool remote;
        int channel;
        const char* words;
    };
    using K = results::Outcome;
    const Case cases[] = {
        {1, K::Ok, false, -1, "ok"},
        {100, K::Ok, true, -1, "ok, remote area acknowledged"},
        {0, K::Repeat, false, -1, "failed, frame will be repeated"},
        {11, K::CheckFailed, false, 0, "reply check failed"},
        {22, K::CheckFailed, false, 11, "reply check failed"},
        {43, K::NoReply, false, 2, "no reply"},
        {71, K::WrongLength, false, 0, "wrong length"},
        {112, K::CheckFailed, true, 1, "reply check failed, remote frame"},
        {152, K::NoReply, true, 11, "no reply, remote frame"},
        {171, K::WrongLength, true, 0, "wrong length, remote frame"},
        {200, K::Unknown, false, -1, "unknown result"},
        {10, K::Unknown, false, -1, "unknown result"},
        {23, K::Unknown, false, -1, "unknown result"},
    };
    for (const Case& c : cases) {
        const results::ResultInfo r = results::decodeResult(c.code);
        EXPECT_EQ(r.kind, c.kind) << c.code;
        EXPECT_EQ(r.remote, c.remote) << c.code;
        EXPECT_EQ(r.channel, c.channel) << c.code;
        EXPECT_EQ(results::resultWords(c.code), c.words) << c.code;
    }
}

// The exception number is printed in decimal, 0x0B as 11, and a number without a name still gets
// its words.
TEST(WireResults, AnExceptionReplyIsReportedByItsCodeAndName)
{
    EXPECT_EQ(wire::exceptionWords(2), "exception 2 (illegal data address)");
    EXPECT_EQ(wire::exceptionWords(0x0B), "exception 11 (gateway target failed to respond)");
    EXPECT_EQ(wire::exceptionWords(0x42), "exception 66 (unknown exception)");
    struct Case {
        int code, exception;
        const char* words;
    };
    // An exception code replaces the words for the kind of failure, so 73 and 13 read the same
    // with exception 2, but the endings for a remote frame or a repeat stay. With -1 there was no
    // exception and the plain words return.
    const Case cases[] = {
        {73, 2, "exception 2 (illegal data address)"},
        {71, 4, "exception 4 (server device failure)"},
        {172, 1, "exception 1 (illegal function), remote frame"},
        {0, 6, "exception 6 (server device busy), frame will be repeated"},
        {73, -1, "wrong length"},
        {13, 2, "exception 2 (illegal data address)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(results::resultWords(c.code, c.exception), c.words) << c.code << " " << c.exception;
}

}  // namespace
