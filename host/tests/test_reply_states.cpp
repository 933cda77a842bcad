// The reply collector's states one event at a time: each frame state is
// reached with bytes on a fake clock, then one event is applied, and the state
// reached and what is handed over are checked against the transition table.
#include "reply_reader.h"

#include "test_bytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono;
using reader::Clock;
using reader::End;
using reader::FrameEvent;
using reader::FrameState;
using reader::Hold;

// At 8E1 a character is 11 bits with its start bit, so at 19200 baud it takes 573 us. The times
// below are worked out by hand from this line: a change here means new values for kGapUs and for
// each 573 and 5157.
const wire::LineSettings kLine{19200, 8, 'E', 1};
// Nine bytes: station 1, function 3, a count of 4, four data bytes and two of CRC. Its length,
// station and function match what expectationOf() asks for.
const QByteArray kGood = withCrc(bytes({0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x14}));
// Well formed and as long as kGood, but from station 2, so only its first byte tells it from the
// answer.
const QByteArray kStray = withCrc(bytes({0x02, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04}));
const QByteArray kNoise = bytes({0x07, 0x2B});
// Another station's header that tells a long frame.
const QByteArray kLongStrayHeader = bytes({0x02, 0x03, 0x40});
// As long as an exception reply (0x83 is function 3 with the high bit set), but the two closing
// bytes are not the CRC of the first three. No more bytes are due, so its gap turns it into a
// stray, while a short normal answer goes on waiting.
const QByteArray kDamagedException = bytes({0x01, 0x83, 0x02, 0x00, 0x00});

// Three and a half characters: 3.5 * 11 / 19200 s is 2005.2 us, rounded up.
const long kGapUs = 2006;
// 109455 us after the start. 5157 us is the wire time of nine characters, and four more character
// times and one gap are added to it.
const long kDeadlineUs = 100000 + 5157 + 4 * 573 + kGapUs;  // a 100 ms wait for 9 bytes
// 111461 us. A frame whose last byte came just before the deadline still has one gap's time in
// which to be delimited.
const long kHardEndUs = kDeadlineUs + kGapUs;
const long kAnyLengthHardEndUs = kHardEndUs - 5157;  // no reply's wire time is waited for
// A whole answer at 1000 us from a station that may be behind is held until then.
const long kHoldEndUs = 1000 + 2 * kGapUs + 5157;

// Read wants exactly nine bytes. AnyLength can know its frame's end only by the gap. Behind wants
// nine bytes too, but its answer is held after the gap instead of ending the collection.
enum class Kind { Read, AnyLength, Behind };

wire::Expectation expectationOf(Kind kind)
{
    // Nine is kGood.size(), and 1 and 3 are its first two bytes. If kGood changes, these and the
    // 5157 us in the times must follow.
    wire::Expectation e{9, 1, 3, {}};
    if (kind == Kind::AnyLength) e.length = -1;
    if (kind == Kind::Behind) e.stationMayBeBehind = true;
    return e;
}

// One call to the collector at a time on the fake clock. Because empty data stands for a wait, a
// row cannot express a read that returned nothing.
struct Piece {
    long atUs;
    QByteArray data;  // empty: a wait that ended without bytes
};

// What must hold after the step. While the collection goes on and nothing is held, end and reply
// are not compared, so the End::Timeout and empty reply in such rows are only fillers.
struct Outcome {
    FrameState to;
    bool done;
    End end;           // when done
    QByteArray reply;  // when done, or the held answer
    // The total since the start, not what the step added. In "Noise: more of it" the 1 was already
    // counted when the noise arrived, and the step leaves it at 1.
    int strays;        // strays counted after the step
    Hold hold = Hold::None;
    // False where the outcome depends on more than state and event. None with bytes leads to
    // Partial in the table, yet a whole kGood leads to Whole. Such a row checks the collector only
    // and does not count as cover for its pair.
    bool tableNext = true;  // the state reached is the table's next
};

struct Case {
    const char* name;
    Kind kind;
    std::vector<Piece> before;  // reaches `from`
    FrameState from;
    FrameEvent event;
    Piece step;  // the event: bytes, or a wait ending at its time
    Outcome out;
};

// Keeps the rows flat: the arguments from `to` onwards are gathered into the nested Outcome. A row
// that sets tableNext has to spell out hold first, as it comes earlier in the list.
Case row(const char* name, Kind kind, std::vector<Piece> before, FrameState from, FrameEvent event, Piece step,
         FrameState to, bool done, End end, QByteArray reply, int strays, Hold hold = Hold::None, bool tableNext = true)
{
    return {name,
            kind,
            std::move(before),
            from,
            event,
            std::move(step),
            {to, done, end, std::move(reply), strays, hold, tableNext}};
}

