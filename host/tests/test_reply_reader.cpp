// Collecting replies over a scripted line: a fake clock and a list of byte
// arrivals, so every timing rule is checked without sleeping.
#include "reply_reader.h"

#include "reply_history.h"
#include "scripted_line.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using namespace std::chrono;
using reader::Clock;
using reader::End;
using scripted::Arrival;
using scripted::ScriptedLine;

const wire::LineSettings kLine{19200, 8, 'E', 1};  // gap 2006 us, 573 us a character
const QByteArray kGood = withCrc(bytes({0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x14}));
const wire::Expectation kRead{9, 1, 3, {}};

const long kGapUs = 2006;
const long kReplyUs = 5157;  // 9 characters
const long kCharUs = 573;
// A reply's hand-over: a FIFO's idle time of 4 characters and a frame gap.
const long kHandOverUs = 4 * kCharUs + kGapUs;
// The end of a wait of 100 ms for a 9-byte reply.
const long kDeadlineUs = 100000 + kReplyUs + kHandOverUs;

reader::Collected collect(ScriptedLine& line, const wire::Expectation& expect = kRead, int timeoutMs = 100)
{
    return reader::collectReply(expect, milliseconds(timeoutMs), kLine, line.start, line);
}

// The kept bytes of each stray.
QList<QByteArray> strayBytes(const reader::Collected& c)
{
    QList<QByteArray> out;
    for (const reader::Stray& s : c.strays) out << s.bytes;
    return out;
}

TEST(ReplyReader, HoldsTheReplyUntilAFrameGapHasPassed)
{
    // The byte after the gap is another frame: it stays on the line.
    ScriptedLine line({{5000, kGood.left(3)}, {9000, kGood.mid(3)}, {9000 + kGapUs + 1, bytes({0x55})}});
    const reader::Collected c = collect(line);
    EXPECT_EQ(c.end, End::Complete);
    EXPECT_EQ(c.reply, kGood);
    EXPECT_EQ(c.replyEnd, line.start + microseconds(9000));
    EXPECT_EQ(line.elapsedUs(), 9000 + kGapUs);
}

TEST(ReplyReader, TheRestOfAReplyIsReadWhenItCanHaveComeNotPieceByPiece)
{
    // A 64-register reply handed over 16 bytes at a time at the line's rate:
    // after the first piece the reader waits until all of it can be there.
    QByteArray words;
    for (int i = 0; i < 128; ++i) words.append(char(i));
    const QByteArray reply = withCrc(bytes({0x01, 0x03, 0x80}) + words);
    const long charUs = 573;
    std::vector<Arrival> pieces;
    for (int at = 0; at < reply.size(); at += 16) {
        const int n = std::min(16, int(reply.size()) - at);
        pieces.push_back({2000 + (at + n) * charUs, reply.mid(at, n)});
    }
    ScriptedLine line(pieces);
    const reader::Collected c = collect(line, {int(reply.size()), 1, 3, {}});
    EXPECT_EQ(c.end, End::Complete);
    EXPECT_EQ(c.reply, reply);
    EXPECT_EQ(line.receives, 4) << "for 9 pieces: the first, all but the last, the last, the gap";
    EXPECT_EQ(line.elapsedUs(), pieces.back().atUs + kGapUs) << "the end of the reply is not waited past its gap";

    // An exception ends after 5 bytes: its rest is not waited for as a read's.
    ScriptedLine exception({{3000, bytes({0x01, 0x83})}, {3000 + 3 * charUs, bytes({0x02, 0xC0, 0xF1})}});
    const reader::Collected e = collect(exception, {int(reply.size()), 1, 3, {}});
    EXPECT_EQ(e.end, End::Exception);
    EXPECT_EQ(exception.elapsedUs(), 3000 + 3 * charUs + kGapUs);
}

TEST(ReplyReader, AReusedResultKeepsItsBufferAndHoldsOnlyTheNewReply)
{
    const QByteArray stray = withCrc(bytes({0x02, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04}));
    reader::Collected c;
    ScriptedLine first({{3000, stray + kGood.left(4)}, {4000, kGood.mid(4)}});
    reader::collectReply(kRead, milliseconds(100), kLine, first.start, first, &c);
    ASSERT_EQ(c.reply, kGood);
    const char* const buffer = c.reply.constData();

    ScriptedLine second({{2000, kGood.left(2)}, {7000, kGood.mid(2)}});
    reader::collectReply(kRead, milliseconds(100), kLine, second.start, second, &c);
    EXPECT_EQ(c.end, End::Complete);
    EXPECT_EQ(c.reply, kGood);
    EXPECT_TRUE(c.strays.isEmpty());
    EXPECT_EQ(c.strayCount, 0);
    EXPECT_EQ(c.lastByte, second.start + microseconds(7000));
    EXPECT_EQ(c.reply.constData(), buffer) << "the buffer was allocated anew";

    ScriptedLine silent({});
    reader::collectReply(kRead, milliseconds(100), kLine, silent.start, silent, &c);
    EXPECT_EQ(c.end, End::Timeout);
    EXPECT_TRUE(c.reply.isEmpty());
    EXPECT_EQ(c.lastByte, silent.start);
}

TEST(ReplyReader, TimeoutRunsFromSendingAndCoversTheReplysWireTime)
{
    // 100 ms plus 9 characters at 19200 8E1 (5157 us) and the hand-over.
    ScriptedLine silent({});
    const reader::Collected none = collect(silent);
    EXPECT_EQ(none.end, End::Timeout);
    EXPECT_TRUE(none.reply.isEmpty());
    EXPECT_EQ(silent.elapsedUs(), kDeadlineUs);

    // A reply that ends after the plain timeout but within its wire time still counts.
    ScriptedLine slow({{60000, kGood.left(5)}, {104000, kGood.mid(5)}});
    EXPECT_EQ(collect(slow).end, End::Complete);
}

TEST(ReplyReader, PartialReplyAtTimeoutIsHandedOverAsItCame)
{
    ScriptedLine line({{5000, kGood.left(6)}});
    const reader::Collected c = collect(line);
    EXPECT_EQ(c.end, End::Timeout);
    EXPECT_EQ(c.reply, kGood.left(6));
}

TEST(ReplyReader, ExceptionReplyEndsReadingEarly)
{
    ScriptedLine line({{4000, bytes({0x01, 0x83, 0x02, 0xC0, 0xF1})}});
    const reader::Collected c = collect(line);
    EXPECT_EQ(c.end, End::Exception);
    EXPECT_EQ(c.reply.size(), 5);
    EXPECT_EQ(line.elapsedUs(), 4000 + kGapUs);
}

