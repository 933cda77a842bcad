// Write accounting of the soak, its written values and its torn-value check.
#include "soak.h"

#include "test_bytes.h"

#include <gtest/gtest.h>

#include <QSet>

#include <string>
#include <vector>

namespace {

using soak::Outcome;
using tags::DisplayType;
using tags::Tag;

// The test ledger is built with this channel number, and results carry it when they belong to a
// write. A result on kRead stands for a cyclic read, which finishes no write but can still drop
// queued ones when it fails.
constexpr int kWrite = 2;  // the host's write channel
constexpr int kRead = 0;

Tag tag(int area, int count, DisplayType type, const char* text = "0")
{
    // The station is left at the tag's default. Tests that depend on another station set it
    // themselves.
    Tag t;
    t.label = "t";
    t.area = area;
    t.count = count;
    t.type = type;
    t.addressText = text;
    return t;
}

// One event as the host's threads report it. Writes are named by the order
// in which they were made (0, 1, ...).
struct Step {
    // Queue makes both ledger calls, queueing() and queued(), in one step. Begin makes only the
    // first and leaves the write half queued until End or Refuse, so that exchanges and results
    // can fall between the two calls.
    enum Kind { Queue, Begin, End, Refuse, Exchange, Result, Settle, Stop } kind;
    int write = -1;  // Queue/Begin: the tag; End/Refuse: the write; Result: the write or -1
    int station = 1;
    int requests = 1;  // Queue/Begin; Result: the code
    int channel = kWrite;
};
Step queue(int tagIndex, int station, int requests) { return {Step::Queue, tagIndex, station, requests}; }
Step begin(int tagIndex, int station, int requests) { return {Step::Begin, tagIndex, station, requests}; }
Step end(int write) { return {Step::End, write}; }
Step refuse(int write) { return {Step::Refuse, write}; }
Step exchange() { return {Step::Exchange}; }
// A result for request of write w; w -1: a cyclic read of the station.
Step result(int code, int w, int station = 1) { return {Step::Result, w, station, code, w < 0 ? kRead : kWrite}; }
Step settle() { return {Step::Settle}; }
Step stop() { return {Step::Stop}; }

// What one closed write must look like. The write is named by the order in which it was made, and
// the test translates that into the ledger's id.
struct Expected {
    int write;
    Outcome outcome;
    int code;
};

struct Case {
    const char* name;
    // False: a failure drops the queued writes of all stations. True: it drops only those of the
    // station whose result failed.
    bool perStation;
    std::vector<Step> steps;
    std::vector<Expected> closed;  // in the order they close
    // Results that arrive for a write that is already closed. They are counted apart and don't
    // change the write's outcome.
    long strays;
};

// Each case replays a list of steps into a fresh ledger, then compares what closed, in order, and
// checks that the totals add up.
TEST(SoakLedger, EachWriteEndsDoneFailedDroppedOrLost)
{
    // In these cases code 1 finishes one request, 0 is a repeat and changes nothing, and 11, 41,
    // 43 and 71 are failures. A write that was still between queueing() and queued() when an
    // exchange started or failed is uncertain: the failure may or may not have dropped it. With
    // two requests it ends Done if two good results follow, and Dropped with code 0 if only one
    // has come by settle(). A further failure, such as 71, drops it with that code.
    const Case cases[] = {
        {"an answered write is done", false, {queue(0, 1, 1), exchange(), result(1, 0)}, {{0, Outcome::Done, 0}}, 0},
        {"repeats count for nothing",
         false,
         {queue(0, 1, 1), exchange(), result(0, 0), exchange(), result(0, 0), exchange(), result(1, 0)},
         {{0, Outcome::Done, 0}},
         0},
        {"a write of three requests fails with its second; the third is dropped with it",
         false,
         {queue(0, 1, 3), exchange(), result(1, 0), exchange(), result(43, 0)},
         {{0, Outcome::Failed, 43}},
         0},
        {"a failed read drops every queued write",
         false,
         {queue(0, 1, 1), queue(1, 2, 2), exchange(), result(41, -1)},
         {{0, Outcome::Dropped, 41}, {1, Outcome::Dropped, 41}},
         0},
        {"per station, a failure drops only that station's writes",
         true,
         {queue(0, 1, 1), queue(1, 2, 1), exchange(), result(41, -1, 2), exchange(), result(1, 0)},
         {{1, Outcome::Dropped, 41}, {0, Outcome::Done, 0}},
         0},
        {"queued while a failing exchange ran: kept when all its requests come",
         false,
         {exchange(), begin(0, 1, 2), result(41, -1), end(0), exchange(), result(1, 0), exchange(), result(1, 0)},
         {{0, Outcome::Done, 0}},
         0},
        {"queued while a failing exchange ran, one request never comes: dropped at settle",
         false,
         {exchange(), begin(0, 1, 2), result(41, -1), end(0), exchange(), result(1, 0), settle()},
         {{0, Outcome::Dropped, 0}},
         0},
        {"SetRegisterData returned before queued(): still uncertain, not dropped at once",
         false,
         {begin(0, 1, 1), exchange(), end(0), result(11, -1), exchange(), result(1, 0)},
         {{0, Outcome::Done, 0}},
         0},
        {"uncertain, then certainly dropped by the next failure",
         false,
         {exchange(), begin(0, 1, 1), result(41, -1), end(0), exchange(), result(71, -1)},
         {{0, Outcome::Dropped, 71}},
         0},
        {"its requests may finish before SetRegisterData returns",
         false,
         {begin(0, 1, 2), exchange(), result(1, 0), exchange(), result(1, 0), end(0)},
         {{0, Outcome::Done, 0}},
         0},
        {"a write neither finished nor dropped is lost",
         false,
         {queue(0, 1, 1), exchange(), result(1, -1), settle()},
         {{0, Outcome::Lost, 0}},
         0},
        {"a request of a dropped write that still comes is a stray",
         false,
         {queue(0, 1, 2), exchange(), result(41, -1), exchange(), result(1, 0)},
         {{0, Outcome::Dropped, 41}},
         1},
        {"nothing queued: refused", false, {begin(0, 1, 1), refuse(0)}, {{0, Outcome::Refused, 0}}, 0},
        {"stopped with writes open: unconfirmed, or failed when a request of it failed",
         true,
         {queue(0, 1, 1), exchange(), begin(1, 2, 2), result(43, 1, 2), end(1), stop()},
         {{0, Outcome::Unconfirmed, 0}, {1, Outcome::Failed, 43}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        soak::WriteLedger ledger(c.perStation, kWrite);
        // Maps the order of the writes to ledger ids. It gets one entry for each queueing() call,
        // refused writes included, so its size is also the expected number of writes made.
        std::vector<int> ids;
        for (const Step& s : c.steps) {
            switch (s.kind) {
            case Step::Queue:
                // Here s.write is the tag index. In End, Refuse and Result steps it is an index
                // into ids.
                ids.push_back(ledger.queueing(size_t(s.write), s.station, s.requests, QByteArray()));
                ledger.queued(ids.back(), true);
                break;
            case Step::Begin:
                ids.push_back(ledger.queueing(size_t(s.write), s.station, s.requests, QByteArray()));
                break;
            case Step::End: ledger.queued(ids[size_t(s.write)], true); break;
            case Step::Refuse: ledger.queued(ids[size_t(s.write)], false); break;
            case Step::Exchange: ledger.exchangeStarts(); break;
            case Step::Result:
                // For a Result step the requests field holds the code. The station is passed as
                // well, since a read result has no write from which it could be found.
                ledger.result(s.requests, s.channel, s.write < 0 ? -1 : ids[size_t(s.write)], s.station);
                break;
            case Step::Settle: ledger.settle(); break;
            case Step::Stop: ledger.stop(); break;
            }
        }
        const std::vector<soak::Closed> closed = ledger.takeClosed();
        // This has to stop the test on a mismatch, because the loop below indexes both lists with
        // the same i.
        ASSERT_EQ(closed.size(), c.closed.size());
        for (size_t i = 0; i < closed.size(); ++i) {
            EXPECT_EQ(closed[i].id, ids[size_t(c.closed[i].write)]) << i;
            // Outcomes are compared by name, so a mismatch prints a word and not a number.
            EXPECT_EQ(soak::outcomeName(closed[i].outcome), std::string(soak::outcomeName(c.closed[i].outcome))) << i;
            EXPECT_EQ(closed[i].code, c.closed[i].code) << i;
        }
        const soak::Counts n = ledger.counts();
        EXPECT_EQ(n.strays, c.strays);
        // Every case ends with no write open; those whose results alone don't get there finish
        // with settle() or stop().
        EXPECT_EQ(n.open, 0);
        EXPECT_EQ(n.made, long(ids.size()));
        // Each write ends in exactly one outcome. In the last case two are made, one unconfirmed
        // and one failed. Strays stay out of the sum, as they are results and not writes.
        EXPECT_EQ(n.done + n.failed + n.dropped + n.refused + n.lost + n.unconfirmed, n.made);
    }
}

// Follows one write of two requests on tag 3 from queueing to closing. isOpen() is asked by tag
// index, while results are matched by the id that queueing() returned.
TEST(SoakLedger, TagStaysOpenUntilItsWriteIsAccountedForAndIdsAreApart)
{
    soak::WriteLedger ledger(false, kWrite);
    const int a = ledger.queueing(3, 1, 2, bytes({1, 0}));
    ledger.queued(a, true);
    // Ids start at kFirstId, so a result with a lower number can be told from one of the ledger's
    // own writes.
    EXPECT_GE(a, soak::kFirstId);
    EXPECT_TRUE(ledger.isOpen(3));
    EXPECT_FALSE(ledger.isOpen(4));
    ledger.exchangeStarts();
    ledger.result(1, kWrite, a, 1);
    EXPECT_TRUE(ledger.isOpen(3)) << "one of two requests finished";
    // Results of other requests on the write channel (the host's own
    // writes, tags below kFirstId) are not the ledger's.
    ledger.result(1, kWrite, 5, 1);
    ledger.exchangeStarts();
    ledger.result(1, kWrite, a, 1);
    EXPECT_FALSE(ledger.isOpen(3));
    const soak::Counts n = ledger.counts();
    EXPECT_EQ(n.made, 1);
    EXPECT_EQ(n.done, 1);
    // The result numbered 5 was ignored outright: it neither finished a request nor counted as a
    // stray.
    EXPECT_EQ(n.strays, 0);
    const std::vector<soak::Closed> closed = ledger.takeClosed();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].tag, 3u);
    EXPECT_EQ(closed[0].bytes, bytes({1, 0}));
    // takeClosed() hands over each closed write once and leaves the list empty.
    EXPECT_TRUE(ledger.takeClosed().empty());
    // The same tag gets a new id for its next write, so a late result of the old write can't be
    // credited to the new one.
    EXPECT_NE(ledger.queueing(3, 1, 1, QByteArray()), a);
}

// Bits take one request each. Registers are packed up to the limit in words given as the second
// argument, rounded up: 10 words at 8 a request make 2, and five U32 values are 10 words, which at
// 4 a request make 3.
TEST(SoakValues, RequestsPerWriteFollowTheDriversSplitting)
{
    EXPECT_EQ(soak::requestsFor(tag(1, 5, DisplayType::Bit, "0.0"), 8), 5);
    EXPECT_EQ(soak::requestsFor(tag(2, 3, DisplayType::Bit, "2.0"), 8), 3);
    EXPECT_EQ(soak::requestsFor(tag(4, 10, DisplayType::U16), 8), 2);
    EXPECT_EQ(soak::requestsFor(tag(4, 8, DisplayType::U16), 8), 1);
    EXPECT_EQ(soak::requestsFor(tag(4, 5, DisplayType::U32), 4), 3);  // 10 words
    EXPECT_EQ(soak::requestsFor(tag(5, 2, DisplayType::Hex), 8), 1);
}

// Word i of a write holds serial + 1 + i modulo 65536, low byte first. Serial 0x1FF gives 0x200,
// 0x201 and 0x202; serial 65535 wraps to 0, 1 and 2.
TEST(SoakValues, EveryWriteLeavesOtherWordsThanTheWritesBeforeIt)
{
    const Tag words = tag(4, 3, DisplayType::U16);
    EXPECT_EQ(soak::writeBytes(words, 0), bytes({1, 0, 2, 0, 3, 0}));
    EXPECT_EQ(soak::writeBytes(words, 0x1FF), bytes({0, 2, 1, 2, 2, 2}));
    EXPECT_EQ(soak::writeBytes(words, 65535), bytes({0, 0, 1, 0, 2, 0}));
    QSet<QByteArray> seen;
    // The first word alone must differ in all 5000 writes, so a value read back points to one of
    // them.
    for (long serial = 0; serial < 5000; ++serial) seen.insert(soak::writeBytes(words, serial).left(2));
    EXPECT_EQ(seen.size(), 5000);

    const Tag bits = tag(1, 5, DisplayType::Bit, "0.0");
    QSet<QByteArray> patterns;
    // Five bits have only 32 patterns, so bit writes can't be unique for long; the test asks only
    // that they vary.
    for (long serial = 0; serial < 32; ++serial) {
        const QByteArray b = soak::writeBytes(bits, serial);
        ASSERT_EQ(b.size(), 5);
        for (char c : b) EXPECT_TRUE(c == 0 || c == 1);
        patterns.insert(b);
    }
    EXPECT_GT(patterns.size(), 8) << "bit writes change from write to write";
}

// A paired value is 32 bits wide: the low word holds the number, the high word its bitwise
// complement. A reader that sees halves of two different writes finds that they no longer match.
TEST(SoakValues, PairedTagsHoldAWordAndItsComplement)
{
    const Tag pair = tag(4, 2, DisplayType::U32);
    EXPECT_TRUE(soak::isPaired(pair));
    EXPECT_TRUE(soak::isPaired(tag(4, 1, DisplayType::S32)));
    EXPECT_FALSE(soak::isPaired(tag(3, 1, DisplayType::U32))) << "input registers are not written";
    EXPECT_FALSE(soak::isPaired(tag(5, 1, DisplayType::U32))) << "read from another table than written";
    EXPECT_FALSE(soak::isPaired(tag(4, 1, DisplayType::Float)));
    EXPECT_FALSE(soak::isPaired(tag(4, 2, DisplayType::U16)));

    const QByteArray written = soak::writeBytes(pair, 4);
    // Serial 4 gives 5 with 0xFFFA, then 6 with 0xFFF9, each word low byte first.
    EXPECT_EQ(written, bytes({5, 0, 0xFA, 0xFF, 6, 0, 0xF9, 0xFF}));
    EXPECT_FALSE(soak::pairTorn(pair, written));
    // The check needs only the bytes read, not the serial: 0 with 0xFFFF and 0x1234 with 0xEDCB
    // both match.
    EXPECT_FALSE(soak::pairTorn(pair, bytes({0, 0, 0xFF, 0xFF, 0x34, 0x12, 0xCB, 0xED})));
    QByteArray torn = written;
    // Byte 6 lies in the second value's complement word, which turns from 0xFFF9 into 0xFF07 and
    // no longer matches 6.
    torn[6] = 7;  // the second value's low word from another write
    EXPECT_TRUE(soak::pairTorn(pair, torn));
    // Zeros don't pass as a pair, since the complement of 0 is 0xFFFF.
    EXPECT_TRUE(soak::pairTorn(pair, bytes({0, 0, 0, 0})));
}

// The line holds id, outcome, code, label, station, area, address and values. Words are printed
// unsigned whatever the tag's type: 0xFFFF of an S16 tag appears as 65535, not -1.
TEST(SoakValues, AccountingLineHoldsTheRawUnits)
{
    Tag words = tag(4, 2, DisplayType::S16, "200");
    words.label = "hold";
    words.station = 2;
    soak::Closed c;
    // kFirstId is 16777216, so this id prints as 16777223.
    c.id = soak::kFirstId + 7;
    c.bytes = bytes({0xFF, 0xFF, 0x34, 0x12});
    c.outcome = Outcome::Dropped;
    c.code = 41;
    EXPECT_EQ(soak::accountingLine(c, words), QStringLiteral("16777223 dropped 41 hold 2 4 200 65535,4660"));
    Tag bits = tag(1, 3, DisplayType::Bit, "0.5");
    bits.label = "coils";
    // A bit tag has one byte per bit, and each is printed as its own value.
    c.bytes = bytes({1, 0, 1});
    c.outcome = Outcome::Done;
    c.code = 0;
    EXPECT_EQ(soak::accountingLine(c, bits), QStringLiteral("16777223 done 0 coils 1 1 0.5 1,0,1"));
}

}  // namespace
