// Collecting replies over a scripted line: a fake clock and a list of byte
// arrivals, so every timing rule is checked without sleeping.
#include "reply_reader.h"

#include "scripted_line.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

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

reader::Collected collect(ScriptedLine& line, const wire::Expectation& expect = kRead, int timeoutMs = 100)
{
    return reader::collectReply(expect, milliseconds(timeoutMs), kLine, line.start, line);
}

TEST(ReplyReader, StopsAsSoonAsTheExpectedLengthIsThere)
{
    ScriptedLine line({{5000, kGood.left(3)}, {9000, kGood.mid(3)}, {10000, bytes({0x55})}});
    const reader::Collected c = collect(line);
    EXPECT_EQ(c.end, End::Complete);
    EXPECT_EQ(c.reply, kGood);
    EXPECT_EQ(line.elapsedUs(), 9000);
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
    EXPECT_EQ(line.receives, 3) << "for 9 pieces: the first, all but the last, the last";
    EXPECT_EQ(line.elapsedUs(), pieces.back().atUs) << "the end of the reply is not waited past";

    // An exception ends after 5 bytes: its rest is not waited for as a read's.
    ScriptedLine exception({{3000, bytes({0x01, 0x83})}, {3000 + 3 * charUs, bytes({0x02, 0xC0, 0xF1})}});
    const reader::Collected e = collect(exception, {int(reply.size()), 1, 3, {}});
    EXPECT_EQ(e.end, End::Exception);
    EXPECT_EQ(exception.elapsedUs(), 3000 + 3 * charUs);
}

TEST(ReplyReader, AReusedResultKeepsItsBufferAndHoldsOnlyTheNewReply)
{
    const QByteArray stray = withCrc(bytes({0x02, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04}));
    reader::Collected c;
    ScriptedLine first({{3000, stray + kGood.left(4)}, {4000, kGood.mid(4) + bytes({0x55})}});
    reader::collectReply(kRead, milliseconds(100), kLine, first.start, first, &c);
    ASSERT_EQ(c.reply, kGood);
    const char* const buffer = c.reply.constData();

    ScriptedLine second({{2000, kGood.left(2)}, {7000, kGood.mid(2)}});
    reader::collectReply(kRead, milliseconds(100), kLine, second.start, second, &c);
    EXPECT_EQ(c.end, End::Complete);
    EXPECT_EQ(c.reply, kGood);
    EXPECT_TRUE(c.strays.isEmpty());
    EXPECT_EQ(c.lastByte, second.start + microseconds(7000));
    EXPECT_EQ(c.reply.constData(), buffer) << "the buffer was allocated anew";

    ScriptedLine silent({});
    reader::collectReply(kRead, milliseconds(100), kLine, silent.start, silent, &c);
    EXPECT_EQ(c.end, End::Timeout);
    EXPECT_TRUE(c.reply.isEmpty());
    EXPECT_EQ(c.lastByte, silent.start);
}

TEST(ReplyReader, HandsOverOnlyTheExpectedBytes)
{
    ScriptedLine line({{5000, kGood + bytes({0x55, 0x66})}});
    EXPECT_EQ(collect(line).reply, kGood);
}

TEST(ReplyReader, TimeoutRunsFromSendingAndCoversTheReplysWireTime)
{
    // 100 ms plus 9 characters at 19200 8E1 (5157 us).
    ScriptedLine silent({});
    const reader::Collected none = collect(silent);
    EXPECT_EQ(none.end, End::Timeout);
    EXPECT_TRUE(none.reply.isEmpty());
    EXPECT_EQ(silent.elapsedUs(), 105157);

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
    EXPECT_EQ(line.elapsedUs(), 4000);
}

TEST(ReplyReader, StrayOfKnownLengthIsCutOffAndTheRealReplyKept)
{
    const QByteArray stray = withCrc(bytes({0x02, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04}));
    ScriptedLine line({{3000, stray + kGood.left(4)}, {4000, kGood.mid(4)}});
    const reader::Collected c = collect(line);
    EXPECT_EQ(c.end, End::Complete);
    EXPECT_EQ(c.reply, kGood);
    ASSERT_EQ(c.strays.size(), 1);
    EXPECT_EQ(c.strays[0], stray);
}