TEST(ReplyReader, StrayOfKnownLengthIsCutOffAndTheRealReplyKept)
{
    const QByteArray stray = withCrc(bytes({0x02, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04}));
    ScriptedLine line({{3000, stray + kGood.left(4)}, {4000, kGood.mid(4)}});
    const reader::Collected c = collect(line);
    EXPECT_EQ(c.end, End::Complete);
    EXPECT_EQ(c.reply, kGood);
    EXPECT_EQ(strayBytes(c), QList<QByteArray>{stray});
}

TEST(ReplyReader, StrayOfUnknownLengthIsDroppedUntilTheLineIsSilent)
{
    // Noise in two pieces 1 ms apart (less than the gap), then the right
    // reply after a silence: the noise goes, the reply is taken.
    ScriptedLine line({{3000, bytes({0x07, 0x2B})}, {4000, bytes({0x01, 0x03})}, {9000, kGood}});
    const reader::Collected c = collect(line);
    EXPECT_EQ(c.end, End::Complete);
    EXPECT_EQ(c.reply, kGood);
    EXPECT_EQ(strayBytes(c), QList<QByteArray>{bytes({0x07, 0x2B, 0x01, 0x03})});
}

TEST(ReplyReader, LateEchoOfAnEarlierWriteIsAStray)
{
    // A late reply to the write before, then this write's own echo.
    const QByteArray request = withCrc(bytes({0x01, 0x06, 0x9C, 0x53, 0x11, 0x11}));
    const QByteArray earlier = withCrc(bytes({0x01, 0x06, 0x9C, 0x54, 0x22, 0x22}));
    ScriptedLine line({{3000, earlier}, {8000, request}});
    const wire::Expectation write{8, 1, 6, wire::writeEcho(request)};
    const reader::Collected c = collect(line, write);
    EXPECT_EQ(c.end, End::Complete);
    EXPECT_EQ(c.reply, request);
    EXPECT_EQ(strayBytes(c), QList<QByteArray>{earlier});
}

TEST(ReplyReader, OnlyAStrayMeansNoReply)
{
    const QByteArray stray = withCrc(bytes({0x02, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04}));
    ScriptedLine line({{3000, stray}});
    const reader::Collected c = collect(line);
    EXPECT_EQ(c.end, End::Timeout);
    EXPECT_TRUE(c.reply.isEmpty());
    EXPECT_EQ(c.strays.size(), 1);
}

TEST(ReplyReader, AnyLengthEndsAtTheFirstFrameGap)
{
    const wire::Expectation any{-1, 1, 3, {}};
    ScriptedLine line({{3000, kGood.left(4)}, {4000, kGood.mid(4)}, {20000, bytes({0x01})}});
    const reader::Collected c = collect(line, any);
    EXPECT_EQ(c.end, End::Silence);
    EXPECT_EQ(c.reply, kGood);
    EXPECT_EQ(line.elapsedUs(), 4000 + 2006);
}

TEST(ReplyReader, PortFailureHandsNothingOver)
{
    ScriptedLine line({{3000, kGood.left(4)}, {4000, QByteArray(), true}});
    const reader::Collected c = collect(line);
    EXPECT_EQ(c.end, End::PortFailed);
    EXPECT_TRUE(c.reply.isEmpty());
    EXPECT_EQ(c.error, "gone");
}

// A script, what the reader must make of it, and (unless -1) when it stops.
struct ReplyCase {
    const char* what;
    std::vector<Arrival> script;
    wire::Expectation expect;
    End end;
    QByteArray reply;
    QList<QByteArray> strays;
    long elapsedUs = -1;
};

void expectCollected(const ReplyCase& c)
{
    ScriptedLine line(c.script);
    const reader::Collected got = collect(line, c.expect);
    EXPECT_EQ(got.end, c.end) << c.what;
    EXPECT_EQ(got.reply, c.reply) << c.what;
    EXPECT_EQ(strayBytes(got), c.strays) << c.what;
    if (c.elapsedUs >= 0) {
        EXPECT_NEAR(line.elapsedUs(), c.elapsedUs, 1) << c.what;
    }
}

// Replies that answer another request, or none: what the reader hands to
// the driver, and what it discards. The timeout is 100 ms.
TEST(ReplyReader, HostileRepliesNeverReachTheDriverAsTheReply)
{
    const QByteArray otherFunction = withCrc(bytes({0x01, 0x04, 0x04, 0x00, 0x0B, 0x00, 0x15}));
    const QByteArray otherStation = withCrc(bytes({0x09, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04}));
    const QByteArray exception = bytes({0x01, 0x83, 0x02, 0xC0, 0xF1});
    const QByteArray otherException = withCrc(bytes({0x01, 0x84, 0x02}));
    const QByteArray padded = withCrc(bytes({0x01, 0x83, 0x02, 0xEE, 0xEE, 0xEE, 0xEE}));
    const QByteArray request = withCrc(bytes({0x01, 0x06, 0x9C, 0x53, 0x11, 0x11}));
    const QByteArray otherAddress = withCrc(bytes({0x01, 0x06, 0x9C, 0x54, 0x11, 0x11}));
    const QByteArray paddedRefusal = bytes({0x01, 0x86, 0x04, 0x00, 0x00, 0x00, 0x89, 0x24});
    const wire::Expectation write{8, 1, 6, wire::writeEcho(request)};
    const wire::Expectation remote{9, 1, -1, {}};

    const ReplyCase cases[] = {
        {"other function, right length, good CRC", {{3000, otherFunction}}, kRead, End::Timeout, {}, {otherFunction}},
        {"late reply of another function, then the reply, one buffer",
         {{3000, otherFunction + kGood}},
         kRead,
         End::Complete,
         kGood,
         {otherFunction}},
        {"late reply of another function in pieces, then the reply",
         {{3000, otherFunction.left(5)}, {4000, otherFunction.mid(5) + kGood.left(2)}, {5000, kGood.mid(2)}},
         kRead,
         End::Complete,
         kGood,
         {otherFunction}},
        {"a stray cut short by silence, then the reply",
         {{3000, otherFunction.left(5)}, {20000, kGood}},
         kRead,
         End::Complete,
         kGood,
         {otherFunction.left(5)}},
        {"a stray still incomplete at the timeout",
         {{3000, otherFunction.left(5)}, {4000, otherFunction.mid(5, 1)}},
         kRead,
         End::Timeout,
         {},
         {otherFunction.left(6)}},
        {"exception of the request's function ends at 5 bytes and its gap",
         {{3000, exception}, {3000 + kGapUs + 1, bytes({0xEE, 0xEE})}},
         kRead,
         End::Exception,
         exception,
         {},
         3000 + kGapUs},
        {"exception of another function", {{3000, otherException}}, kRead, End::Timeout, {}, {otherException}},
        {"exception padded to the expected length goes to the driver",
         {{3000, padded}},
         kRead,
         End::Complete,
         padded,
         {}},
        {"echo of another address", {{3000, otherAddress}}, write, End::Timeout, {}, {otherAddress}},
        {"refusal padded to 8 bytes", {{3000, paddedRefusal}}, write, End::Timeout, {}, {paddedRefusal}},
        {"refusal padded to 8 bytes, then the echo",
         {{3000, paddedRefusal}, {9000, request}},
         write,
         End::Complete,
         request,
         {paddedRefusal}},
        {"remote: reply from another station", {{3000, otherStation}}, remote, End::Timeout, {}, {otherStation}},
        {"remote: reply from the station", {{3000, kGood}}, remote, End::Complete, kGood, {}},
    };
    for (const ReplyCase& c : cases) expectCollected(c);
}

