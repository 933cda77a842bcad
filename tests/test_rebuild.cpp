// Rebuilding the cyclic read list from the host's variables, on one station and on several.
#include "driver_fixture.h"
#include "reference_sort.h"

#include <climits>
#include <random>
#include <set>
#include <tuple>

namespace {

// Checks how host variables become the blocks of the cyclic read list, and how the sort orders
// list entries. Short variable tables are turned into VarDesc lists, passed to ReCreatReadVarList,
// and the resulting PLC_driver.readList is read back as plain entries for comparison. The exact
// tables pin down single cases, while the random test checks that the blocks cover all the
// requested bits and words. The fixture's info and the global driver are shared state, so
// multiStation and blockSize must be set before a rebuild.
struct Var {
    int area;
    int station;
    // Areas 0 to 2 take "byte.bit", so "10.3" is bit 8 * 10 + 3 = 83. Areas 3 to 5 take a byte
    // address that is halved, so "200" is word 100.
    const char* text;
    // Counted in bits for areas 0 to 2 and in words for areas 3 to 5, unlike the count of a
    // finished bit block, which is in bytes.
    int count;
    const char* label;  // null: the text
};

QList<VarDesc> Descs(const std::vector<Var>& vars)
{
    QList<VarDesc> out;
    for (const Var& v : vars) {
        // The braces zero the fields that are not set below, so no case depends on leftover
        // values.
        VarDesc d{};
        d.area = static_cast<uint8_t>(v.area);
        d.station = static_cast<uint8_t>(v.station);
        d.addressText = v.text;
        // The label decides which variable a merged block is named after, so cases that merge give
        // each variable its own.
        d.label = v.label ? v.label : v.text;
        d.count = v.count;
        out.append(d);
    }
    return out;
}

// The part of a read list entry that the tables compare. In bit areas the address is a bit number
// and the count is in bytes: {0, 1, 160, 3} covers bits 160 to 183. In word areas both are in
// words.
struct Entry {
    int area, station, address, count;
    std::string label;
};

// EXPECT_EQ on two vectors of entries needs this. A field added to Entry must be added on both
// sides here, or differences in it go unnoticed.
bool operator==(const Entry& a, const Entry& b)
{
    return std::tie(a.area, a.station, a.address, a.count, a.label) ==
           std::tie(b.area, b.station, b.address, b.count, b.label);
}

// GoogleTest finds this by argument lookup and uses it in failure messages, so it has to stay in
// the namespace of Entry.
void PrintTo(const Entry& e, std::ostream* os)
{
    *os << "{area " << e.area << " st " << e.station << " @" << e.address << " n" << e.count
        << " '" << e.label << "'}";
}

// Copies the list in its stored order, so a comparison also fails when the right blocks come out
// in the wrong order.
std::vector<Entry> ReadEntries()
{
    std::vector<Entry> out;
    for (const RW_VAR& v : PLC_driver.readList)
        out.push_back({v.area, v.station, v.address, v.count, v.label.toStdString()});
    return out;
}

class RebuildTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // Must follow the base SetUp, which prepares the driver and info. Tests that need another
        // limit overwrite it before they rebuild.
        info.blockSize = 16;
    }
};

// ---------------------------------------------------------------------------
// Block lists
// ---------------------------------------------------------------------------

struct RebuildCase {
    const char* name;
    int multiStation;
    // The largest block, in words for word areas and in bytes for bit areas. Zero acts as 1.
    int blockSize;
    std::vector<Var> vars;
    // On several stations this equals the number of entries built; on one station it is 0 however
    // many there are.
    int result;
    std::vector<Entry> entries;
};

void PrintTo(const RebuildCase& c, std::ostream* os) { *os << c.name; }