TEST(ReplyReader, StrayOfUnknownLengthIsDroppedUntilTheLineIsSilent)
{
    // Noise in two pieces 1 ms apart (less than the gap), then the right
    // reply after a silence: the noise goes, the reply is taken.
    ScriptedLine line({{3000, bytes({0x07, 0x2B})}, {4000, bytes({0x01, 0x03})}, {9000, kGood}});
    const reader::Collected c = collect(line);
    EXPECT_EQ(c.end, End::Complete);
    EXPECT_EQ(c.reply, kGood);
    ASSERT_EQ(c.strays.size(), 1);
    EXPECT_EQ(c.strays[0], bytes({0x07, 0x2B, 0x01, 0x03}));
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
    ASSERT_EQ(c.strays.size(), 1);
    EXPECT_EQ(c.strays[0], earlier);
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
    EXPECT_EQ(got.strays, c.strays) << c.what;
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
        {"late reply of another function, then the reply, one buffer", {{3000, otherFunction + kGood}}, kRead,
         End::Complete, kGood, {otherFunction}},
        {"late reply of another function in pieces, then the reply",
         {{3000, otherFunction.left(5)}, {4000, otherFunction.mid(5) + kGood.left(2)}, {5000, kGood.mid(2)}}, kRead,
         End::Complete, kGood, {otherFunction}},
        {"a stray cut short by silence, then the reply", {{3000, otherFunction.left(5)}, {20000, kGood}}, kRead,
         End::Complete, kGood, {otherFunction.left(5)}},
        {"a stray still incomplete at the timeout", {{3000, otherFunction.left(5)}, {4000, otherFunction.mid(5, 1)}},
         kRead, End::Timeout, {}, {otherFunction.left(6)}},
        {"exception of the request's function ends at 5 bytes", {{3000, exception + bytes({0xEE, 0xEE})}}, kRead,
         End::Exception, exception, {}},
        {"exception of another function", {{3000, otherException}}, kRead, End::Timeout, {}, {otherException}},
        {"exception padded to the expected length goes to the driver", {{3000, padded}}, kRead, End::Complete, padded,
         {}},
        {"echo of another address", {{3000, otherAddress}}, write, End::Timeout, {}, {otherAddress}},
        {"refusal padded to 8 bytes", {{3000, paddedRefusal}}, write, End::Timeout, {}, {paddedRefusal}},
        {"refusal padded to 8 bytes, then the echo", {{3000, paddedRefusal}, {9000, request}}, write, End::Complete,
         request, {paddedRefusal}},
        {"remote: reply from another station", {{3000, otherStation}}, remote, End::Timeout, {}, {otherStation}},
        {"remote: reply from the station", {{3000, kGood}}, remote, End::Complete, kGood, {}},
    };
    for (const ReplyCase& c : cases) expectCollected(c);
}