// The wire's own framing: a frame is over when a frame gap of silence
// follows its length. Bytes that follow the expected length sooner make the
// whole something other than the reply (a glued frame: it fails as a wrong
// length); frames a gap apart are separate. 19200 8E1: gap 2006 us, 573 us a
// character; the timeout is 100 ms.
TEST(ReplyReader, AReplyIsTakenOnlyWhenAFrameGapDelimitsIt)
{
    const QByteArray lookalike = withCrc(bytes({0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00}));
    const QByteArray exception = bytes({0x01, 0x83, 0x02, 0xC0, 0xF1});
    QByteArray damagedException = exception;
    damagedException[4] = char(damagedException[4] ^ 0x10);
    QByteArray flippedFunction = kGood;
    flippedFunction[1] = char(0x83);
    const QByteArray cutOff = bytes({0x01, 0x03, 0x02});
    const QByteArray otherLength = withCrc(bytes({0x01, 0x03, 0x02, 0x00, 0x05}));
    const long charUs = 573;
    const ReplyCase cases[] = {
        {"the reply, then silence", {{3000, kGood}}, kRead, End::Complete, kGood, {}, 3000 + kGapUs},
        {"bytes right after the expected length, one piece",
         {{3000, kGood + bytes({0x55, 0x66})}},
         kRead,
         End::Glued,
         kGood + bytes({0x55, 0x66}),
         {},
         3000 + kGapUs},
        {"a byte just short of the gap after the reply",
         {{3000, kGood}, {3000 + kGapUs - 1, bytes({0x55})}},
         kRead,
         End::Glued,
         kGood + bytes({0x55}),
         {},
         3000 + 2 * kGapUs - 1},
        {"a stale answer glued before the reply",
         {{3000, lookalike + kGood}},
         kRead,
         End::Glued,
         lookalike + kGood,
         {},
         3000 + kGapUs},
        {"a stale answer, the reply's first bytes 0.3 ms later",
         {{3000, lookalike}, {3300, kGood}},
         kRead,
         End::Glued,
         lookalike + kGood,
         {},
         3300 + kGapUs},
        {"an exception with bytes glued to it",
         {{3000, exception + bytes({0xEE, 0xEE})}},
         kRead,
         End::Glued,
         exception + bytes({0xEE, 0xEE}),
         {},
         3000 + kGapUs},
        {"an exception with one byte glued to it",
         {{3000, exception + bytes({0xEE})}},
         kRead,
         End::Glued,
         exception + bytes({0xEE}),
         {},
         3000 + kGapUs},
        {"an exception's head, then its rest and one byte",
         {{3000, exception.left(2)}, {5000, exception.mid(2) + bytes({0xEE})}},
         kRead,
         End::Glued,
         exception + bytes({0xEE}),
         {},
         5000 + kGapUs},
        {"an exception's head, then its rest and two bytes",
         {{3000, exception.left(2)}, {5000, exception.mid(2) + bytes({0xEE, 0xEE})}},
         kRead,
         End::Glued,
         exception + bytes({0xEE, 0xEE}),
         {},
         5000 + kGapUs},
        {"an exception, then one byte within the gap",
         {{3000, exception}, {4000, bytes({0xEE})}},
         kRead,
         End::Glued,
         exception + bytes({0xEE}),
         {},
         4000 + kGapUs},
        {"a damaged exception, 5 ms of silence, the reply",
         {{3000, damagedException}, {8000, kGood}},
         kRead,
         End::Complete,
         kGood,
         {damagedException},
         8000 + kGapUs},
        {"a damaged exception with the reply's first bytes glued: one frame for the driver",
         {{3000, damagedException + kGood.left(4)}},
         kRead,
         End::Complete,
         damagedException + kGood.left(4),
         {},
         3000 + kGapUs},
        {"a reply whose function byte noise turned into an exception's",
         {{3000, flippedFunction}},
         kRead,
         End::Complete,
         flippedFunction,
         {},
         3000 + kGapUs},
        {"a frame cut off in its header, 5 ms of silence, the reply",
         {{3000, cutOff}, {8000, kGood}},
         kRead,
         End::Complete,
         kGood,
         {cutOff},
         8000 + kGapUs},
        {"the station's whole frame of another length, a gap, the reply: no wait beyond the gap",
         {{3000, otherLength}, {8000, kGood}},
         kRead,
         End::Complete,
         kGood,
         {otherLength},
         8000 + kGapUs},
        {"a look-alike delimited by a gap is taken: the reply after it stays on the line",
         {{3000, lookalike}, {3000 + kGapUs + 1, kGood}},
         kRead,
         End::Complete,
         lookalike,
         {},
         3000 + kGapUs},
        {"pieces of the reply a character apart",
         {{3000, kGood.left(4)}, {3000 + charUs, kGood.mid(4)}},
         kRead,
         End::Complete,
         kGood,
         {},
         3000 + 4 * charUs + kGapUs},
        {"the reply's last bytes after a silence longer than a gap: still its rest",
         {{3000, kGood.left(4)}, {3000 + 13 * charUs, kGood.mid(4)}},
         kRead,
         End::Complete,
         kGood,
         {},
         3000 + 13 * charUs + kGapUs},
        {"a reply complete by the deadline may be delimited a gap past it",
         {{kDeadlineUs - 100, kGood}},
         kRead,
         End::Complete,
         kGood,
         {},
         kDeadlineUs - 100 + kGapUs},
        {"the reply's rest after the deadline: what came goes as it came",
         {{kDeadlineUs - 2000, kGood.left(4)}, {kDeadlineUs + 10, kGood.mid(4)}},
         kRead,
         End::Timeout,
         kGood.left(4),
         {},
         kDeadlineUs},
        {"the reply glued to bytes past the deadline",
         {{kDeadlineUs - 1000, kGood}, {kDeadlineUs, bytes({0x55})}},
         kRead,
         End::Glued,
         kGood + bytes({0x55}),
         {},
         kDeadlineUs + kGapUs},
    };
    for (const ReplyCase& c : cases) expectCollected(c);
}