// Drives one collector through a row without sleeping or reading the real clock. Each row needs
// its own, since the collector carries its state, its strays and a held answer from one event to
// the next.
class Steps {
public:
    explicit Steps(Kind kind) : expect_(expectationOf(kind)), collector_(expect_, milliseconds(100), kLine, start_, &c_)
    {
    }

    bool apply(const Piece& p)
    {
        // Times in a row count from the start, not from the piece before, so a row must list its
        // pieces in rising order.
        const Clock::time_point at = start_ + microseconds(p.atUs);
        if (p.data.isEmpty()) return collector_.waited(at);
        // The bytes must be in the buffer before took(), which is given only the time. The buffer
        // is asked for at every piece because bytes that follow a held answer go to a spare one.
        collector_.buffer()->append(p.data);
        return collector_.took(at);
    }
    const reader::ReplyCollector& collector() const { return collector_; }
    const reader::Collected& collected() const { return c_; }

private:
    wire::Expectation expect_;
    Clock::time_point start_{seconds(1000)};
    reader::Collected c_;
    // Declared last because members are built in this order, and its constructor is given expect_,
    // start_ and the address of c_.
    reader::ReplyCollector collector_;
};

// With kItsGap at 3006 us, this brings a Behind collector to state None with kGood held. Rows that
// need a hold begin with the two.
const Piece kHeldAnswer{1000, kGood};
const Piece kItsGap{1000 + kGapUs, {}};

