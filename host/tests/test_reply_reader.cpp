// Collecting replies over a scripted line: a fake clock and a list of byte
// arrivals, so every timing rule is checked without sleeping.
#include "reply_reader.h"

#include "test_bytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono;
using reader::Clock;
using reader::End;

// Bytes that arrive at a time after the end of sending; fail ends in a port failure.
struct Arrival {
    long atUs;
    QByteArray data;
    bool fail = false;
};

class ScriptedLine {
public:
    explicit ScriptedLine(std::vector<Arrival> script) : script_(std::move(script)) {}
    Clock::time_point start{Clock::duration(seconds(1000))};
    Clock::time_point now = start;

    reader::ReceiveFn receive()
    {
        return [this](QByteArray* into, Clock::time_point deadline, QString* error) {
            if (next_ < script_.size()) {
                const Arrival& a = script_[next_];
                const auto at = start + microseconds(a.atUs);
                if (at <= deadline) {
                    now = std::max(now, at);
                    ++next_;
                    if (a.fail) {
                        *error = "gone";
                        return reader::Wait::Failed;
                    }
                    into->append(a.data);
                    return reader::Wait::Data;
                }
            }
            now = std::max(now, deadline);
            return reader::Wait::Timeout;
        };
    }
    reader::NowFn clock()
    {
        return [this] { return now; };
    }
    long elapsedUs() const { return long(duration_cast<microseconds>(now - start).count()); }

private:
    std::vector<Arrival> script_;
    size_t next_ = 0;
};

const wire::LineSettings kLine{19200, 8, 'E', 1};  // gap 2006 us, 573 us a character
const QByteArray kGood = withCrc(bytes({0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x14}));
const wire::Expectation kRead{9, 1, 3, true, {}};

reader::Collected collect(ScriptedLine& line, const wire::Expectation& expect = kRead, int timeoutMs = 100)
{
    return reader::collectReply(expect, milliseconds(timeoutMs), kLine, line.start, line.receive(), line.clock());
}

TEST(ReplyReader, StopsAsSoonAsTheExpectedLengthIsThere)
{
    ScriptedLine line({{5000, kGood.left(3)}, {6000, kGood.mid(3)}, {7000, bytes({0x55})}});
    const reader::Collected c = collect(line);
    EXPECT_EQ(c.end, End::Complete);
    EXPECT_EQ(c.reply, kGood);
    EXPECT_EQ(line.elapsedUs(), 6000);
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
    const wire::Expectation write{8, 1, 6, true, wire::writeEcho(request)};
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

TEST(ReplyReader, RemoteRepliesAreNotJudgedByStation)
{
    const QByteArray other = withCrc(bytes({0x09, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04}));
    ScriptedLine line({{3000, other}});
    const wire::Expectation remote{9, 1, -1, false, {}};
    EXPECT_EQ(collect(line, remote).reply, other);
}

TEST(ReplyReader, AnyLengthEndsAtTheFirstFrameGap)
{
    const wire::Expectation any{-1, 1, 3, true, {}};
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

}  // namespace