// A UART hands the bytes over in groups of 16, the last after 4 idle
// characters: a 64-register reply at 19200 comes with silences of 16
// characters inside it, far longer than a frame gap, and is still one reply.
TEST(ReplyReader, AReplyInFifoGroupsIsOneFrame)
{
    QByteArray words;
    for (int i = 0; i < 128; ++i) words.append(char(i));
    const QByteArray reply = withCrc(bytes({0x01, 0x03, 0x80}) + words);
    const long charUs = 573;
    std::vector<Arrival> groups;
    for (int at = 0; at < reply.size(); at += 16) {
        const int n = std::min(16, int(reply.size()) - at);
        groups.push_back({2000 + (at + n + (n < 16 ? 4 : 0)) * charUs, reply.mid(at, n)});
    }
    const wire::Expectation expect{int(reply.size()), 1, 3, {}};
    ScriptedLine line(groups);
    const reader::Collected c = collect(line, expect);
    EXPECT_EQ(c.end, End::Complete);
    EXPECT_EQ(c.reply, reply);
    EXPECT_EQ(line.elapsedUs(), groups.back().atUs + kGapUs);

    // Another frame glued to it: its bytes come with the last group.
    std::vector<Arrival> glued = groups;
    glued.back().data += bytes({0x01, 0x03});
    ScriptedLine gluedLine(glued);
    const reader::Collected g = collect(gluedLine, expect);
    EXPECT_EQ(g.end, End::Glued);
    EXPECT_NE(g.reply.size(), reply.size());
    EXPECT_EQ(g.gluedLength, reply.size() + 2);
}

struct DoubtCase {
    const char* what;
    std::vector<Arrival> script;
    End end;
    QByteArray reply;
    QList<QByteArray> strays;
    long elapsedUs;
};

void expectDoubt(const DoubtCase& c, const wire::Expectation& expect)
{
    ScriptedLine line(c.script);
    const reader::Collected got = collect(line, expect);
    EXPECT_EQ(got.end, c.end) << c.what;
    EXPECT_EQ(got.reply, c.reply) << c.what;
    EXPECT_EQ(strayBytes(got), c.strays) << c.what;
    EXPECT_EQ(line.elapsedUs(), c.elapsedUs) << c.what;
}

// A station that has had a request go unanswered since its last reply may
// be answering a backlog: its first answer may answer an earlier request of
// the same station, function and length. That answer is held until its end,
// two frame gaps and one reply's wire time (2006 + 2006 + 5157 us); a later
// whole answer with a good CRC, itself delimited, takes its place.
TEST(ReplyReader, AStationThatMayBeBehindHasItsAnswerHeldAWhile)
{
    const QByteArray earlier = withCrc(bytes({0x01, 0x04, 0x04, 0x00, 0x0B, 0x00, 0x15}));
    const QByteArray lookalike = withCrc(bytes({0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00}));
    QByteArray badCrc = kGood;
    badCrc[8] = char(badCrc[8] ^ 0x01);
    const QByteArray exception = bytes({0x01, 0x83, 0x02, 0xC0, 0xF1});
    const long hold = 2 * kGapUs + kReplyUs;
    wire::Expectation behind = kRead;
    behind.stationMayBeBehind = true;
    const DoubtCase cases[] = {
        {"nothing after it: taken when the hold ends", {{3000, lookalike}}, End::Complete, lookalike, {}, 3000 + hold},
        {"the request's answer after it, in pieces",
         {{3000, earlier + lookalike}, {6000, kGood.left(3)}, {6500, kGood.mid(3)}},
         End::Complete,
         kGood,
         {earlier, lookalike},
         6000 + 5 * 573 + hold},
        {"an exception to the request after it",
         {{3000, lookalike}, {6000, exception}},
         End::Exception,
         exception,
         {lookalike},
         6000 + hold},
        {"a later answer with a bad CRC leaves it",
         {{3000, lookalike}, {6000, badCrc}},
         End::Complete,
         lookalike,
         {badCrc},
         3000 + hold},
        {"noise after it leaves it",
         {{3000, lookalike}, {6000, bytes({0x00})}},
         End::Complete,
         lookalike,
         {bytes({0x00})},
         3000 + hold},
        {"an answer after the hold stays on the line",
         {{3000, lookalike}, {20000, kGood}},
         End::Complete,
         lookalike,
         {},
         3000 + hold},
        {"an answer still coming when the hold ends is waited for",
         {{3000, lookalike}, {11000, kGood.left(3)}, {13000, kGood.mid(3)}},
         End::Complete,
         kGood,
         {lookalike},
         11000 + 5 * 573 + hold},
        {"a glued frame after it fails the exchange",
         {{3000, lookalike}, {6000, kGood + bytes({0x55})}},
         End::Glued,
         kGood + bytes({0x55}),
         {lookalike},
         6000 + kGapUs},
    };
    for (const DoubtCase& c : cases) expectDoubt(c, behind);

    // A write: the late echo of the same write, then this write's refusal.
    const QByteArray request = withCrc(bytes({0x01, 0x06, 0x9C, 0x53, 0x11, 0x11}));
    const QByteArray refusal = withCrc(bytes({0x01, 0x86, 0x04}));
    wire::Expectation write{8, 1, 6, wire::writeEcho(request)};
    write.stationMayBeBehind = true;
    expectDoubt({"a write's echo, then its refusal",
                 {{3000, request}, {6000, refusal}},
                 End::Exception,
                 refusal,
                 {request},
                 6000 + 2 * kGapUs + 4584},
                write);
}