// A slave that fell behind answers its backlog in order. Once it has
// answered an earlier request (a whole frame with a good CRC from the
// station), the last answer to the request before the deadline is the reply,
// so that an earlier request's answer of the same station, function and
// length is not taken for it. The deadline is 100 ms and a reply's wire time.
TEST(ReplyReader, AfterTheStationsEarlierAnswersTheLastAnswerBeforeTheDeadlineIsTheReply)
{
    const QByteArray earlier = withCrc(bytes({0x01, 0x04, 0x04, 0x00, 0x0B, 0x00, 0x15}));
    const QByteArray otherStation = withCrc(bytes({0x09, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04}));
    const QByteArray lookalike = withCrc(bytes({0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00}));
    QByteArray badCrc = lookalike;
    badCrc[7] = char(badCrc[7] ^ 0x01);
    const QByteArray exception = bytes({0x01, 0x83, 0x02, 0xC0, 0xF1});
    const QByteArray request = withCrc(bytes({0x01, 0x06, 0x9C, 0x53, 0x11, 0x11}));
    const QByteArray refusal = withCrc(bytes({0x01, 0x86, 0x04}));
    const QByteArray readRequest = withCrc(bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x02}));
    const wire::Expectation write{8, 1, 6, wire::writeEcho(request)};
    const long deadline = 100000 + 5157;      // 9 bytes at 573 us
    const long writeDeadline = 100000 + 4584;  // 8 bytes
    const ReplyCase cases[] = {
        {"nothing first: the first answer ends the reading", {{3000, lookalike}, {3100, kGood}}, kRead, End::Complete,
         lookalike, {}, 3000},
        {"another station's answer first: the first answer ends the reading",
         {{3000, otherStation + lookalike}, {3100, kGood}}, kRead, End::Complete, lookalike, {otherStation}, 3000},
        {"the echo of the request first, on a line that hears itself: the reply ends the reading",
         {{1000, readRequest}, {6000, kGood}}, kRead, End::Complete, kGood,
         {readRequest.left(5), readRequest.mid(5)}, 6000},
        {"a look-alike after an earlier answer, then this one's answer, one buffer",
         {{3000, earlier + lookalike + kGood}}, kRead, End::Complete, kGood, {earlier, lookalike}, deadline},
        {"this one's answer in pieces, a frame gap after the look-alike",
         {{3000, earlier + lookalike}, {6000, kGood.left(3)}, {6500, kGood.mid(3)}}, kRead, End::Complete, kGood,
         {earlier, lookalike}, deadline},
        {"an exception to this request after the look-alike", {{3000, earlier + lookalike}, {3100, exception}}, kRead,
         End::Exception, exception, {earlier, lookalike}, deadline},
        {"a late echo of the same write, then this write's refusal", {{3000, earlier}, {3100, request}, {3200, refusal}},
         write, End::Exception, refusal, {earlier, request}, writeDeadline},
        {"noise after the reply keeps the reply", {{3000, earlier + kGood}, {3100, bytes({0x00})}}, kRead,
         End::Complete, kGood, {earlier, bytes({0x00})}, deadline},
        {"a later answer with a bad CRC keeps the reply", {{3000, earlier + kGood}, {3100, badCrc}}, kRead,
         End::Complete, kGood, {earlier, badCrc}, deadline},
        {"a later answer after the deadline stays on the line", {{3000, earlier + kGood}, {200000, lookalike}}, kRead,
         End::Complete, kGood, {earlier}, deadline},
    };
    for (const ReplyCase& c : cases) expectCollected(c);
}

TEST(ReplyReader, DrainingDiscardsEveryFrameUntilItsEnd)
{
    // A late reply in two pieces less than a frame gap apart, another frame
    // after a silence, and bytes after the end of the drain, which stay on
    // the line.
    const QByteArray late = withCrc(bytes({0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x14}));
    ScriptedLine line({{3000, late.left(4)}, {4000, late.mid(4)}, {30000, bytes({0x07})}, {60000, bytes({0x08})}});
    const reader::Collected c =
        reader::drainLine(kLine, line.start + milliseconds(50), line);
    EXPECT_EQ(c.end, End::Timeout);
    EXPECT_TRUE(c.reply.isEmpty());
    EXPECT_EQ(c.strays, (QList<QByteArray>{late, bytes({0x07})}));
    EXPECT_EQ(line.elapsedUs(), 50000) << "the drain lasts its whole time";
    EXPECT_EQ(c.lastByte, line.start + microseconds(30000));

    ScriptedLine silent({});
    const reader::Collected none = reader::drainLine(kLine, silent.start + milliseconds(50), silent);
    EXPECT_TRUE(none.strays.isEmpty());
    EXPECT_EQ(silent.elapsedUs(), 50000);

    ScriptedLine failing({{3000, QByteArray(), true}});
    const reader::Collected failed =
        reader::drainLine(kLine, failing.start + milliseconds(50), failing);
    EXPECT_EQ(failed.end, End::PortFailed);
    EXPECT_EQ(failed.error, "gone");
}

}  // namespace
