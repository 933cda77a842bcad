// The per-station store: finding and creating records by key, with the index
// kept in step with the list.
#include "driver_fixture.h"

#include <climits>

namespace {

using StoreTest = DriverTest;

// Every record is reachable through the index at its own position, and the
// index holds nothing else.
void ExpectIndexMatchesList()
{
    const Morvatic& d = PLC_driver;
    ASSERT_EQ(d.extendIndex.size(), d.extendList.size());
    for (int i = 0; i < d.extendList.size(); ++i) {
        const EXTENDVAR& r = d.extendList[i];
        ASSERT_EQ(d.extendIndex.value({r.station, r.area, r.address}, -1), i);
    }
}

TEST_F(StoreTest, LookupsInCreationOrder)
{
    struct Lookup {
        int station, area, address, index;
    };
    const Lookup lookups[] = {
        {1, 4, 10, 0},  // empty store: created at 0
        {1, 4, 10, 0},  // found again
        {2, 4, 10, 1},  // station differs
        {1, 3, 10, 2},  // area differs
        {1, 4, 11, 3},  // address differs
        {2, 4, 10, 1},
        {0, 0, 0, 4},
        {-1, INT_MIN, INT_MAX, 5},  // the store itself does not judge keys
    };
    for (const Lookup& l : lookups) {
        SCOPED_TRACE(testing::Message() << l.station << "," << l.area << "," << l.address);
        EXPECT_EQ(ExtendFindSameVar(l.station, l.area, l.address), l.index);
    }
    ASSERT_EQ(PLC_driver.extendList.size(), 6);
    const EXTENDVAR& last = PLC_driver.extendList[5];
    EXPECT_EQ(last.station, -1);
    EXPECT_EQ(last.area, INT_MIN);
    EXPECT_EQ(last.address, INT_MAX);
    ExpectIndexMatchesList();
}

TEST_F(StoreTest, NewRecordHoldsFourZeroBytes)
{
    const int index = ExtendFindSameVar(1, 4, 10);
    EXPECT_EQ(Hex(PLC_driver.extendList[index].data), "00 00 00 00");
}

TEST_F(StoreTest, FindingARecordKeepsItsBytes)
{
    const int index = ExtendFindSameVar(3, 1, 8);
    PLC_driver.extendList[index].data = Bytes({0xA5});
    ExtendFindSameVar(3, 1, 16);
    EXPECT_EQ(ExtendFindSameVar(3, 1, 8), index);
    EXPECT_EQ(Hex(PLC_driver.extendList[index].data), "A5");
    PLC_driver.extendList[index].data.clear();
    EXPECT_EQ(ExtendFindSameVar(3, 1, 8), index);
    EXPECT_TRUE(PLC_driver.extendList[index].data.isEmpty());
}

TEST_F(StoreTest, LargeStoreFindsEveryKeyAtItsPosition)
{
    constexpr int kRecords = 100000;
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(ExtendFindSameVar(i % 7, 3 + i % 3, i), i);
    for (int i = kRecords - 1; i >= 0; i -= 997) EXPECT_EQ(ExtendFindSameVar(i % 7, 3 + i % 3, i), i);
    EXPECT_EQ(ExtendFindSameVar(7, 3, 0), kRecords);
    ExpectIndexMatchesList();
}

}  // namespace
