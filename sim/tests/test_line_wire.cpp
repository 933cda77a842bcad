// The emulated wire's schedule: back to back bytes, FIFO groups, turnaround
// and seeded noise, on a clock the test sets.
#include "line_wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace line {
namespace {

// Checks when bytes written to an emulated wire start, when they are handed over and what noise
// does to them, on times the tests pass in, so nothing here sleeps. A test queues bytes with
// write() at a chosen time, then takeAll() jumps from one due time to the next and gathers the
// results. Expected times are multiples of the character time c, which keeps the schedule readable
// at different baud rates.
constexpr Nanos kMs = 1000000;

// Parity, data bits and stop bits stay at the defaults of Framing. With a fifo of 1 every byte is
// a full group, so it is due at its own last bit and fifoIdle plays no part.
Direction makeDirection(int baud, int fifo = 1, int fifoIdle = 4, Noise noise = {}, uint64_t seed = 1)
{
    Framing f;
    f.baud = baud;
    return Direction(f, fifo, fifoIdle, NoiseSource(noise, seed));
}

// nextDue() answers INT64_MAX when nothing is waiting, which ends the loop. Asking takeDue() for
// exactly that time has to return the bytes due then, or the loop would not move on.
std::vector<WireByte> takeAll(Direction& d)
{
    std::vector<WireByte> all;
    while (d.nextDue() != INT64_MAX) {
        const auto due = d.takeDue(d.nextDue());
        all.insert(all.end(), due.begin(), due.end());
    }
    return all;
}

TEST(LineWire, CharacterTimeCountsStartParityAndStopBits)
{
    struct Case {
        int baud;
        char parity;
        int stopBits;
        Nanos expected;
    } cases[] = {
        {9600, 'E', 1, 1145833},  // 11 bits
        {19200, 'N', 1, 520833},  // 10 bits
        {19200, 'N', 2, 572916},  // 11 bits
        {115200, 'E', 1, 95486},
    };
    for (const Case& c : cases) {
        Framing f;
        f.baud = c.baud;
        f.parity = c.parity;
        f.stopBits = c.stopBits;
        // Fractions are cut, not rounded: 11 bits at 19200 baud take 572916.67 ns and 572916 is
        // expected.
        EXPECT_EQ(f.charTime(), c.expected) << c.baud << c.parity << c.stopBits;
    }
}

TEST(LineWire, BytesOfOneWriteGoBackToBackAndAreHandedOverAtTheirLastBit)
{
    Direction d = makeDirection(9600);
    const uint8_t bytes[] = {1, 2, 3};
    d.write(bytes, 3, 10 * kMs);
    const Nanos c = Framing{9600, 'E', 8, 1}.charTime();
    // One nanosecond before the first byte's last bit nothing may be handed over yet.
    EXPECT_TRUE(d.takeDue(10 * kMs + c - 1).empty());
    const auto all = takeAll(d);
    ASSERT_EQ(all.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i].start, 10 * kMs + Nanos(i) * c);
        EXPECT_EQ(all[i].handOver, 10 * kMs + Nanos(i + 1) * c);
        EXPECT_EQ(all[i].value, bytes[i]);
    }
    EXPECT_EQ(d.busyUntil(), 10 * kMs + 3 * c);
}

TEST(LineWire, AWriteWhileTheLineIsBusyWaitsForItAndOneAfterAPauseStartsAtOnce)
{
    Direction d = makeDirection(115200);
    const Nanos c = Framing{}.charTime();
    const uint8_t b = 0x55;
    d.write(&b, 1, 0);
    d.write(&b, 1, c / 2);   // waits for the first
    d.write(&b, 1, 10 * c);  // line idle
    const auto all = takeAll(d);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].start, c);
    EXPECT_EQ(all[2].start, 10 * c);
}

TEST(LineWire, TurnaroundDelaysTheFirstByte)
{
    Direction d = makeDirection(115200);
    const uint8_t b = 0x55;
    // The last argument is a point in time, not a delay added to the write: the byte starts at 3
    // ms, not at 4 ms.
    d.write(&b, 1, 1 * kMs, 3 * kMs);
    EXPECT_EQ(takeAll(d).at(0).start, 3 * kMs);
}