// A step's time decides which event it is. For Gap it falls exactly one gap after the last bytes,
// at 3006 us for bytes at 1000. For End and HoldEnd the last bytes come 1000 us before, under the
// 2006 of a gap: a partial answer at 108455 meets the deadline at 109455 with its gap still open.
// Behind rows reach the hold's end at 10169 us, long before the deadline. The constants used here
// must stay defined above, as they are initialised in order.
const std::vector<Case> kCases = {
    // Bytes
    row("None: an answer's start", Kind::Read, {}, FrameState::None, FrameEvent::Bytes, {1000, kGood.left(3)},
        FrameState::Partial, false, End::Timeout, {}, 0),
    row("None: another station's header", Kind::Read, {}, FrameState::None, FrameEvent::Bytes, {1000, kStray.left(3)},
        FrameState::Stray, false, End::Timeout, {}, 0, Hold::None, false),
    row("None: a header of no kind", Kind::Read, {}, FrameState::None, FrameEvent::Bytes, {1000, kNoise},
        FrameState::Noise, false, End::Timeout, {}, 1, Hold::None, false),
    row("None: a whole stray", Kind::Read, {}, FrameState::None, FrameEvent::Bytes, {1000, kStray}, FrameState::None,
        false, End::Timeout, {}, 1, Hold::None, false),
    row("None: a whole answer", Kind::Read, {}, FrameState::None, FrameEvent::Bytes, {1000, kGood}, FrameState::Whole,
        false, End::Timeout, {}, 0, Hold::None, false),
    row("None: an answer and more", Kind::Read, {}, FrameState::None, FrameEvent::Bytes, {1000, kGood + kNoise},
        FrameState::Glued, false, End::Timeout, {}, 0, Hold::None, false),
    row("Partial: still short", Kind::Read, {{1000, kGood.left(3)}}, FrameState::Partial, FrameEvent::Bytes,
        {1500, kGood.mid(3, 2)}, FrameState::Partial, false, End::Timeout, {}, 0),
    row("Partial: its rest", Kind::Read, {{1000, kGood.left(3)}}, FrameState::Partial, FrameEvent::Bytes,
        {1500, kGood.mid(3)}, FrameState::Whole, false, End::Timeout, {}, 0, Hold::None, false),
    row("Partial: past its length", Kind::Read, {{1000, kGood.left(3)}}, FrameState::Partial, FrameEvent::Bytes,
        {1500, kGood.mid(3) + kNoise}, FrameState::Glued, false, End::Timeout, {}, 0, Hold::None, false),
    row("Stray: short of its length", Kind::Read, {{1000, kStray.left(3)}}, FrameState::Stray, FrameEvent::Bytes,
        {1500, kStray.mid(3, 2)}, FrameState::Stray, false, End::Timeout, {}, 0),
    row("Stray: to its length, an answer after it", Kind::Read, {{1000, kStray.left(3)}}, FrameState::Stray,
        FrameEvent::Bytes, {1500, kStray.mid(3) + kGood.left(2)}, FrameState::Partial, false, End::Timeout, {}, 1,
        Hold::None, false),
    row("Whole: a byte before its gap", Kind::Read, {{1000, kGood}}, FrameState::Whole, FrameEvent::Bytes,
        {1500, kNoise.left(1)}, FrameState::Glued, false, End::Timeout, {}, 0),
    row("Noise: more of it", Kind::Read, {{1000, kNoise}}, FrameState::Noise, FrameEvent::Bytes, {1500, kGood},
        FrameState::Noise, false, End::Timeout, {}, 1),
    row("Glued: more of it", Kind::Read, {{1000, kGood + kNoise}}, FrameState::Glued, FrameEvent::Bytes, {1500, kNoise},
        FrameState::Glued, false, End::Timeout, {}, 0),
    // Gap
    row("None: silence", Kind::Read, {}, FrameState::None, FrameEvent::Gap, {1000 + kGapUs, {}}, FrameState::None,
        false, End::Timeout, {}, 0),
    row("Partial: any length is delimited", Kind::AnyLength, {{1000, kGood.left(3)}}, FrameState::Partial,
        FrameEvent::Gap, {1000 + kGapUs, {}}, FrameState::None, true, End::Silence, kGood.left(3), 0),
    row("Partial: a damaged exception is a stray", Kind::Read, {{1000, kDamagedException}}, FrameState::Partial,
        FrameEvent::Gap, {1000 + kGapUs, {}}, FrameState::None, false, End::Timeout, {}, 1),
    row("Partial: short, waits for its rest", Kind::Read, {{1000, kGood.left(3)}}, FrameState::Partial, FrameEvent::Gap,
        {1000 + kGapUs, {}}, FrameState::Partial, false, End::Timeout, {}, 0, Hold::None, false),
    row("Stray: shorter than it told", Kind::Read, {{1000, kStray.left(5)}}, FrameState::Stray, FrameEvent::Gap,
        {1000 + kGapUs, {}}, FrameState::None, false, End::Timeout, {}, 1),
    row("Stray: the run ends in an answer", Kind::Read, {{1000, kLongStrayHeader + kGood}}, FrameState::Stray,
        FrameEvent::Gap, {1000 + kGapUs, {}}, FrameState::None, false, End::Complete, kGood, 1, Hold::Held),
    row("Whole: delimited, the reply", Kind::Read, {{1000, kGood}}, FrameState::Whole, FrameEvent::Gap,
        {1000 + kGapUs, {}}, FrameState::None, true, End::Complete, kGood, 0),
    row("Whole: delimited, held", Kind::Behind, {kHeldAnswer}, FrameState::Whole, FrameEvent::Gap, kItsGap,
        FrameState::None, false, End::Complete, kGood, 0, Hold::Held),
    row("Noise: silence", Kind::Read, {{1000, kNoise}}, FrameState::Noise, FrameEvent::Gap, {1000 + kGapUs, {}},
        FrameState::None, false, End::Timeout, {}, 1),
    row("Noise: the run ends in an answer", Kind::Read, {{1000, kNoise + kGood}}, FrameState::Noise, FrameEvent::Gap,
        {1000 + kGapUs, {}}, FrameState::None, false, End::Complete, kGood, 1, Hold::Held),
    row("Glued: no reply", Kind::Read, {{1000, kGood + kNoise}}, FrameState::Glued, FrameEvent::Gap,
        {1000 + kGapUs, {}}, FrameState::None, true, End::Glued, kGood + kNoise, 0),
    // End: the deadline, or the hard end for a frame that awaits its gap; the
    // last bytes came less than a gap before it.
    row("None: the deadline", Kind::Read, {}, FrameState::None, FrameEvent::End, {kDeadlineUs, {}}, FrameState::None,
        true, End::Timeout, {}, 0),
    row("Partial: goes as it came", Kind::Read, {{kDeadlineUs - 1000, kGood.left(3)}}, FrameState::Partial,
        FrameEvent::End, {kDeadlineUs, {}}, FrameState::None, true, End::Timeout, kGood.left(3), 0),
    row("Partial: any length still coming fails", Kind::AnyLength, {{kAnyLengthHardEndUs - 1000, kGood.left(3)}},
        FrameState::Partial, FrameEvent::End, {kAnyLengthHardEndUs, {}}, FrameState::None, true, End::Glued, {}, 0),
    row("Stray: kept", Kind::Read, {{kDeadlineUs - 1000, kStray.left(5)}}, FrameState::Stray, FrameEvent::End,
        {kDeadlineUs, {}}, FrameState::None, true, End::Timeout, {}, 1),
    row("Whole: not delimited, a stray", Kind::Read, {{kHardEndUs - 1000, kGood}}, FrameState::Whole, FrameEvent::End,
        {kHardEndUs, {}}, FrameState::None, true, End::Timeout, {}, 1),
    row("Noise: the deadline", Kind::Read, {{kDeadlineUs - 1000, kNoise}}, FrameState::Noise, FrameEvent::End,
        {kDeadlineUs, {}}, FrameState::None, true, End::Timeout, {}, 1),
    row("Glued: no reply at the hard end", Kind::Read, {{kHardEndUs - 1000, kGood + kNoise}}, FrameState::Glued,
        FrameEvent::End, {kHardEndUs, {}}, FrameState::None, true, End::Glued, kGood + kNoise, 0),
    row("Whole, held: the held answer at the hard end", Kind::Behind,
        {kHeldAnswer, kItsGap, {kHardEndUs - 1000, kGood}}, FrameState::Whole, FrameEvent::End, {kHardEndUs, {}},
        FrameState::None, true, End::Complete, kGood, 1, Hold::Held),
    // The hold's end: bytes in the spare buffer less than a gap before it.
    row("None: the held answer", Kind::Behind, {kHeldAnswer, kItsGap}, FrameState::None, FrameEvent::HoldEnd,
        {kHoldEndUs, {}}, FrameState::None, true, End::Complete, kGood, 0, Hold::Held),
    row("Partial: may still decide", Kind::Behind, {kHeldAnswer, kItsGap, {kHoldEndUs - 1000, kGood.left(3)}},
        FrameState::Partial, FrameEvent::HoldEnd, {kHoldEndUs, {}}, FrameState::Partial, false, End::Complete, kGood, 0,
        Hold::Held),
    row("Stray: the held answer, the stray kept", Kind::Behind,
        {kHeldAnswer, kItsGap, {kHoldEndUs - 1000, kStray.left(3)}}, FrameState::Stray, FrameEvent::HoldEnd,
        {kHoldEndUs, {}}, FrameState::None, true, End::Complete, kGood, 1, Hold::Held),
    row("Whole: may still take its place", Kind::Behind, {kHeldAnswer, kItsGap, {kHoldEndUs - 1000, kGood}},
        FrameState::Whole, FrameEvent::HoldEnd, {kHoldEndUs, {}}, FrameState::Whole, false, End::Complete, kGood, 0,
        Hold::Held),
    row("Noise: the held answer", Kind::Behind, {kHeldAnswer, kItsGap, {kHoldEndUs - 1000, kNoise}}, FrameState::Noise,
        FrameEvent::HoldEnd, {kHoldEndUs, {}}, FrameState::None, true, End::Complete, kGood, 1, Hold::Held),
    row("Glued: waits for its gap", Kind::Behind, {kHeldAnswer, kItsGap, {kHoldEndUs - 1000, kGood + kNoise}},
        FrameState::Glued, FrameEvent::HoldEnd, {kHoldEndUs, {}}, FrameState::Glued, false, End::Complete, kGood, 0,
        Hold::Held),

};

