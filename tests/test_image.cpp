// Packing between whole areas and byte strings, and WriteDataToLocal in the
// single image and in the per-station store.
#include "driver_fixture.h"
#include "time_limit.h"

#include <mutex>

#include <chrono>
#include <climits>
#include <initializer_list>
#include <utility>

namespace {

constexpr int kLastBit = kBitAreaBytes * 8 - 1;   // 65543
constexpr int kLastWord = kWordAreaWords - 1;     // 65535
constexpr int kLastUsBit = kWordAreaWords * 16 - 1;

using Changes = std::vector<std::pair<int, int>>;  // index, new value

// The cells of after that differ from before.
template <typename T>
Changes Diff(const std::vector<T>& before, const std::vector<T>& after)
{
    Changes out;
    for (size_t i = 0; i < after.size(); ++i)
        if (before[i] != after[i]) out.emplace_back(int(i), int(after[i]));
    return out;
}

// Heap arrays of exactly one area, so that AddressSanitizer sees any access
// beyond them.
struct BitArea {
    std::vector<unsigned char> cells = std::vector<unsigned char>(kBitAreaBytes);
};
struct WordArea {
    std::vector<unsigned short> cells = std::vector<unsigned short>(kWordAreaWords);
};

struct SetOp;
struct SetCase {
    const SetOp* op;
    const char* name;
    int fill;  // every cell's value before the call
    int first;
    QByteArray source;
    int count;
    Changes expected;
};

// A Set operation on one whole area, filled with `fill` first: the cells it changed.
struct SetOp {
    const char* name;
    Changes (*run)(int fill, int first, QByteArray source, int count);
};

template <typename Area, typename Cell, void (*Set)(int, Cell*, QByteArray*, int)>
Changes RunSet(int fill, int first, QByteArray source, int count)
{
    Area area;
    std::fill(area.cells.begin(), area.cells.end(), static_cast<Cell>(fill));
    const auto before = area.cells;
    Set(first, area.cells.data(), &source, count);
    return Diff(before, area.cells);
}

const SetOp kSetBitToUC{"SetBitToUC", RunSet<BitArea, unsigned char, SetBitToUC>};
const SetOp kSetBitToUS{"SetBitToUS", RunSet<WordArea, unsigned short, SetBitToUS>};
const SetOp kSetWordToUS{"SetWordToUS", RunSet<WordArea, unsigned short, SetWordToUS>};
const SetOp kSetWordToUI{"SetWordToUI", RunSet<WordArea, unsigned short, SetWordToUI>};

TEST(Packing, SetOperations)
{
    const QByteArray two = Bytes({0x78, 0x56, 0x34, 0x12, 0xDD, 0xCC, 0xBB, 0xAA});
    const SetCase cases[] = {
        {&kSetBitToUC, "1 sets, 0 and 7 clear", 0x00, 5, Bytes({1, 0, 7, 1}), 4, {{0, 0x20}, {1, 0x01}}},
        {&kSetBitToUC, "clears a set bit", 0xFF, 5, Bytes({1, 0, 7, 1}), 4, {{0, 0x3F}}},
        {&kSetBitToUC, "bits the source does not reach keep their value", 0xFF, 5, Bytes({1, 0, 7, 1}), 6,
         {{0, 0x3F}}},
        {&kSetBitToUC, "count below the source size", 0x00, 0, Bytes({1, 1, 1}), 2, {{0, 0x03}}},
        {&kSetBitToUC, "count 0", 0x00, 0, Bytes({1}), 0, {}},
        {&kSetBitToUC, "negative count", 0x00, 0, Bytes({1}), -3, {}},
        {&kSetBitToUC, "last bit of the area", 0x00, kLastBit, Bytes({1, 1}), 2, {{kBitAreaBytes - 1, 0x80}}},
        {&kSetBitToUC, "one past the last bit", 0x00, kLastBit + 1, Bytes({1}), 1, {}},
        {&kSetBitToUC, "negative first: only bits from 0 on", 0x00, -2, Bytes({1, 1, 1}), 3, {{0, 0x01}}},
        {&kSetBitToUC, "first near INT_MAX", 0x00, INT_MAX - 1, Bytes({1, 1, 1}), 3, {}},
        {&kSetBitToUC, "first INT_MIN", 0xFF, INT_MIN, Bytes({0, 0}), 2, {}},
        {&kSetBitToUC, "huge count stops at the source", 0x00, kLastBit - 1, QByteArray(10, 1), INT_MAX,
         {{kBitAreaBytes - 1, 0xC0}}},
        {&kSetBitToUS, "bits across a word boundary", 0x0001, 14, Bytes({1, 1, 0}), 3,
         {{0, 0xC001}, {1, 0x0000}}},
        {&kSetBitToUS, "short source", 0x0000, 0, Bytes({1}), 4, {{0, 0x0001}}},
        {&kSetBitToUS, "bits 8 to 15 of a word", 0x0000, 24, Bytes({1, 0, 0, 1, 0, 0, 0, 1}), 8,
         {{1, 0x8900}}},
        {&kSetBitToUS, "clearing bits 8 to 15 keeps the low byte", 0xFFFF, 24, QByteArray(8, 0), 8,
         {{1, 0x00FF}}},
        {&kSetBitToUS, "last bit of the array", 0x0000, kLastUsBit, Bytes({1, 1}), 2, {{kLastWord, 0x8000}}},
        {&kSetBitToUS, "negative first", 0x0000, -1, Bytes({1, 1}), 2, {{0, 0x0001}}},
        {&kSetBitToUS, "first near INT_MAX", 0x0000, INT_MAX, Bytes({1}), 1, {}},
        {&kSetWordToUS, "a lone last byte is ignored", 0, 10, Bytes({0x34, 0x12, 0x78}), 2, {{10, 0x1234}}},
        {&kSetWordToUS, "low byte first", 0, 0, Bytes({0xFF, 0x00, 0x00, 0xFF}), 2,
         {{0, 0x00FF}, {1, 0xFF00}}},
        {&kSetWordToUS, "count below the source", 0, 0, Bytes({1, 0, 2, 0}), 1, {{0, 1}}},
        {&kSetWordToUS, "count 0", 0, 0, Bytes({1, 0}), 0, {}},
        {&kSetWordToUS, "last word and one past", 0, kLastWord, Bytes({1, 0, 2, 0}), 2, {{kLastWord, 1}}},
        {&kSetWordToUS, "negative first", 0, -1, Bytes({1, 0, 2, 0}), 2, {{0, 2}}},
        {&kSetWordToUS, "first near INT_MAX", 0, INT_MAX - 1, Bytes({1, 0, 2, 0, 3, 0}), 3, {}},
        {&kSetWordToUS, "huge count", 0, kLastWord - 1, QByteArray(20, 1), INT_MAX,
         {{kLastWord - 1, 0x0101}, {kLastWord, 0x0101}}},
        {&kSetWordToUI, "high half in the lower word", 0, 0, Bytes({0x78, 0x56, 0x34, 0x12}), 2,
         {{0, 0x1234}, {1, 0x5678}}},
        {&kSetWordToUI, "odd count leaves the last word out", 0, 0, two, 3, {{0, 0x1234}, {1, 0x5678}}},
        {&kSetWordToUI, "count 4 moves two values", 0, 0, two, 4,
         {{0, 0x1234}, {1, 0x5678}, {2, 0xAABB}, {3, 0xCCDD}}},
        {&kSetWordToUI, "a value missing its fourth byte is left", 0, 0, two.left(7), 4,
         {{0, 0x1234}, {1, 0x5678}}},
        {&kSetWordToUI, "count 1 moves nothing", 0, 0, two, 1, {}},
        {&kSetWordToUI, "value straddling the end: only its high half", 0, kLastWord, two, 2,
         {{kLastWord, 0x1234}}},
        {&kSetWordToUI, "value straddling the start: only its low half", 0, -1, two, 2, {{0, 0x5678}}},
        {&kSetWordToUI, "first near INT_MAX", 0, INT_MAX - 2, two, 4, {}},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(std::string(c.op->name) + ": " + c.name);
        EXPECT_EQ(c.op->run(c.fill, c.first, c.source, c.count), c.expected);
    }
}

struct GetOp;
struct GetCase {
    const GetOp* op;
    const char* name;
    int first;
    int count;
    QByteArray dest;      // before the call
    std::string expected; // after, as hex
};

// Bits 8, 10 (byte 1 = 0x05) and the last two bits of the area are set.
BitArea BitPattern()
{
    BitArea a;
    a.cells[1] = 0x05;
    a.cells[kBitAreaBytes - 1] = 0xC0;
    return a;
}

// A word area with the given cells set.
WordArea WordsSet(std::initializer_list<std::pair<int, unsigned short>> cells)
{
    WordArea a;
    for (const auto& cell : cells) a.cells[size_t(cell.first)] = cell.second;
    return a;
}

// Bits 0, 11 and 15 of word 1, and bit 15 of the last word.
WordArea BitsInWords() { return WordsSet({{1, 0x8801}, {kLastWord, 0x8000}}); }

// Words 0, 10, 11 and the last word.
WordArea WordPattern() { return WordsSet({{0, 0x1111}, {10, 0x1234}, {11, 0x5678}, {kLastWord, 0xABCD}}); }

// The 32-bit value 0x12345678 in words 0 and 1, high half first, and the last word.
WordArea ValuePattern() { return WordsSet({{0, 0x1234}, {1, 0x5678}, {kLastWord, 0xABCD}}); }

// A Get operation on its area's pattern: the destination afterwards, as hex.
struct GetOp {
    const char* name;
    std::string (*run)(int first, int count, QByteArray dest);
};

template <typename Area, typename Cell, void (*Get)(QByteArray&, Cell*, int, int), Area (*Pattern)()>
std::string RunGet(int first, int count, QByteArray dest)
{
    Area area = Pattern();
    Get(dest, area.cells.data(), first, count);
    return Hex(dest);
}

const GetOp kGetBitFromUC{"GetBitFromUC", RunGet<BitArea, unsigned char, GetBitFromUC, BitPattern>};
const GetOp kGetBitFromUS{"GetBitFromUS", RunGet<WordArea, unsigned short, GetBitFromUS, BitsInWords>};
const GetOp kGetWordFromUS{"GetWordFromUS", RunGet<WordArea, unsigned short, GetWordFromUS, WordPattern>};
const GetOp kGetWordFromUI{"GetWordFromUI", RunGet<WordArea, unsigned short, GetWordFromUI, ValuePattern>};

TEST(Packing, GetOperations)
{
    const GetCase cases[] = {
        {&kGetBitFromUC, "bits 8 to 10", 8, 3, QByteArray(), "01 00 01"},
        {&kGetBitFromUC, "bytes past the written ones are kept", 8, 2, Bytes({9, 9, 9, 9}), "01 00 09 09"},
        {&kGetBitFromUC, "count 0 leaves the destination", 8, 0, Bytes({9}), "09"},
        {&kGetBitFromUC, "negative count", 8, -1, QByteArray(), ""},
        {&kGetBitFromUC, "last bits, then 0 past the end", kLastBit - 1, 4, QByteArray(), "01 01 00 00"},
        {&kGetBitFromUC, "negative first reads 0 before bit 0", -2, 3, QByteArray(), "00 00 00"},
        {&kGetBitFromUC, "first near INT_MAX", INT_MAX - 1, 3, Bytes({9, 9, 9, 9}), "00 00 00 09"},
        {&kGetBitFromUS, "bits across a word boundary", 15, 3, QByteArray(), "00 01 00"},
        {&kGetBitFromUS, "bits 8 to 15 of a word", 24, 8, QByteArray(), "00 00 00 01 00 00 00 01"},
        {&kGetBitFromUS, "last bit of the array and one past", kLastUsBit, 2, QByteArray(), "01 00"},
        {&kGetBitFromUS, "negative first", -1, 2, QByteArray(), "00 00"},
        {&kGetBitFromUS, "first near INT_MAX", INT_MAX, 2, QByteArray(), "00 00"},
        {&kGetWordFromUS, "two words into 10 bytes", 10, 2, QByteArray(10, 9),
         "34 12 78 56 09 09 09 09 09 09"},
        {&kGetWordFromUS, "into an empty destination", 10, 2, QByteArray(), "34 12 78 56"},
        {&kGetWordFromUS, "growing a short destination", 10, 2, Bytes({9}), "34 12 78 56"},
        {&kGetWordFromUS, "last word, then 0 past the end", kLastWord, 2, QByteArray(), "CD AB 00 00"},
        {&kGetWordFromUS, "negative first", -1, 2, QByteArray(), "00 00 11 11"},
        {&kGetWordFromUS, "first near INT_MAX", INT_MAX, 2, QByteArray(), "00 00 00 00"},
        {&kGetWordFromUI, "one value", 0, 2, QByteArray(), "78 56 34 12"},
        {&kGetWordFromUI, "count 1 gives the low half", 0, 1, QByteArray(), "78 56"},
        {&kGetWordFromUI, "odd count", 0, 3, QByteArray(), "78 56 34 12"},
        {&kGetWordFromUI, "count 0", 0, 0, Bytes({9}), "09"},
        {&kGetWordFromUI, "value straddling the end", kLastWord, 2, QByteArray(), "00 00 CD AB"},
        {&kGetWordFromUI, "count 1 at the last word reads past it", kLastWord, 1, QByteArray(), "00 00"},
        {&kGetWordFromUI, "value straddling the start", -1, 2, QByteArray(), "34 12 00 00"},
        {&kGetWordFromUI, "first near INT_MAX", INT_MAX - 1, 2, QByteArray(), "00 00 00 00"},
    };
    for (const GetCase& c : cases) {
        SCOPED_TRACE(std::string(c.op->name) + ": " + c.name);
        EXPECT_EQ(c.op->run(c.first, c.count, c.dest), c.expected);
    }
}

TEST(Packing, RoundTripsThroughTheByteString)
{
    WordArea area;
    QByteArray value = Bytes({0x78, 0x56, 0x34, 0x12, 0x01, 0x02, 0x03, 0x04});
    SetWordToUI(100, area.cells.data(), &value, 4);
    QByteArray back;
    GetWordFromUI(back, area.cells.data(), 100, 4);
    EXPECT_EQ(Hex(back), Hex(value));
    SetWordToUS(200, area.cells.data(), &value, 4);
    back.clear();
    GetWordFromUS(back, area.cells.data(), 200, 4);
    EXPECT_EQ(Hex(back), Hex(value));
}

// A read never covers more elements than one area holds, so a huge count
// cannot make the destination grow without bound.
TEST(Packing, HugeCountReadsAtMostOneArea)
{
    BitArea bits = BitPattern();
    WordArea words;
    QByteArray dest;
    GetBitFromUC(dest, bits.cells.data(), 0, INT_MAX);
    ASSERT_EQ(dest.size(), kBitAreaBytes * 8);
    EXPECT_EQ(dest[8], 1);
    EXPECT_EQ(dest[kLastBit], 1);
    dest.clear();
    GetWordFromUS(dest, words.cells.data(), kLastWord, INT_MAX);
    EXPECT_EQ(dest.size(), 2 * kWordAreaWords);
    dest.clear();
    GetWordFromUI(dest, words.cells.data(), 0, INT_MAX);
    EXPECT_EQ(dest.size(), 2 * kWordAreaWords);
    dest.clear();
    GetBitFromUS(dest, words.cells.data(), 0, INT_MAX);
    EXPECT_EQ(dest.size(), kWordAreaWords * 16);
}

// ---------------------------------------------------------------------------
// WriteDataToLocal
// ---------------------------------------------------------------------------

class WriteLocalTest : public DriverTest {
protected:
    static void Write(int area, int address, int count, const QByteArray& data, int station = 1)
    {
        RW_VAR var = MakeVar(area, address, count, station, 1);
        var.data = data;
        WriteDataToLocal(&var);
    }
    static const EXTENDVAR& Record(int station, int area, int address)
    {
        return PLC_driver.extendList[PLC_driver.extendIndex.value({station, area, address}, -1)];
    }
    static bool HasRecord(int station, int area, int address)
    {
        return PLC_driver.extendIndex.contains({station, area, address});
    }
};

TEST_F(WriteLocalTest, EachAreaReachesOnlyItsOwnArray)
{
    for (int area = 0; area <= 5; ++area) {
        SCOPED_TRACE(area);
        ResetDriver();
        SetComInfo(&info);
        Write(area, 1, 1, Bytes({1, 0}));
        for (int other = 0; other <= 2; ++other)
            EXPECT_EQ(PLC_driver.bitImage[other][0], other == area ? 0x02 : 0);
        for (int other = 3; other <= 5; ++other)
            EXPECT_EQ(PLC_driver.wordImage[other - 3][1], other == area ? 1 : 0);
    }
}

TEST_F(WriteLocalTest, BitsAndWordsFollowTheSourceBytes)
{
    Write(1, 5, 4, Bytes({1, 0, 7, 1}));
    EXPECT_EQ(PLC_driver.bitImage[1][0], 0x20);
    EXPECT_EQ(PLC_driver.bitImage[1][1], 0x01);
    Write(4, 10, 2, Bytes({0x34, 0x12, 0x78}));
    EXPECT_EQ(PLC_driver.wordImage[1][10], 0x1234);
    EXPECT_EQ(PLC_driver.wordImage[1][11], 0);
}

TEST_F(WriteLocalTest, AreasOutsideZeroToFiveChangeNothing)
{
    for (int area : {6, -1, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(area);
        Write(area, 0, 4, Bytes({1, 1, 1, 1, 1, 1, 1, 1}));
        info.multiStation = 1;
        Write(area, 0, 4, Bytes({1, 1, 1, 1, 1, 1, 1, 1}));
        info.multiStation = 0;
    }
    EXPECT_TRUE(ImageIsZero());
    EXPECT_TRUE(PLC_driver.extendList.isEmpty());
}

// Writes at the ends of the last arrays of the object: nothing beyond them
// (the neighbouring array, the store's index) may change.
TEST_F(WriteLocalTest, EndsOfTheAreas)
{
    Write(0, kLastBit, 3, Bytes({1, 1, 1}));
    EXPECT_EQ(PLC_driver.bitImage[0][kBitAreaBytes - 1], 0x80);
    EXPECT_EQ(PLC_driver.bitImage[1][0], 0);
    Write(4, kLastWord, 2, Bytes({1, 0, 2, 0}));
    EXPECT_EQ(PLC_driver.wordImage[1][kLastWord], 1);
    EXPECT_EQ(PLC_driver.wordImage[2][0], 0);
    Write(5, kLastWord, 3, Bytes({3, 0, 4, 0, 5, 0}));
    EXPECT_EQ(PLC_driver.wordImage[2][kLastWord], 3);
    Write(2, -1, 2, Bytes({1, 1}));
    EXPECT_EQ(PLC_driver.bitImage[2][0], 0x01);
    EXPECT_EQ(PLC_driver.bitImage[1][kBitAreaBytes - 1], 0);
    Write(3, -1, 2, Bytes({1, 0, 2, 0}));
    EXPECT_EQ(PLC_driver.wordImage[0][0], 2);
    EXPECT_EQ(PLC_driver.bitImage[2][kBitAreaBytes - 1], 0);
    Write(5, INT_MAX, INT_MAX, QByteArray(64, 1));
    Write(2, INT_MAX - 2, INT_MAX, QByteArray(64, 1));
    EXPECT_TRUE(PLC_driver.extendIndex.isEmpty());
}

TEST_F(WriteLocalTest, TakesDataMutexAndReleasesIt)
{
    RW_VAR var = MakeVar(4, 0, 1);
    var.data = Bytes({7, 0});
    std::unique_lock<std::mutex> hold(PLC_driver.dataMutex);
    TimeLimitedRun write([&var] { WriteDataToLocal(&var); });
    EXPECT_FALSE(write.Returned(std::chrono::milliseconds(100)));
    hold.unlock();
    ASSERT_TRUE(write.Returned(kTimeLimit));
    EXPECT_EQ(PLC_driver.wordImage[1][0], 7);
    ASSERT_TRUE(PLC_driver.dataMutex.try_lock());
    PLC_driver.dataMutex.unlock();
}

class WriteStationTest : public WriteLocalTest {
protected:
    void SetUp() override
    {
        WriteLocalTest::SetUp();
        info.multiStation = 1;
    }
};

TEST_F(WriteStationTest, BitGoesIntoItsGroupAsOneByte)
{
    Write(1, 13, 1, Bytes({1}));
    ASSERT_EQ(PLC_driver.extendList.size(), 1);
    EXPECT_EQ(Hex(Record(1, 1, 8).data), "20");
    Write(1, 8, 2, Bytes({1, 7}));  // 7 clears
    EXPECT_EQ(Hex(Record(1, 1, 8).data), "21");
    EXPECT_TRUE(ImageIsZero());
}

TEST_F(WriteStationTest, BitRecordsAreCreatedEvenWithoutSourceBytes)
{
    Write(0, 6, 4, Bytes({1}));
    EXPECT_EQ(Hex(Record(1, 0, 0).data), "40");
    EXPECT_EQ(Hex(Record(1, 0, 8).data), "00 00 00 00");
    EXPECT_EQ(PLC_driver.extendList.size(), 2);
}

TEST_F(WriteStationTest, BitRecordWithoutBytesTakesNoBit)
{
    const int index = ExtendFindSameVar(1, 2, 0);
    PLC_driver.extendList[index].data.clear();
    Write(2, 3, 1, Bytes({1}));
    EXPECT_TRUE(PLC_driver.extendList[index].data.isEmpty());
}

TEST_F(WriteStationTest, WordsNeedBothBytes)
{
    Write(4, 10, 2, Bytes({0x34, 0x12, 0x78}));
    EXPECT_EQ(Hex(Record(1, 4, 10).data), "34 12");
    EXPECT_FALSE(HasRecord(1, 4, 11));
    EXPECT_TRUE(ImageIsZero());
}

TEST_F(WriteStationTest, StationsAndAreasAreKeptApart)
{
    Write(4, 10, 1, Bytes({1, 0}), 1);
    Write(4, 10, 1, Bytes({2, 0}), 2);
    Write(5, 10, 1, Bytes({3, 0}), 1);
    EXPECT_EQ(Hex(Record(1, 4, 10).data), "01 00");
    EXPECT_EQ(Hex(Record(2, 4, 10).data), "02 00");
    EXPECT_EQ(Hex(Record(1, 5, 10).data), "03 00");
}

// Keys outside an area are neither written nor created.
TEST_F(WriteStationTest, EndsOfTheAreas)
{
    Write(1, kLastBit - 1, 4, Bytes({1, 1, 1, 1}));
    EXPECT_EQ(Hex(Record(1, 1, kLastBit - 7).data), "C0");
    Write(4, kLastWord, 2, Bytes({1, 0, 2, 0}));
    EXPECT_EQ(Hex(Record(1, 4, kLastWord).data), "01 00");
    EXPECT_EQ(PLC_driver.extendList.size(), 2);
    Write(1, -3, 4, Bytes({1, 1, 1, 1}));
    EXPECT_EQ(Hex(Record(1, 1, 0).data), "01");
    Write(4, -1, 2, Bytes({1, 0, 2, 0}));
    EXPECT_EQ(Hex(Record(1, 4, 0).data), "02 00");
    EXPECT_EQ(PLC_driver.extendList.size(), 4);
    Write(1, INT_MAX - 1, INT_MAX, QByteArray(8, 1));
    Write(4, INT_MAX - 1, INT_MAX, QByteArray(8, 1));
    Write(4, INT_MIN, INT_MAX, QByteArray(8, 1));
    EXPECT_EQ(PLC_driver.extendList.size(), 4);
    for (const EXTENDVAR& r : PLC_driver.extendList) EXPECT_GE(r.address, 0);
}

}  // namespace
