// The cyclic, write and once-read request lists: appends, merges, caps, splits and repeats.
#include "driver_fixture.h"
#include "time_limit.h"

#include <chrono>
#include <climits>
#include <functional>

namespace {

using ListsTest = DriverTest;

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

// Runs `op` on another thread while the test holds listMutex. True when it is still waiting
// after a while, i.e. it takes the lock; it finishes once the lock is released.
bool WaitsForListLock(const std::function<void()>& op)
{
    std::unique_lock<std::mutex> hold(PLC_driver.listMutex);
    TimeLimitedRun run(op);
    const bool waited = !run.Returned(std::chrono::milliseconds(50));
    hold.unlock();
    return waited && run.Returned(kTimeLimit);
}

// True when `op` finishes while the test holds listMutex, i.e. it does not take the lock.
bool RunsWhileListLocked(const std::function<void()>& op)
{
    std::unique_lock<std::mutex> hold(PLC_driver.listMutex);
    TimeLimitedRun run(op);
    const bool finished = run.Returned(kTimeLimit);
    hold.unlock();
    return finished;
}

TEST_F(ListsTest, ExportsTakeListMutexAndReleaseIt)
{
    RW_VAR read = MakeVar(4, 0, 1);
    RW_VAR write = MakeVar(4, 0, 1);
    RW_VAR once = MakeVar(4, 0, 1);
    once.addressText = "0";
    RW_VAR direct = MakeVar(4, 0, 1);
    QList<VarDesc> vars{VarDesc{0, 3, 1, 0, 0, "200", "v", 1}};
    const std::function<void()> ops[] = {
        [&] { AddListReadVar(&read); },
        [&] { AddListWriteVar(&write, 0); },
        [&] { AddListWriteVar(&write, 1); },
        [&] { AddListOnceReadVar(&once, 0); },
        [&] { AddListOnceReadVar(&direct, 1); },
        [&] { ReCreatReadVarList(&vars); },
    };
    for (const auto& op : ops) EXPECT_TRUE(WaitsForListLock(op));
    EXPECT_TRUE(PLC_driver.listMutex.try_lock());
    PLC_driver.listMutex.unlock();
}

TEST_F(ListsTest, AppendReadVarAndRefusedOnceReadsTakeNoLock)
{
    RW_VAR read = MakeVar(4, 0, 1);
    EXPECT_TRUE(RunsWhileListLocked([&] { EXPECT_EQ(AppendReadVar(&read), 1); }));
    RW_VAR refused = MakeVar(0, 0, 1);
    refused.addressText = "12";  // bit area without a full stop
    EXPECT_TRUE(RunsWhileListLocked([&] { EXPECT_EQ(AddListOnceReadVar(&refused, 0), 0); }));
}

// ---------------------------------------------------------------------------
// Cyclic reads
// ---------------------------------------------------------------------------

TEST_F(ListsTest, AddListReadVarAppendsCopiesWithoutLimit)
{
    RW_VAR var = MakeVar(0, 83, 5);  // stored as given, not shaped
    var.label = "x";
    for (int i = 1; i <= 1100; ++i) ASSERT_EQ(AddListReadVar(&var), i);
    var.label = "changed";
    const RW_VAR& stored = PLC_driver.readList.at(0);
    EXPECT_EQ(stored.label, QString("x"));
    EXPECT_EQ(stored.address, 83);
    EXPECT_EQ(stored.count, 5);
}

// ---------------------------------------------------------------------------
// Writes
// ---------------------------------------------------------------------------

// A write entry: its identity and a tag carried in channel and data, to tell entries apart.
struct W {
    int station, area, address, count, tag;
};

RW_VAR Write(const W& w)
{
    RW_VAR v = MakeVar(w.area, w.address, w.count, w.station, 1);
    v.channel = w.tag;
    v.data = Bytes({w.tag});
    return v;
}

bool operator==(const W& a, const W& b)
{
    return a.station == b.station && a.area == b.area && a.address == b.address &&
           a.count == b.count && a.tag == b.tag;
}

void PrintTo(const W& w, std::ostream* os)
{
    *os << "{st " << w.station << " area " << w.area << " @" << w.address << " n" << w.count
        << " tag " << w.tag << "}";
}

std::vector<W> WriteEntries()
{
    std::vector<W> out;
    for (const RW_VAR& v : PLC_driver.writeList)
        out.push_back(
            {v.station, v.area, v.address, v.count, static_cast<unsigned char>(v.data[0])});
    return out;
}

struct WriteCase {
    const char* name;
    std::vector<W> before;
    W record;
    int mode;
    int result;
    std::vector<W> after;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

const W A{1, 4, 100, 1, 1};
const W B{1, 4, 200, 2, 2};

const WriteCase kWriteCases[] = {
    {"EmptyListAppends", {}, B, 0, 1, {B}},
    {"SingleEntryIsNotCompared", {B}, {1, 4, 200, 2, 9}, 0, 2, {B, {1, 4, 200, 2, 9}}},
    {"MatchReplacesInPlace", {A, B}, {1, 4, 200, 2, 9}, 0, 2, {A, {1, 4, 200, 2, 9}}},
    {"AnyModeButOneMerges", {A, B}, {1, 4, 200, 2, 9}, 7, 2, {A, {1, 4, 200, 2, 9}}},
    {"HeadIsNeverReplaced", {A, B}, {1, 4, 100, 1, 9}, 0, 3, {A, B, {1, 4, 100, 1, 9}}},
    {"FirstMatchOnly", {A, B, {1, 4, 200, 2, 3}}, {1, 4, 200, 2, 9}, 0, 3,
     {A, {1, 4, 200, 2, 9}, {1, 4, 200, 2, 3}}},
    {"OtherStation", {A, B}, {2, 4, 200, 2, 9}, 0, 3, {A, B, {2, 4, 200, 2, 9}}},
    {"OtherArea", {A, B}, {1, 5, 200, 2, 9}, 0, 3, {A, B, {1, 5, 200, 2, 9}}},
    {"OtherAddress", {A, B}, {1, 4, 201, 2, 9}, 0, 3, {A, B, {1, 4, 201, 2, 9}}},
    {"OtherCount", {A, B}, {1, 4, 200, 3, 9}, 0, 3, {A, B, {1, 4, 200, 3, 9}}},
    {"ModeOneAppends", {A, B}, {1, 4, 200, 2, 9}, 1, 3, {A, B, {1, 4, 200, 2, 9}}},
};

class WriteMerge : public ListsTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteMerge, MergesOrAppends)
{
    const WriteCase& c = GetParam();
    for (const W& w : c.before) PLC_driver.writeList.append(Write(w));
    RW_VAR record = Write(c.record);
    EXPECT_EQ(AddListWriteVar(&record, c.mode), c.result);
    EXPECT_EQ(WriteEntries(), c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteMerge, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ListsTest, MergedWriteTakesEveryFieldOfTheRecord)
{
    PLC_driver.writeList.append(Write(A));
    PLC_driver.writeList.append(Write(B));
    RW_VAR record = Write(B);
    record.channel = 5;
    record.requestTag = 6;
    record.operation = 7;
    record.remoteMode = 1;
    record.linkId = 8;
    record.result = 9;
    record.label = "new";
    record.addressText = "400";
    record.extra1 = -1;
    record.extra2 = 3;
    record.data = Bytes({0x34, 0x12, 0x78, 0x56});
    ASSERT_EQ(AddListWriteVar(&record, 0), 2);
    const RW_VAR& merged = PLC_driver.writeList.at(1);
    EXPECT_EQ(merged.channel, 5);
    EXPECT_EQ(merged.requestTag, 6);
    EXPECT_EQ(merged.operation, 7);
    EXPECT_EQ(merged.remoteMode, 1);
    EXPECT_EQ(merged.linkId, 8);
    EXPECT_EQ(merged.result, 9);
    EXPECT_EQ(merged.label, QString("new"));
    EXPECT_EQ(merged.addressText, QString("400"));
    EXPECT_EQ(merged.extra1, -1);
    EXPECT_EQ(merged.extra2, 3);
    EXPECT_EQ(Hex(merged.data), "34 12 78 56");
    record.data[0] = 0;  // the list holds its own copy
    EXPECT_EQ(Hex(PLC_driver.writeList.at(1).data), "34 12 78 56");
}

TEST_F(ListsTest, WriteCapHoldsForMergingButNotForModeOne)
{
    for (int i = 0; i < 1023; ++i) PLC_driver.writeList.append(Write({1, 4, i, 1, 0}));
    RW_VAR fresh = Write({1, 4, 5000, 1, 1});
    EXPECT_EQ(AddListWriteVar(&fresh, 0), 1024);  // the 1024th entry still goes in
    RW_VAR another = Write({1, 4, 6000, 1, 2});
    EXPECT_EQ(AddListWriteVar(&another, 0), 1024);  // dropped
    EXPECT_EQ(PLC_driver.writeList.last().address, 5000);
    RW_VAR pending = Write({1, 4, 500, 1, 3});
    EXPECT_EQ(AddListWriteVar(&pending, 0), 1024);  // a full list still merges
    EXPECT_EQ(static_cast<int>(PLC_driver.writeList.at(500).data[0]), 3);
    EXPECT_EQ(AddListWriteVar(&another, 1), 1025);
    EXPECT_EQ(AddListWriteVar(&another, 0), 1025);  // now a match, merged in place
    RW_VAR third = Write({1, 4, 7000, 1, 4});
    EXPECT_EQ(AddListWriteVar(&third, 0), 1025);
}

// ---------------------------------------------------------------------------
// Once-reads
// ---------------------------------------------------------------------------

struct Block {
    int address, count;
};

bool operator==(const Block& a, const Block& b)
{
    return a.address == b.address && a.count == b.count;
}

void PrintTo(const Block& b, std::ostream* os)
{
    *os << "(" << b.address << ", " << b.count << ")";
}

std::vector<Block> OnceBlocks()
{
    std::vector<Block> out;
    for (const RW_VAR& v : PLC_driver.onceReadList) out.push_back({v.address, v.count});
    return out;
}

RW_VAR OnceRead(int area, const char* text, int count)
{
    RW_VAR v = MakeVar(area, -7, count, 9);
    v.addressText = text;
    v.channel = 2;
    v.requestTag = 3;
    v.extra1 = -1;
    v.extra2 = 5;
    v.label = "once";
    return v;
}

struct OnceCase {
    const char* name;
    int area;
    const char* text;
    int count;
    int blockSize;
    std::vector<Block> blocks;
};

void PrintTo(const OnceCase& c, std::ostream* os) { *os << c.name; }

const OnceCase kOnceCases[] = {
    {"BitStartRoundsDownToAByte", 0, "10.3", 10, 64, {{80, 2}}},
    {"BitCountOnAByteBoundaryGainsAByte", 0, "0.0", 8, 64, {{0, 2}}},
    {"BitSplit", 1, "0.0", 1000, 64, {{0, 64}, {512, 62}}},
    {"WordSplitWithRemainder", 4, "200", 150, 64, {{100, 64}, {164, 64}, {228, 22}}},
    {"WordSplitExact", 4, "200", 128, 64, {{100, 64}, {164, 64}}},
    {"WordCountZeroQueuesNothing", 3, "200", 0, 64, {}},
    {"NegativeCountIsOneBlock", 4, "200", -5, 64, {{100, -5}}},
    {"LargeNegativeCountIsOneBlock", 4, "200", -200, 64, {{100, -200}}},
    {"WordBlockSizeZeroCountsAsOne", 4, "200", 3, 0, {{100, 1}, {101, 1}, {102, 1}}},
    {"BitBlockSizeZeroCountsAsOne", 0, "0.0", 16, 0, {{0, 1}, {8, 1}, {16, 1}}},
    {"NegativeBlockSizeCountsAsOne", 5, "0", 2, -3, {{0, 1}, {1, 1}}},
    // Blocks after the first stop at the end of the area.
    {"WordStopsAtTheLastWord", 4, "131068", 10, 1, {{65534, 1}, {65535, 1}}},
    {"WordStartingNearTheEnd", 4, "131000", 150, 64, {{65500, 64}}},
    {"BitStopsAtTheLastByte", 2, "8192.0", 16, 1, {{65536, 1}}},
    {"HugeBitCount", 0, "8191.7", INT_MAX, 64, {{65528, 64}}},
    {"HugeBitAddress", 1, "268435455.7", 1, 1, {{2147483640, 1}}},
    {"HugeWordAddress", 5, "2147483647", 200, 64, {{1073741823, 64}}},
};

class OnceSplit : public ListsTest, public ::testing::WithParamInterface<OnceCase> {};

TEST_P(OnceSplit, ShapesAndSplits)
{
    const OnceCase& c = GetParam();
    info.blockSize = c.blockSize;
    RW_VAR record = OnceRead(c.area, c.text, c.count);
    EXPECT_EQ(AddListOnceReadVar(&record, 0), static_cast<int>(c.blocks.size()));
    EXPECT_EQ(OnceBlocks(), c.blocks);
    for (const RW_VAR& v : PLC_driver.onceReadList) {
        EXPECT_EQ(v.area, c.area);
        EXPECT_EQ(v.station, 1);  // defaultStation
        EXPECT_EQ(v.channel, 2);
        EXPECT_EQ(v.requestTag, 3);
        EXPECT_EQ(v.extra1, 0);
        EXPECT_EQ(v.extra2, 0);
        EXPECT_EQ(v.label, QString("once"));
    }
    // The caller's record is left at the last block.
    EXPECT_EQ(record.station, 1);
    EXPECT_EQ(record.extra1, 0);
    EXPECT_EQ(record.extra2, 0);
    if (!c.blocks.empty()) {
        EXPECT_EQ(record.address, c.blocks.back().address);
        EXPECT_EQ(record.count, c.blocks.back().count);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OnceSplit, ::testing::ValuesIn(kOnceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ListsTest, OnceReadKeepsItsStationWithMultiStation)
{
    info.multiStation = 1;
    RW_VAR record = OnceRead(4, "200", 1);
    AddListOnceReadVar(&record, 0);
    EXPECT_EQ(PLC_driver.onceReadList.at(0).station, 9);
}

struct Request {
    int channel, tag, station, count;
};

struct RepeatCase {
    const char* name;
    Request first, second;
    int multiStation;
    int sizeAfterFirst, sizeAfterSecond;
};

void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

const RepeatCase kRepeatCases[] = {
    {"SameRequestQueuesNothing", {2, 3, 9, 150}, {2, 3, 9, 150}, 0, 3, 3},
    {"OtherTag", {2, 3, 9, 150}, {2, 4, 9, 150}, 0, 3, 6},
    {"OtherChannel", {2, 3, 9, 150}, {1, 3, 9, 150}, 0, 3, 6},
    {"OtherStation", {2, 3, 9, 150}, {2, 3, 8, 150}, 1, 3, 6},
    {"StationIgnoredWithoutMultiStation", {2, 3, 9, 150}, {2, 3, 8, 150}, 0, 3, 3},
    {"OnlyNewBlocksOfALongerRequest", {2, 3, 9, 128}, {2, 3, 9, 150}, 0, 2, 3},
    {"LastBlockOfAnotherCountIsNew", {2, 3, 9, 100}, {2, 3, 9, 150}, 0, 2, 4},
};

class OnceRepeat : public ListsTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(OnceRepeat, SuppressesRepeatsOfQueuedBlocks)
{
    const RepeatCase& c = GetParam();
    info.multiStation = c.multiStation;
    const std::pair<Request, int> steps[] = {{c.first, c.sizeAfterFirst},
                                             {c.second, c.sizeAfterSecond}};
    for (const auto& [request, size] : steps) {
        RW_VAR record = OnceRead(4, "200", request.count);
        record.channel = request.channel;
        record.requestTag = request.tag;
        record.station = request.station;
        EXPECT_EQ(AddListOnceReadVar(&record, 0), size);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OnceRepeat, ::testing::ValuesIn(kRepeatCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ListsTest, OnceReadRepeatCheckIncludesTheHead)
{
    RW_VAR first = OnceRead(4, "200", 1);
    AddListOnceReadVar(&first, 0);
    RW_VAR again = OnceRead(4, "200", 1);
    EXPECT_EQ(AddListOnceReadVar(&again, 0), 1);
}

TEST_F(ListsTest, RefusedOnceReadsLeaveListAndRecordAlone)
{
    const RW_VAR refused[] = {
        OnceRead(0, "12", 4),   // bit area without a full stop
        OnceRead(3, "-3", 4),   // negative word
        OnceRead(1, "-1.0", 4),
        OnceRead(1, "268435456.0", 4),  // bit number beyond int
        OnceRead(7, "100", 4),  // no such area
        OnceRead(-1, "100", 4),
    };
    PLC_driver.onceReadList.append(OnceRead(4, "0", 1));
    for (const RW_VAR& original : refused) {
        RW_VAR record = original;
        EXPECT_EQ(AddListOnceReadVar(&record, 0), 0)
            << record.area << " " << qPrintable(record.addressText);
        EXPECT_EQ(record.address, -7);
        EXPECT_EQ(record.count, 4);
        EXPECT_EQ(record.station, 9);
        EXPECT_EQ(record.extra1, -1);
        EXPECT_EQ(record.extra2, 5);
    }
    EXPECT_EQ(PLC_driver.onceReadList.size(), 1);
}

TEST_F(ListsTest, ModeOneQueuesTheRecordAsItIs)
{
    RW_VAR record = OnceRead(7, "not an address", 5000);
    EXPECT_EQ(AddListOnceReadVar(&record, 1), 1);
    EXPECT_EQ(AddListOnceReadVar(&record, 1), 2);  // no repeat check either
    const RW_VAR& queued = PLC_driver.onceReadList.at(0);
    EXPECT_EQ(queued.area, 7);
    EXPECT_EQ(queued.address, -7);
    EXPECT_EQ(queued.count, 5000);
    EXPECT_EQ(queued.station, 9);
    EXPECT_EQ(queued.extra1, -1);
    EXPECT_EQ(queued.extra2, 5);
}

TEST_F(ListsTest, OnceReadCapDropsBlocksButNotModeOne)
{
    for (int i = 0; i < 1022; ++i) PLC_driver.onceReadList.append(OnceRead(4, "0", i + 1));
    RW_VAR record = OnceRead(4, "200", 150);  // three blocks, room for two
    EXPECT_EQ(AddListOnceReadVar(&record, 0), 1024);
    EXPECT_EQ(PLC_driver.onceReadList.last().address, 164);
    EXPECT_EQ(record.address, 228);  // the record still ends at the last block
    EXPECT_EQ(record.count, 22);
    RW_VAR more = OnceRead(4, "1000", 1);
    EXPECT_EQ(AddListOnceReadVar(&more, 0), 1024);
    EXPECT_EQ(AddListOnceReadVar(&more, 1), 1025);
}

TEST_F(ListsTest, HugeOnceReadFillsTheListAndStops)
{
    info.blockSize = 32;
    RW_VAR record = OnceRead(4, "0", INT_MAX);
    EXPECT_EQ(AddListOnceReadVar(&record, 0), 1024);
    EXPECT_EQ(PLC_driver.onceReadList.last().address, 1023 * 32);
    EXPECT_EQ(record.address, 65504);  // last block within the area
    EXPECT_EQ(record.count, 32);
}

}  // namespace