TEST(ReplyStates, EveryStateAndEventLeadsWhereTheTableSays)
{
    // A set, so several rows for one pair, such as the two for Noise and Gap, count once.
    std::set<std::pair<FrameState, FrameEvent>> covered;
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        Steps s(k.kind);
        // An early end would leave the step to act on a finished collection, so this stops the
        // whole test, later rows included.
        for (const Piece& p : k.before) ASSERT_FALSE(s.apply(p));
        // Proves that the pieces before really led to `from`. Otherwise the step would test
        // another state's event under this row's name.
        ASSERT_EQ(s.collector().frameState(), k.from);
        const bool over = s.apply(k.step);
        const reader::Collected& c = s.collected();
        const Outcome& o = k.out;
        EXPECT_EQ(s.collector().frameState(), o.to);
        EXPECT_EQ(over, o.done);
        EXPECT_EQ(s.collector().done(), o.done);
        EXPECT_EQ(s.collector().hold(), o.hold);
        EXPECT_EQ(c.strayCount, o.strays);
        // A held answer is already in the result while done is still false: "Whole: delimited,
        // held" expects End::Complete and kGood there.
        if (o.done || o.hold != Hold::None) {
            EXPECT_EQ(c.end, o.end);
            EXPECT_EQ(c.reply, o.reply);
        }
        if (o.tableNext) {
            // The same `to` has been compared with the collector above, so table and collector
            // must agree with the row and thus with each other.
            EXPECT_EQ(reader::frameTransition(k.from, k.event).next, o.to);
            covered.insert({k.from, k.event});
        }
    }
    // The rows cover six states by four events, 24 pairs. A state or event added to the reader's
    // counts fails here until it has rows that follow the table.
    EXPECT_EQ(covered.size(), reader::kFrameStates * reader::kFrameEvents) << "a state and event with no case";
}

}  // namespace