// A slave that sends each reply again some time later, or its previous
// answer before the reply: a reply that repeats a frame the station sent
// within the last timeout, and is none of the request's own, is held until
// the deadline, so that the request's own answer can take its place.
TEST(ReplyReader, AnAnswerThatRepeatsARecentFrameIsHeldAWhile)
{
    const QByteArray copy = withCrc(bytes({0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00}));
    const uint64_t requestA = 0xA, requestB = 0xB;
    const long deadline = kDeadlineUs;
    ScriptedLine clock({});
    struct Remembered {
        long agoUs;
        uint64_t request;
        QByteArray frame;
    };
    struct Case {
        const char* what;
        std::vector<Remembered> remembered;
        std::vector<Arrival> script;
        QByteArray reply;
        long elapsedUs;
        bool suspectCopies = true;
    };
    const Case cases[] = {
        {"a copy of another request's reply, then this one's",
         {{20000, requestA, copy}},
         {{3000, copy}, {6000, kGood}},
         kGood,
         6000 + kGapUs},
        {"the copy alone: taken at the deadline", {{20000, requestA, copy}}, {{3000, copy}}, copy, deadline},
        {"at a block's first read the real answer comes well after the copy",
         {{20000, requestA, copy}},
         {{3000, copy}, {33000, kGood}},
         kGood,
         33000 + kGapUs},
        {"the stale copy seems delimited by a FIFO's idle time, the reply comes a group later",
         {{20000, requestA, copy}},
         {{3000, copy}, {3000 + 13 * 573, kGood}},
         kGood,
         3000 + 13 * 573 + kGapUs},
        {"a frame sent longer ago than the timeout is no copy",
         {{200000, requestA, copy}},
         {{3000, copy}, {6000, kGood}},
         copy,
         3000 + kGapUs},
        {"the same as this request's own last reply: a value that stayed",
         {{40000, requestB, copy}, {20000, requestA, copy}},
         {{3000, copy}, {6000, kGood}},
         copy,
         3000 + kGapUs},
        {"a value that came back to one this request read before is its own",
         {{60000, requestB, copy}, {40000, requestB, kGood}, {20000, requestA, copy}},
         {{3000, copy}, {6000, kGood}},
         copy,
         3000 + kGapUs},
        {"a copy where this request read another value: the real answer may come until the deadline",
         {{40000, requestB, kGood}, {20000, requestA, copy}},
         {{3000, copy}, {90000, kGood}},
         kGood,
         90000 + kGapUs},
        {"a value changed to another request's: taken at the deadline",
         {{40000, requestB, kGood}, {20000, requestA, copy}},
         {{3000, copy}},
         copy,
         deadline},
        {"a copy with other bytes in the wait, which may have held the real answer: no reply",
         {{20000, requestA, copy}},
         {{500, bytes({0x07, 0x01, 0x04})}, {3000, copy}},
         QByteArray(),
         deadline},
        {"a station of good standing whose blocks proved alike: the copy is taken at its gap",
         {{20000, requestA, copy}},
         {{3000, copy}, {6000, kGood}},
         copy,
         3000 + kGapUs,
         false},
        {"copies taken, but a reply found after noise is still checked",
         {{20000, requestA, copy}},
         {{3000, bytes({0x07}) + copy}, {40000, kGood}},
         kGood,
         40000 + kGapUs,
         false},
    };
    for (const Case& c : cases) {
        history::StationReplies recent;
        for (const Remembered& r : c.remembered)
            recent.remember(history::frameKey(r.frame), r.request, clock.start - microseconds(r.agoUs), true);
        wire::Expectation expect = kRead;
        expect.recent = &recent;
        expect.request = requestB;
        expect.suspectCopies = c.suspectCopies;
        ScriptedLine line(c.script);
        const reader::Collected got = collect(line, expect);
        EXPECT_EQ(got.reply, c.reply) << c.what;
        EXPECT_EQ(line.elapsedUs(), c.elapsedUs) << c.what;
    }

    // While a station that may be behind has its answer held, a copy of
    // another request's reply comes: it does not take the answer's place.
    history::StationReplies recent;
    recent.remember(history::frameKey(copy), requestA, clock.start - microseconds(20000), true);
    wire::Expectation expect = kRead;
    expect.stationMayBeBehind = true;
    expect.recent = &recent;
    expect.request = requestB;
    ScriptedLine line({{3000, kGood}, {6000, copy}});
    const reader::Collected got = collect(line, expect);
    EXPECT_EQ(got.reply, kGood);
    EXPECT_EQ(strayBytes(got), QList<QByteArray>{copy});
    EXPECT_EQ(line.elapsedUs(), 3000 + 2 * kGapUs + kReplyUs);
}

// Noise in front of the reply, without a gap: the frame that ends the bytes,
// of the request's station and function with a good CRC, delimited by a
// gap, is the reply; it is held as a reply in doubt (two gaps and a reply's
// wire time), and what came before it is a stray. Nothing less is taken.
TEST(ReplyReader, AReplyAtTheEndOfNoiseIsTaken)
{
    const QByteArray exception = bytes({0x01, 0x83, 0x02, 0xC0, 0xF1});
    QByteArray badCrc = kGood;
    badCrc[8] = char(badCrc[8] ^ 0x01);
    const QByteArray otherFunction = withCrc(bytes({0x01, 0x04, 0x04, 0x00, 0x0B, 0x00, 0x15}));
    const QByteArray noise = bytes({0x00, 0xFF, 0x3C});
    const QByteArray lookalike = withCrc(bytes({0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00}));
    // A header of another station's long frame, which would swallow the reply.
    const QByteArray longHeader = bytes({0x05, 0x03, 0xF0});
    const long hold = 2 * kGapUs + kReplyUs;
    wire::Expectation inDoubt = kRead;
    inDoubt.stationInDoubt = true;
    const ReplyCase cases[] = {
        {"noise, then the reply in the same piece",
         {{3000, noise + kGood}},
         kRead,
         End::Complete,
         kGood,
         {noise},
         3000 + hold},
        {"noise, then the reply in pieces",
         {{3000, noise}, {3300, kGood.left(4)}, {3800, kGood.mid(4)}},
         kRead,
         End::Complete,
         kGood,
         {noise},
         3800 + hold},
        {"a long frame's header, then the reply",
         {{3000, longHeader + kGood}},
         kRead,
         End::Complete,
         kGood,
         {longHeader},
         3000 + hold},
        {"one byte, then an exception to the request",
         {{3000, bytes({0x00}) + exception}},
         kRead,
         End::Exception,
         exception,
         {bytes({0x00})},
         3000 + hold},
        {"noise, then the reply with a bad CRC", {{3000, noise + badCrc}}, kRead, End::Timeout, {}, {noise + badCrc}},
        {"noise, then a reply of another function",
         {{3000, noise + otherFunction}},
         kRead,
         End::Timeout,
         {},
         {noise + otherFunction}},
        {"noise, the reply and a byte more", {{3000, noise + kGood + bytes({0x55})}}, kRead, End::Timeout, {}, {}},
        {"the rest of one frame, a whole frame of the station, the reply: frames glued, no reply",
         {{3000, bytes({0x00, 0x15}) + lookalike + kGood}},
         kRead,
         End::Timeout,
         {},
         {bytes({0x00, 0x15}) + lookalike + kGood}},
        {"noise, then the reply, from a station in doubt",
         {{3000, noise + kGood}},
         inDoubt,
         End::Timeout,
         {},
         {noise + kGood}},
        {"more noise than a frame, then the reply",
         {{3000, QByteArray(300, char(0)) + kGood}},
         kRead,
         End::Timeout,
         {},
         {}},
    };
    for (const ReplyCase& c : cases) {
        if (c.strays.isEmpty()) {
            ScriptedLine line(c.script);
            const reader::Collected got = collect(line, c.expect);
            EXPECT_EQ(got.end, End::Timeout) << c.what;
            EXPECT_TRUE(got.reply.isEmpty()) << c.what;
        } else {
            expectCollected(c);
        }
    }
    ScriptedLine line({{3000, noise + kGood}});
    EXPECT_EQ(collect(line).held, reader::Held::AfterNoise);
}