// Word blocks run from the first word to the last word needed: words 100-101, 102 and 105 give 100
// with count 6, while adding 120-123 would need 24 words, over the limit of 16. Bit blocks start
// at the byte of their first bit. When the end falls on a byte boundary a byte can be added: bits
// 0 to 15 joined from 0.0 and 1.7 give 16 / 8 + 1 = 3 bytes. Area 0 is cut at 8 bytes where area 2
// reaches 9 with the same blockSize.
const RebuildCase kRebuildCases[] = {
    // One station: groups by area, earlier variable first among equal addresses.
    {"WordGapsAreReadAlong", 0, 16,
     {{3, 1, "200", 2, "a"}, {3, 1, "210", 1, "b"}, {3, 1, "240", 4, "c"}, {3, 1, "204", 1, "d"}},
     0, {{3, 1, 100, 6, "a"}, {3, 1, 120, 4, "c"}}},
    {"WordOverlapJoins", 0, 16, {{3, 1, "200", 10, "a"}, {3, 1, "210", 10, "b"}}, 0,
     {{3, 1, 100, 15, "a"}}},
    {"WordOverlapBeyondTheLimitStaysApart", 0, 12, {{3, 1, "200", 10, "a"}, {3, 1, "210", 10, "b"}},
     0, {{3, 1, 100, 10, "a"}, {3, 1, 105, 10, "b"}}},
    {"WordJoinOfExactlyTheLimitIsOneBlock", 0, 15, {{3, 1, "200", 10, "a"}, {3, 1, "210", 10, "b"}},
     0, {{3, 1, 100, 15, "a"}}},
    {"WordSameAddressEarlierVariableNamesTheBlock", 0, 16,
     {{3, 1, "200", 2, "first"}, {3, 1, "200", 5, "second"}}, 0, {{3, 1, 100, 5, "first"}}},
    {"WordLongVariableIsCut", 0, 64, {{4, 1, "200", 150, "v"}}, 0,
     {{4, 1, 100, 64, "v"}, {4, 1, 164, 64, "v"}, {4, 1, 228, 22, "v"}}},
    {"BitNeighboursShareAByte", 0, 8,
     {{0, 1, "10.3", 1, "a"}, {0, 1, "10.5", 1, "b"}, {0, 1, "20.0", 16, "c"}}, 0,
     {{0, 1, 80, 1, "a"}, {0, 1, 160, 3, "c"}}},
    {"BitVariableInsideAnother", 0, 16, {{0, 1, "0.0", 16, "a"}, {0, 1, "0.5", 1, "b"}}, 0,
     {{0, 1, 0, 2, "a"}}},
    {"BitJoinWithinAByte", 0, 16, {{0, 1, "0.0", 1, "a"}, {0, 1, "1.4", 1, "b"}}, 0,
     {{0, 1, 0, 2, "a"}}},
    {"BitJoinEndingOnAByteBoundaryGainsAByte", 0, 16,
     {{0, 1, "0.0", 1, "a"}, {0, 1, "1.7", 1, "b"}}, 0, {{0, 1, 0, 3, "a"}}},
    {"BitArea0IsCutAtTheBitLimit", 0, 8, {{0, 1, "0.0", 100, "v"}}, 0,
     {{0, 1, 0, 8, "v"}, {0, 1, 64, 5, "v"}}},
    {"BitArea2IsCutAtBlockSizeBits", 0, 8, {{2, 1, "0.0", 100, "v"}}, 0,
     {{2, 1, 0, 9, "v"}, {2, 1, 72, 4, "v"}}},
    {"AreasInFixedOrder", 0, 16,
     {{5, 1, "10", 1, "e"}, {0, 1, "0.0", 1, "z"}, {3, 1, "20", 1, "t"}}, 0,
     {{0, 1, 0, 1, "z"}, {3, 1, 10, 1, "t"}, {5, 1, 5, 1, "e"}}},
    {"UnservableVariablesAreSkipped", 0, 16,
     {{7, 1, "100", 1, "x"}, {1, 1, "12", 1, "x"}, {0, 1, "-1.0", 1, "x"}, {3, 1, "-4", 1, "x"},
      {1, 1, "268435456.0", 1, "x"}, {4, 1, "8", 1, "ok"}},
     0, {{4, 1, 4, 1, "ok"}}},
    {"WordCountZeroStartsABlock", 0, 16, {{3, 1, "200", 0, "v"}}, 0, {{3, 1, 100, 0, "v"}}},
    // A negative count names nothing to read; merged, it would shrink the block before it.
    {"NegativeCountIsSkipped", 0, 16,
     {{3, 1, "200", 16, "a"}, {3, 1, "300", -1000, "x"}, {1, 1, "1.2", 1, "b"}, {1, 1, "463.7", INT_MIN, "y"}},
     0, {{1, 1, 8, 1, "b"}, {3, 1, 100, 16, "a"}}},
    {"StationIsTheDefault", 0, 16, {{3, 9, "200", 1, "v"}}, 0, {{3, 1, 100, 1, "v"}}},
    {"BlockSizeZeroCountsAsOne", 0, 0, {{3, 1, "200", 3, "w"}, {0, 1, "0.0", 10, "b"}}, 0,
     {{0, 1, 0, 1, "b"}, {0, 1, 8, 1, "b"}, {3, 1, 100, 1, "w"}, {3, 1, 101, 1, "w"},
      {3, 1, 102, 1, "w"}}},
    {"HugeAddressesAndCounts", 0, 16,
     {{1, 1, "268435455.7", INT_MAX, "a"}, {1, 1, "268435455.0", 1, "b"},
      {3, 1, "2147483647", INT_MAX, "w"}},
     0, {{1, 1, 2147483640, 1, "b"}, {1, 1, 2147483640, 17, "a"}, {3, 1, 1073741823, 16, "w"}}},

    // Several stations: groups by station and area in the order their keys first occur, later
    // variable first among equal addresses.
    {"StationsStayApart", 1, 16, {{3, 1, "200", 1, "a"}, {3, 2, "202", 1, "b"}}, 2,
     {{3, 1, 100, 1, "a"}, {3, 2, 101, 1, "b"}}},
    {"GroupsInTheOrderKeysFirstOccur", 1, 16,
     {{3, 2, "400", 1, "p"}, {3, 1, "200", 1, "q"}, {3, 2, "200", 1, "r"}}, 3,
     {{3, 2, 100, 1, "r"}, {3, 2, 200, 1, "p"}, {3, 1, 100, 1, "q"}}},
    {"MultiSameAddressLaterVariableNamesTheBlock", 1, 16,
     {{3, 1, "200", 2, "first"}, {3, 1, "200", 5, "second"}}, 1, {{3, 1, 100, 5, "second"}}},
    {"MultiWordJoinOfExactlyTheLimitIsOneBlock", 1, 16,
     {{4, 1, "200", 4, "a"}, {4, 1, "224", 4, "b"}}, 1, {{4, 1, 100, 16, "a"}}},
    {"MultiWordLongVariableIsCut", 1, 64, {{4, 1, "200", 150, "v"}}, 3,
     {{4, 1, 100, 64, "v"}, {4, 1, 164, 64, "v"}, {4, 1, 228, 22, "v"}}},
    {"MultiAreaOutsideIsSkipped", 1, 16, {{7, 1, "100", 1, "x"}, {3, 1, "100", 1, "ok"}}, 1,
     {{3, 1, 50, 1, "ok"}}},
    {"MultiWordCountZeroGivesNoEntryNorKey", 1, 16,
     {{3, 2, "200", 0, "none"}, {3, 1, "300", 1, "a"}, {3, 2, "400", 1, "b"}}, 2,
     {{3, 1, 150, 1, "a"}, {3, 2, 200, 1, "b"}}},
    {"MultiBitPiecesJoinUpToTheLimit", 1, 2,
     {{0, 1, "0.0", 1, "a"}, {0, 1, "1.0", 1, "b"}, {0, 1, "2.0", 1, "c"}}, 2,
     {{0, 1, 0, 2, "a"}, {0, 1, 16, 1, "c"}}},
    {"MultiBitGapsAreReadAlong", 1, 16,
     {{0, 1, "0.0", 8, "a"}, {0, 1, "0.3", 1, "b"}, {0, 1, "3.0", 1, "c"}, {0, 1, "40.0", 1, "d"}},
     2, {{0, 1, 0, 4, "b"}, {0, 1, 320, 1, "d"}}},
    {"MultiBitLongVariableIsCutExactly", 1, 2, {{0, 1, "0.0", 40, "v"}}, 3,
     {{0, 1, 0, 2, "v"}, {0, 1, 16, 2, "v"}, {0, 1, 32, 2, "v"}}},
    {"MultiBitCountZeroReadsOneByte", 1, 16, {{2, 1, "1.0", 0, "v"}}, 1, {{2, 1, 8, 1, "v"}}},
    {"MultiNegativeCountIsSkipped", 1, 16, {{3, 1, "200", 16, "a"}, {3, 1, "300", -1000, "x"}}, 1,
     {{3, 1, 100, 16, "a"}}},
    {"MultiKeyCollisionIsSplitByArea", 1, 16,
     {{3, 1, "0", 1, "w"}, {1, 0, "0.0", 1, "b1"}, {0, 255, "0.0", 1, "a1"},
      {0, 255, "1.0", 1, "a2"}},
     3, {{3, 1, 0, 1, "w"}, {0, 255, 0, 2, "a1"}, {1, 0, 0, 1, "b1"}}},
    {"MultiBlockSizeZeroCountsAsOne", 1, 0, {{4, 1, "200", 3, "w"}, {0, 1, "0.0", 16, "b"}}, 6,
     {{4, 1, 100, 1, "w"}, {4, 1, 101, 1, "w"}, {4, 1, 102, 1, "w"}, {0, 1, 0, 1, "b"},
      {0, 1, 8, 1, "b"}, {0, 1, 16, 1, "b"}}},
};