TEST(LineWire, FifoHandsOverFullGroupsAndTheRestAfterTheIdleTime)
{
    Direction d = makeDirection(115200, 16, 4);
    const Nanos c = Framing{}.charTime();
    // 40 bytes split into groups of 16, 16 and 8. The last 8 never fill a group, so they wait for
    // four silent characters after the end at 40c and are due at 44c.
    std::vector<uint8_t> bytes(40, 0xAA);
    d.write(bytes.data(), bytes.size(), 0);
    const auto all = takeAll(d);
    ASSERT_EQ(all.size(), 40u);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(all[i].handOver, 16 * c) << i;
    for (size_t i = 16; i < 32; ++i) EXPECT_EQ(all[i].handOver, 32 * c) << i;
    for (size_t i = 32; i < 40; ++i) EXPECT_EQ(all[i].handOver, 40 * c + 4 * c) << i;
}

TEST(LineWire, APartialGroupGrowsWhenTheNextByteComesWithinTheIdleTime)
{
    Direction d = makeDirection(115200, 16, 4);
    const Nanos c = Framing{}.charTime();
    const uint8_t b = 1;
    d.write(&b, 1, 0);
    // The byte ends at c and four idle characters follow, hence 5c. The next byte ends at 4c and
    // moves the hand-over of both to 8c.
    EXPECT_EQ(d.nextDue(), 5 * c);
    d.write(&b, 1, 3 * c);  // ends at 4c: within the idle time of the first
    EXPECT_EQ(d.nextDue(), 8 * c);
    // Nothing has been taken yet, so time alone must have closed the first group at 8c. This byte
    // ends at 21c and is due at 25c.
    d.write(&b, 1, 20 * c);  // after a hand-over: a group of its own
    const auto all = takeAll(d);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].handOver, 8 * c);
    EXPECT_EQ(all[1].handOver, 8 * c);
    EXPECT_EQ(all[2].handOver, 25 * c);
}

TEST(LineWire, WithoutAnIdleTimeTheRestOfAStreamIsHandedOverWithItsLastByte)
{
    Direction d = makeDirection(115200, 16, 0);
    const Nanos c = Framing{}.charTime();
    std::vector<uint8_t> bytes(20, 0xAA);
    d.write(bytes.data(), bytes.size(), 0);
    const auto all = takeAll(d);
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(all[15].handOver, 16 * c);
    EXPECT_EQ(all[16].handOver, 20 * c);
    EXPECT_EQ(all[19].handOver, 20 * c);
}

TEST(LineWire, NoiseRepeatsForASeedAndDamagesAboutItsShare)
{
    Noise n;
    n.flipRate = 0.1;
    n.loseRate = 0.05;
    // Each run builds a new Direction, so its noise starts again from the seed.
    auto run = [&](uint64_t seed) {
        Direction d = makeDirection(115200, 1, 4, n, seed);
        std::vector<uint8_t> bytes(10000, 0x00);
        d.write(bytes.data(), bytes.size(), 0);
        return takeAll(d);
    };
    const auto a = run(7), b = run(7), other = run(8);
    int flipped = 0, lost = 0, differs = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].fate, b[i].fate);
        EXPECT_EQ(a[i].value, b[i].value);
        differs += a[i].fate != other[i].fate;
        if (a[i].fate == Fate::Flipped) {
            ++flipped;
            EXPECT_EQ(__builtin_popcount(a[i].value), 1);  // one bit of the zero byte
        }
        lost += a[i].fate == Fate::Lost;
        if (a[i].fate != Fate::Flipped) {
            EXPECT_EQ(a[i].value, 0);
        }
    }
    // Loss goes first: 500 of 10000 bytes are lost, and a tenth of the other 9500 gives 950
    // flipped.
    EXPECT_NEAR(flipped, 0.95 * 0.1 * 10000, 150);
    EXPECT_NEAR(lost, 0.05 * 10000, 100);
    EXPECT_GT(differs, 0);
}

TEST(LineWire, ASilentLineLosesEveryByteForItsTime)
{
    Noise n;
    n.silentRate = 0.01;
    n.silentFor = 5 * kMs;
    Direction d = makeDirection(115200, 1, 4, n, 3);
    std::vector<uint8_t> bytes(5000, 0x11);
    d.write(bytes.data(), bytes.size(), 0);
    const auto all = takeAll(d);
    // Follows the silent spells: a lost byte outside a spell opens one, and each byte starting
    // within the next 5 ms must be lost too. At 95486 ns a character that is 53 bytes, counting
    // the first.
    Nanos silentFrom = -1;
    int spells = 0;
    for (const WireByte& b : all) {
        if (silentFrom >= 0 && b.start < silentFrom + n.silentFor) {
            EXPECT_EQ(b.fate, Fate::Lost) << b.start;
            continue;
        }
        silentFrom = -1;
        if (b.fate == Fate::Lost) {
            silentFrom = b.start;
            ++spells;
        }
    }
    EXPECT_GT(spells, 3);
}

}  // namespace
}  // namespace line