// Over TCP the bytes' arrival says little of the wire's gaps: a reply whole
// by its length ends the wait when it arrives, unless more bytes came in
// the same read or the station is in doubt, when the gap is waited for.
TEST(ReplyReader, OverTcpAWholeReplyIsTakenAtItsLength)
{
    const QByteArray exception = bytes({0x01, 0x83, 0x02, 0xC0, 0xF1});
    wire::Expectation tcp = kRead;
    tcp.overTcp = true;
    wire::Expectation inDoubt = tcp;
    inDoubt.stationInDoubt = true;
    wire::Expectation behind = tcp;
    behind.stationMayBeBehind = true;
    const ReplyCase cases[] = {
        {"the reply in one read", {{3000, kGood}}, tcp, End::Complete, kGood, {}, 3000},
        {"the reply in two reads, the rest read as it comes",
         {{3000, kGood.left(4)}, {3400, kGood.mid(4)}},
         tcp,
         End::Complete,
         kGood,
         {},
         3400},
        {"an exception", {{3000, exception}}, tcp, End::Exception, exception, {}, 3000},
        {"a byte after the reply in a later read stays on the line",
         {{3000, kGood}, {3100, bytes({0x55})}},
         tcp,
         End::Complete,
         kGood,
         {},
         3000},
        {"a byte after the reply in the same read: glued",
         {{3000, kGood + bytes({0x55})}},
         tcp,
         End::Glued,
         kGood + bytes({0x55}),
         {},
         3000 + kGapUs},
        {"a station in doubt waits for the gap", {{3000, kGood}}, inDoubt, End::Complete, kGood, {}, 3000 + kGapUs},
        {"a station that may be behind is held",
         {{3000, kGood}},
         behind,
         End::Complete,
         kGood,
         {},
         3000 + 2 * kGapUs + kReplyUs},
    };
    for (const ReplyCase& c : cases) expectCollected(c);
}

// A reply that starts inside the timeout is waited for through its wire
// time and its hand-over: at 19200 through a 16-byte FIFO whose last group
// comes after 4 idle characters, replies starting at 0.9 to 0.99 of the
// timeout, short and long, are taken; one starting after the hand-over is
// not.
TEST(ReplyReader, AReplyStartingLateInTheTimeoutIsWaitedForThroughItsHandOver)
{
    QByteArray words;
    for (int i = 0; i < 128; ++i) words.append(char(i));
    const QByteArray longReply = withCrc(bytes({0x01, 0x03, 0x80}) + words);
    const auto throughFifo = [](const QByteArray& reply, long startUs) {
        std::vector<Arrival> groups;
        for (int at = 0; at < reply.size(); at += 16) {
            const int n = std::min(16, int(reply.size()) - at);
            groups.push_back({startUs + (at + n + (n < 16 ? 4 : 0)) * kCharUs, reply.mid(at, n)});
        }
        return groups;
    };
    const int timeoutMs = 100;
    for (const QByteArray& reply : {kGood, longReply}) {
        const wire::Expectation expect{int(reply.size()), 1, 3, {}};
        for (const double share : {0.9, 0.95, 0.99, 1.0}) {
            ScriptedLine line(throughFifo(reply, long(share * timeoutMs * 1000)));
            const reader::Collected c = collect(line, expect, timeoutMs);
            EXPECT_EQ(c.end, End::Complete) << reply.size() << " bytes at " << share;
            EXPECT_EQ(c.reply, reply) << reply.size() << " bytes at " << share;
        }
        const long past = timeoutMs * 1000 + long(reply.size()) * kCharUs + kHandOverUs;
        ScriptedLine late(throughFifo(reply, past));
        EXPECT_NE(collect(late, expect, timeoutMs).reply, reply) << reply.size() << " bytes after the hand-over";
    }
}

// The station's recent frames: a fixed ring, the oldest going first.
TEST(ReplyHistory, KeepsTheLastFramesAndWhetherTheStationMayBeBehind)
{
    const QByteArray reply = withCrc(bytes({0x01, 0x03, 0x02, 0x00, 0x07}));
    const auto t = Clock::time_point(seconds(100));
    history::StationReplies ring;
    ring.remember(history::frameKey(reply), 1, t, true);
    for (int i = 0; i < history::StationReplies::kCapacity - 1; ++i) ring.remember(uint64_t(i), 9, t, false);
    EXPECT_TRUE(ring.repeatsRecentFrame(reply, 2, t, seconds(1)));
    EXPECT_FALSE(ring.repeatsRecentFrame(reply, 1, t, seconds(1))) << "request 1's own last reply";
    ring.remember(77, 9, t, false);
    EXPECT_FALSE(ring.repeatsRecentFrame(reply, 2, t, seconds(1))) << "pushed out of the ring";
    history::StationReplies lastSlot;
    for (int i = 0; i < history::StationReplies::kCapacity - 1; ++i) lastSlot.remember(uint64_t(i), 9, t, false);
    lastSlot.remember(history::frameKey(reply), 1, t, false);
    EXPECT_TRUE(lastSlot.repeatsRecentFrame(reply, 2, t, seconds(1))) << "the ring's last slot";
    // A request's last reply is its own however many frames came since.
    history::StationReplies own;
    own.remember(history::frameKey(reply), 1, t, true);
    for (int i = 0; i < 3 * history::StationReplies::kCapacity; ++i)
        own.remember(history::frameKey(reply), uint64_t(100 + i), t, true);
    EXPECT_FALSE(own.repeatsRecentFrame(reply, 1, t, seconds(1))) << "request 1's own last reply";
    EXPECT_TRUE(own.repeatsRecentFrame(reply, 2, t, seconds(1)));
    EXPECT_NE(history::frameKey(reply), history::frameKey(withCrc(bytes({0x01, 0x03, 0x02, 0x00, 0x08}))));
    // Every bit of a long frame, its last partial word included, counts.
    QByteArray words(133, char(0x5A));
    const uint64_t key = history::frameKey(words);
    EXPECT_EQ(history::frameKey(QByteArray(words)), key);
    EXPECT_NE(history::frameKey(words.left(132)), key);
    for (int bit = 0; bit < 133 * 8; ++bit) {
        QByteArray flipped = words;
        flipped[bit / 8] = char(flipped[bit / 8] ^ (1 << (bit % 8)));
        ASSERT_NE(history::frameKey(flipped), key) << "bit " << bit;
    }

    // What the exchange tells the history after each wait.
    struct Case {
        End end;
        bool behind;
    };
    const Case cases[] = {{End::Timeout, true},
                          {End::Complete, false},
                          {End::Glued, true},
                          {End::PortFailed, false},
                          {End::Exception, false}};
    history::ReplyHistory h;
    EXPECT_FALSE(h.mayBeBehind(1));
    EXPECT_EQ(h.recent(1), nullptr);
    bool behind = false;
    for (const Case& c : cases) {
        reader::Collected got;
        got.end = c.end;
        got.reply = reply;
        h.record(1, 5, got);
        behind = c.end == End::PortFailed ? behind : c.behind;
        EXPECT_EQ(h.mayBeBehind(1), behind) << int(c.end);
    }
    EXPECT_FALSE(h.mayBeBehind(2));

    // The station's whole frames inside a glued one are remembered as frames
    // that answered nothing: a copy of either may come again on its own.
    const QByteArray first = withCrc(bytes({0x04, 0x03, 0x02, 0x00, 0x0B}));
    const QByteArray second = withCrc(bytes({0x04, 0x03, 0x02, 0x00, 0x0C}));
    reader::Collected glued;
    glued.end = End::Glued;
    glued.reply = first + second;
    glued.reply.chop(1);  // as the reader hands a glued frame over: never whole
    glued.reply += second.right(1) + second.left(3);
    h.record(4, 5, glued);
    ASSERT_NE(h.recent(4), nullptr);
    EXPECT_TRUE(h.recent(4)->repeatsRecentFrame(first, 6, glued.lastByte, seconds(1)));
    EXPECT_TRUE(h.recent(4)->repeatsRecentFrame(second, 6, glued.lastByte, seconds(1)));

    // A whole frame of the station among the strays is remembered too; a
    // cut one or another station's is not.
    reader::Collected strays;
    const QByteArray other = withCrc(bytes({0x03, 0x03, 0x02, 0x00, 0x09}));
    const QByteArray otherStation = withCrc(bytes({0x02, 0x03, 0x02, 0x00, 0x0A}));
    strays.addStray(other.constData(), int(other.size()));
    strays.addStray(otherStation.constData(), int(otherStation.size()));
    strays.addStray(other.constData(), 6);
    QByteArray damaged = withCrc(bytes({0x03, 0x03, 0x02, 0x00, 0x0D}));
    damaged[4] = char(damaged[4] ^ 0x01);
    strays.addStray(damaged.constData(), int(damaged.size()));
    h.record(3, 5, strays);
    ASSERT_NE(h.recent(3), nullptr);
    EXPECT_TRUE(h.recent(3)->repeatsRecentFrame(other, 6, strays.lastByte, seconds(1)));
    EXPECT_FALSE(h.recent(3)->repeatsRecentFrame(otherStation, 6, strays.lastByte, seconds(1)));
    EXPECT_FALSE(h.recent(3)->repeatsRecentFrame(damaged, 6, strays.lastByte, seconds(1))) << "a damaged stray";
}