class RebuildTable : public RebuildTest, public ::testing::WithParamInterface<RebuildCase> {};

// The fixture is set up anew for each case, so no list or setting carries over from the case
// before. Both the result and the list are checked, because on one station the result alone says
// nothing.
TEST_P(RebuildTable, BuildsTheBlocks)
{
    const RebuildCase& c = GetParam();
    info.multiStation = c.multiStation;
    info.blockSize = c.blockSize;
    QList<VarDesc> vars = Descs(c.vars);
    EXPECT_EQ(ReCreatReadVarList(&vars), c.result);
    EXPECT_EQ(ReadEntries(), c.entries);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique,
// which limits what the name field may hold.
INSTANTIATE_TEST_SUITE_P(Cases, RebuildTable, ::testing::ValuesIn(kRebuildCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Word area 4 ends after 65536 words, so INT_MAX words are clipped to 65536 / 4096 = 16 full
// blocks, the last at 15 * 4096 = 61440. Without the clip the rebuild would try to queue over half
// a million entries.
TEST_F(RebuildTest, HugeCountStopsAtTheEndOfTheArea)
{
    info.blockSize = 4096;
    for (int multiStation : {0, 1}) {
        info.multiStation = multiStation;
        QList<VarDesc> vars = Descs({{4, 1, "0", INT_MAX, "v"}});
        ReCreatReadVarList(&vars);
        ASSERT_EQ(PLC_driver.readList.size(), 16) << multiStation;
        EXPECT_EQ(PLC_driver.readList.last().address, 61440);
        EXPECT_EQ(PLC_driver.readList.last().count, 4096);
    }
}

// ---------------------------------------------------------------------------
// Entry fields, result and read cycle
// ---------------------------------------------------------------------------

TEST_F(RebuildTest, EntriesComeFromTheTemplateAndTheirFirstVariable)
{
    info.remoteMode = 3;
    info.localLinkId = 42;
    for (int multiStation : {0, 1}) {
        info.multiStation = multiStation;
        // Words 100-101 and 101-102 overlap in one word and join to 100-102, hence the count of 3
        // below. The starts differ, so "first" names the block on both paths.
        QList<VarDesc> vars = Descs({{4, 7, "200", 2, "first"}, {4, 7, "202", 2, "second"}});
        ReCreatReadVarList(&vars);
        ASSERT_EQ(PLC_driver.readList.size(), 1);
        const RW_VAR& e = PLC_driver.readList.at(0);
        EXPECT_EQ(e.channel, 0);
        // An entry built from host variables carries no request tag; -1 marks that, since 0 could
        // be a tag.
        EXPECT_EQ(e.requestTag, -1);
        EXPECT_EQ(e.operation, 0);
        EXPECT_EQ(e.remoteMode, 3);
        EXPECT_EQ(e.linkId, 42);
        EXPECT_EQ(e.result, 0);
        EXPECT_EQ(e.label, QString("first"));
        EXPECT_EQ(e.addressText, QString("200"));
        // Only the path for several stations uses the variable's own station; the other puts in
        // the default, 1.
        EXPECT_EQ(e.station, multiStation ? 7 : 1);
        EXPECT_EQ(e.count, 3);
        EXPECT_EQ(e.extra1, 0);
        EXPECT_EQ(e.extra2, 0);
        EXPECT_TRUE(e.data.isEmpty());
    }
}

TEST_F(RebuildTest, ReplacesTheListAndStartsANewCycle)
{
    // An old entry and a half-finished cycle, so that the checks can tell replacing from appending
    // and a reset from values that were zero anyway.
    PLC_driver.readList.append(MakeVar(4, 0, 1));
    PLC_driver.readProgress = 5;
    info.readCycleDone = 1;
    QList<VarDesc> vars = Descs({{3, 1, "200", 1, "v"}});
    EXPECT_EQ(ReCreatReadVarList(&vars), 0);
    EXPECT_EQ(ReadEntries(), (std::vector<Entry>{{3, 1, 100, 1, "v"}}));
    EXPECT_EQ(PLC_driver.readProgress, 0);
    EXPECT_EQ(info.readCycleDone, 0);
}

// Unlike a rebuild with variables, an empty one leaves readProgress and readCycleDone alone. Code
// that waits for a new cycle can't rely on this call to start one.
TEST_F(RebuildTest, EmptyListClearsButKeepsTheCycle)
{
    for (int multiStation : {0, 1}) {
        info.multiStation = multiStation;
        // Filled again in each round, because the rebuild of the round before has emptied the
        // list.
        PLC_driver.readList.append(MakeVar(4, 0, 1));
        PLC_driver.readProgress = 5;
        info.readCycleDone = 1;
        QList<VarDesc> none;
        EXPECT_EQ(ReCreatReadVarList(&none), 0);
        EXPECT_TRUE(PLC_driver.readList.isEmpty());
        EXPECT_EQ(PLC_driver.readProgress, 5);
        EXPECT_EQ(info.readCycleDone, 1);
    }
}

// ---------------------------------------------------------------------------
// Coverage on random variables
// ---------------------------------------------------------------------------

class RebuildCoverage : public RebuildTest, public ::testing::WithParamInterface<int> {};

// Every word or bit of every variable lies in a block of its area and station; blocks of bit
// areas start at a multiple of 8, and no block exceeds the limit (one byte more on the
// single-station bit rule, which adds a byte when a block ends on a byte boundary).
TEST_P(RebuildCoverage, EveryVariableLiesInItsBlocks)
{
    const int multiStation = GetParam();
    // A fixed seed for each path makes a failing round repeatable.
    std::mt19937 random(1234 + multiStation);
    for (int round = 0; round < 40; ++round) {
        info.multiStation = multiStation;
        info.blockSize = std::uniform_int_distribution<int>(1, 20)(random);
        std::vector<std::string> texts;
        std::vector<Var> vars;
        const int n = std::uniform_int_distribution<int>(1, 60)(random);
        for (int i = 0; i < n; ++i) {
            const int area = std::uniform_int_distribution<int>(0, 5)(random);
            const int address = std::uniform_int_distribution<int>(0, 600)(random);
            // Counts start at 1 because a word variable with count 0 can give a block of count 0,
            // which the lower bound below would reject.
            const int count = std::uniform_int_distribution<int>(1, 45)(random);
            const int station = std::uniform_int_distribution<int>(1, 3)(random);
            // Builds the text that converts back to address: 83 becomes "10.3" in a bit area and
            // "166" in a word area, where the text counts bytes.
            texts.push_back(area <= 2
                                ? std::to_string(address / 8) + "." + std::to_string(address % 8)
                                : std::to_string(2 * address));
            vars.push_back({area, station, nullptr, count, "v"});
        }
        // The pointers are taken only once texts is full. Growing the vector moves its strings,
        // which would leave earlier c_str() pointers dangling.
        for (int i = 0; i < n; ++i) vars[i].text = texts[i].c_str();
        QList<VarDesc> descs = Descs(vars);
        ReCreatReadVarList(&descs);

        // A set, because blocks may overlap when a join would pass the limit; the same unit is
        // then simply inserted again.
        std::set<std::tuple<int, int, int>> covered;  // (area, station, bit or word)
        for (const RW_VAR& e : PLC_driver.readList) {
            const bool bits = e.area <= 2;
            const int limit = info.blockSize + (bits && !multiStation ? 1 : 0);
            ASSERT_GE(e.count, 1);
            ASSERT_LE(e.count, limit);
            if (bits) {
                ASSERT_EQ(e.address % 8, 0);
            }
            // A bit block counts bytes, so count 3 at address 80 covers the 24 bits 80 to 103.
            const int units = bits ? 8 * e.count : e.count;
            for (int u = 0; u < units; ++u) covered.insert({e.area, e.station, e.address + u});
        }
        for (const Var& v : vars) {
            // On one station the blocks carry the default station whatever the variable says, so
            // the lookup has to use it too.
            const int station = multiStation ? v.station : info.defaultStation;
            // Uses the driver's own conversion, so this test checks grouping and cutting, not
            // whether the text is parsed correctly. The exact tables cover that.
            const int first = StringAddressToInt(v.area, v.text);
            for (int u = first; u < first + v.count; ++u)
                ASSERT_TRUE(covered.count({v.area, station, u}))
                    << "round " << round << " area " << v.area << " unit " << u;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, RebuildCoverage, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Multi" : "Single"; });

// ---------------------------------------------------------------------------
// Sorting
// ---------------------------------------------------------------------------

QList<RW_VAR> RandomList(std::mt19937& random, int size, int low, int high)
{
    QList<RW_VAR> list;
    std::uniform_int_distribution<int> address(low, high);
    for (int i = 0; i < size; ++i) {
        RW_VAR v = MakeVar(3, address(random), 1);
        // The label keeps the original position, so the comparison also sees how entries with
        // equal addresses are ordered. That order matters, since the first one names a merged
        // block.
        v.label = QString::number(i);  // tells equal addresses apart
        list.append(v);
    }
    return list;
}

// Reduces a list to address and original position, the two things that show the order completely.
std::vector<std::pair<int, std::string>> Order(const QList<RW_VAR>& list)
{
    std::vector<std::pair<int, std::string>> out;
    for (const RW_VAR& v : list) out.push_back({v.address, v.label.toStdString()});
    return out;
}

struct SortCase {
    int size, low, high;
};

void PrintTo(const SortCase& c, std::ostream* os)
{
    *os << c.size << " entries in " << c.low << ".." << c.high;
}

class SortAgainstReference : public ::testing::TestWithParam<SortCase> {};

// The reference defines the right order, ties included, so a faster Bubble_Sort passes only if it
// moves equal addresses exactly as the quadratic one does.
TEST_P(SortAgainstReference, SameOrderAsTheQuadraticSort)
{
    const SortCase& c = GetParam();
    // The casts keep the sum unsigned, where it wraps. With high at INT_MAX a signed sum would
    // overflow, which is undefined.
    std::mt19937 random(static_cast<unsigned>(c.size) * 31u + static_cast<unsigned>(c.high));
    for (int round = 0; round < 5; ++round) {
        QList<RW_VAR> ours = RandomList(random, c.size, c.low, c.high);
        // Copied before sorting, so both sorts start from the same order of equal addresses.
        QList<RW_VAR> reference = ours;
        Bubble_Sort(&ours);
        ReferenceBubbleSort(&reference);
        ASSERT_EQ(Order(ours), Order(reference));
    }
}

// The narrow ranges force many ties: 500 entries share 41 addresses. The range INT_MIN to INT_MAX
// catches a comparison that subtracts addresses, as that would overflow.
INSTANTIATE_TEST_SUITE_P(Lists, SortAgainstReference,
                         ::testing::Values(SortCase{0, 0, 0}, SortCase{1, 0, 0}, SortCase{2, 0, 1},
                                           SortCase{7, 0, 0}, SortCase{50, -5, 5},
                                           SortCase{500, -20, 20}, SortCase{1000, INT_MIN, INT_MAX},
                                           SortCase{2000, 0, 100}));

TEST(Sort, SortedAndReversedInputs)
{
    std::mt19937 random(7);
    // 300 entries on 51 possible addresses guarantee ties, so sorting again must leave equal
    // addresses where they are as well.
    QList<RW_VAR> sorted = RandomList(random, 300, 0, 50);
    ReferenceBubbleSort(&sorted);
    QList<RW_VAR> again = sorted;
    Bubble_Sort(&again);
    EXPECT_EQ(Order(again), Order(sorted));
    QList<RW_VAR> reversed(sorted.crbegin(), sorted.crend());
    // The reversed list has its ties in the opposite order, so it gets its own reference result
    // instead of being compared with sorted.
    QList<RW_VAR> reference = reversed;
    Bubble_Sort(&reversed);
    ReferenceBubbleSort(&reference);
    EXPECT_EQ(Order(reversed), Order(reference));
}

}  // namespace