// Doubt comes from evidence about the station and lasts its window: a frame
// of the station out of turn, a glued frame, a held reply that gave way.
// Until then, the station's first copies of another block's reply are held,
// and once that many turned out to be its own replies, none is.
TEST(ReplyHistory, DoubtComesFromEvidenceAndLastsItsWindow)
{
    const QByteArray reply = withCrc(bytes({0x01, 0x03, 0x02, 0x00, 0x00}));
    const QByteArray outOfTurn = withCrc(bytes({0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00}));
    const QByteArray otherStation = withCrc(bytes({0x02, 0x03, 0x02, 0x00, 0x00}));
    QByteArray damaged = outOfTurn;
    damaged[3] = char(damaged[3] ^ 0x01);
    const auto t0 = Clock::time_point(seconds(100));
    enum class Wait { Clean, HeldCopyAlone, CopyGaveWay, Glued, StrayOfIt, DamagedStray, StrayOfStation2 };
    struct Step {
        Wait wait;
        long atMs;
        bool doubtStarts;
        bool inDoubt;
        bool suspectsCopies;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const long window = long(duration_cast<milliseconds>(history::kDoubtWindow).count());
    const Case cases[] = {
        {"clean replies put no station in doubt", {{Wait::Clean, 0, false, false, true}}},
        {"copies held alone, as many as are allowed, then copies are taken",
         {{Wait::HeldCopyAlone, 0, false, false, true}, {Wait::HeldCopyAlone, 10, false, false, false}}},
        {"a frame of it out of turn: doubt for its window, copies held again",
         {{Wait::HeldCopyAlone, 0, false, false, true},
          {Wait::HeldCopyAlone, 10, false, false, false},
          {Wait::StrayOfIt, 20, true, true, true},
          {Wait::HeldCopyAlone, 30, false, true, true},
          {Wait::Clean, 20 + window - 2, false, true, true},
          {Wait::Clean, 20 + window, false, false, true}}},
        {"a glued frame", {{Wait::Glued, 0, true, true, true}}},
        {"a held copy that gave way", {{Wait::CopyGaveWay, 0, true, true, true}}},
        {"more evidence while in doubt lengthens it, once told",
         {{Wait::Glued, 0, true, true, true},
          {Wait::StrayOfIt, 5000, false, true, true},
          {Wait::Clean, 5000 + window - 2, false, true, true}}},
        {"a damaged stray is no evidence", {{Wait::DamagedStray, 0, false, false, true}}},
        {"another station's frame is evidence about that station", {{Wait::StrayOfStation2, 0, false, false, true}}},
    };
    for (const Case& c : cases) {
        history::ReplyHistory h;
        reader::Collected first;
        first.end = End::Complete;
        first.reply = otherStation;
        first.lastByte = first.replyEnd = t0 - seconds(100);
        h.record(2, 1, first);
        for (const Step& step : c.steps) {
            reader::Collected got;
            got.end = End::Complete;
            got.reply = reply;
            got.lastByte = got.replyEnd = t0 + milliseconds(step.atMs);
            switch (step.wait) {
            case Wait::Clean: break;
            case Wait::HeldCopyAlone: got.held = reader::Held::Copy; break;
            case Wait::CopyGaveWay:
                got.held = reader::Held::Copy;
                got.heldGaveWay = true;
                break;
            case Wait::Glued: got.end = End::Glued; break;
            case Wait::StrayOfIt: got.addStray(outOfTurn.constData(), int(outOfTurn.size())); break;
            case Wait::DamagedStray: got.addStray(damaged.constData(), int(damaged.size())); break;
            case Wait::StrayOfStation2: got.addStray(otherStation.constData(), int(otherStation.size())); break;
            }
            QString evidence;
            EXPECT_EQ(h.record(1, 7, got, &evidence), step.doubtStarts) << c.what << " at " << step.atMs;
            const auto next = got.lastByte + milliseconds(1);
            EXPECT_EQ(h.inDoubt(1, next), step.inDoubt) << c.what << " at " << step.atMs;
            EXPECT_EQ(h.suspectsCopies(1, next), step.suspectsCopies || step.wait == Wait::Glued)
                << c.what << " at " << step.atMs;
        }
        const bool station2 = c.steps.front().wait == Wait::StrayOfStation2;
        EXPECT_EQ(h.inDoubt(2, t0 + milliseconds(1)), station2) << c.what;
    }
    history::ReplyHistory fresh;
    EXPECT_TRUE(fresh.suspectsCopies(9, t0)) << "a station not heard yet";
    EXPECT_FALSE(fresh.inDoubt(9, t0));
}

// Whatever keeps arriving, collecting ends by the deadline (a reply's gap
// may run a gap past it) and draining by its end, and what is kept of the
// bytes stays within its caps: 16 strays of at most 256 bytes, a reply
// buffer of at most 256.
TEST(ReplyReader, AFloodEndsOnTimeWithCappedBuffers)
{
    const auto flood = [](long from, long until, long everyUs, const QByteArray& piece) {
        std::vector<Arrival> script;
        for (long at = from; at <= until; at += everyUs) script.push_back({at, piece});
        return script;
    };
    const QByteArray sixteen(16, char(0x07));
    const long deadline = kDeadlineUs;

    ScriptedLine noise(flood(1000, 400000, 50, sixteen));
    const reader::Collected n = collect(noise);
    EXPECT_EQ(n.end, End::Timeout);
    EXPECT_TRUE(n.reply.isEmpty());
    EXPECT_GE(noise.elapsedUs(), deadline);
    EXPECT_LT(noise.elapsedUs(), deadline + 50);
    ASSERT_EQ(n.strays.size(), 1);
    EXPECT_EQ(n.strays[0].bytes.size(), reader::kStrayBytesKept);
    EXPECT_EQ(n.strays[0].length, 16 * ((noise.elapsedUs() - 1000) / 50 + 1));

    std::vector<Arrival> afterReply = flood(3050, 400000, 50, sixteen);
    afterReply.insert(afterReply.begin(), {3000, kGood});
    ScriptedLine glued(afterReply);
    const reader::Collected g = collect(glued);
    EXPECT_EQ(g.end, End::Glued);
    EXPECT_GE(glued.elapsedUs(), deadline + kGapUs);
    EXPECT_LT(glued.elapsedUs(), deadline + kGapUs + 50);
    EXPECT_EQ(g.reply.size(), reader::kStrayBytesKept);
    EXPECT_EQ(g.gluedLength, 9 + 16 * ((glued.elapsedUs() - 3050) / 50 + 1));
    EXPECT_LE(g.reply.capacity(), 1024) << "the reply buffer grew with the flood";

    // Frames a gap apart: each a stray, only the first 16 kept.
    ScriptedLine frames(flood(1000, 400000, 3000, bytes({0x07, 0x07, 0x07})));
    const reader::Collected f = collect(frames);
    EXPECT_EQ(f.end, End::Timeout);
    EXPECT_EQ(f.strays.size(), reader::kStraysKept);
    EXPECT_EQ(f.strayCount, (kDeadlineUs - 1000) / 3000 + 1);

    ScriptedLine drained(flood(1000, 400000, 50, sixteen));
    const reader::Collected d = reader::drainLine(kLine, drained.start + milliseconds(50), drained);
    EXPECT_EQ(d.end, End::Timeout);
    EXPECT_GE(drained.elapsedUs(), 50000);
    EXPECT_LT(drained.elapsedUs(), 50050);
    ASSERT_EQ(d.strays.size(), 1);
    EXPECT_EQ(d.strays[0].bytes.size(), reader::kStrayBytesKept);
    EXPECT_GT(d.strays[0].length, 15000);
}

// A descriptor that a flood keeps readable: every receive hands a byte over
// at once, 50 us after the last, whatever the deadline (the scripted line
// hands nothing over past it). After 100,000 receives it fails, so that a
// reader that does not stop by itself ends the test instead of hanging it.
class AlwaysReadable {
public:
    Clock::time_point start{Clock::duration(seconds(1000))};
    Wait receive(QByteArray* into, Clock::time_point, QString* error)
    {
        if (++receives_ > 100000) {
            *error = "the reader never stopped";
            return Wait::Failed;
        }
        clock_ += microseconds(50);
        into->append(char(0x07));
        return Wait::Data;
    }
    Clock::time_point now() const { return clock_; }
    void sleepUntil(Clock::time_point t) { clock_ = std::max(clock_, t); }
    long elapsedUs() const { return long(duration_cast<microseconds>(clock_ - start).count()); }

private:
    Clock::time_point clock_ = start;
    int receives_ = 0;
};

TEST(ReplyReader, ASourceThatAlwaysHasAByteStopsAtTheDeadline)
{
    AlwaysReadable collecting;
    const reader::Collected c = reader::collectReply(kRead, milliseconds(100), kLine, collecting.start, collecting);
    EXPECT_NE(c.end, End::PortFailed) << qPrintable(c.error);
    EXPECT_TRUE(c.reply.isEmpty());
    EXPECT_LE(collecting.elapsedUs(), kDeadlineUs + kGapUs + 50);

    AlwaysReadable draining;
    const reader::Collected d = reader::drainLine(kLine, draining.start + milliseconds(50), draining);
    EXPECT_EQ(d.end, End::Timeout) << qPrintable(d.error);
    EXPECT_LE(draining.elapsedUs(), 50050);
}

TEST(ReplyReader, DrainingDiscardsEveryFrameUntilItsEnd)
{
    // A late reply in two pieces less than a frame gap apart, another frame
    // after a silence, and bytes after the end of the drain, which stay on
    // the line.
    const QByteArray late = withCrc(bytes({0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x14}));
    ScriptedLine line({{3000, late.left(4)}, {4000, late.mid(4)}, {30000, bytes({0x07})}, {60000, bytes({0x08})}});
    const reader::Collected c = reader::drainLine(kLine, line.start + milliseconds(50), line);
    EXPECT_EQ(c.end, End::Timeout);
    EXPECT_TRUE(c.reply.isEmpty());
    EXPECT_EQ(strayBytes(c), (QList<QByteArray>{late, bytes({0x07})}));
    EXPECT_EQ(line.elapsedUs(), 50000) << "the drain lasts its whole time";
    EXPECT_EQ(c.lastByte, line.start + microseconds(30000));

    ScriptedLine silent({});
    const reader::Collected none = reader::drainLine(kLine, silent.start + milliseconds(50), silent);
    EXPECT_TRUE(none.strays.isEmpty());
    EXPECT_EQ(silent.elapsedUs(), 50000);

    ScriptedLine failing({{3000, QByteArray(), true}});
    const reader::Collected failed = reader::drainLine(kLine, failing.start + milliseconds(50), failing);
    EXPECT_EQ(failed.end, End::PortFailed);
    EXPECT_EQ(failed.error, "gone");
}

}  // namespace
