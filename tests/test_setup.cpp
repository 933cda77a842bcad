// The driver object at load, the setup exports and the record copies.
#include "driver_fixture.h"

namespace {

using SetupTest = DriverTest;

TEST(DriverObject, StartsEmptyWithZeroImageAndNoSettings)
{
    ResetDriver();
    const Morvatic& d = PLC_driver;
    EXPECT_EQ(d.currentSource, 100);
    EXPECT_TRUE(d.readList.isEmpty() && d.writeList.isEmpty() && d.onceReadList.isEmpty());
    EXPECT_TRUE(d.frameQueue.isEmpty() && d.extendList.isEmpty());
    EXPECT_EQ(d.settings, nullptr);
    EXPECT_EQ(d.callback, nullptr);
    EXPECT_FALSE(d.commFailed);
    for (const auto& area : d.bitImage)
        for (unsigned char b : area) ASSERT_EQ(b, 0);
    for (const auto& area : d.wordImage)
        for (unsigned short w : area) ASSERT_EQ(w, 0);
    EXPECT_EQ(QueryFinishFlag(), 1);
}

TEST(DriverObject, FreshObjectMatchesTheStateAtLoad)
{
    // A second object, built the way the static initialiser builds PLC_driver.
    auto* fresh = new Morvatic;
    EXPECT_EQ(fresh->currentSource, 100);
    EXPECT_EQ(fresh->writeBurst + fresh->onceBurst + fresh->readProgress, 0);
    EXPECT_EQ(fresh->bitImage[2][kBitAreaBytes - 1], 0);
    EXPECT_EQ(fresh->wordImage[2][kWordAreaWords - 1], 0);
    EXPECT_TRUE(fresh->reply.label.isEmpty() && fresh->reply.data.isEmpty());
    delete fresh;
}

TEST_F(SetupTest, SetComInfoZeroesTheResetWordsAndNothingElse)
{
    ComInfo other;
    std::memset(&other, 0x5A, sizeof(other));
    other.resetWord1 = 7;
    other.resetWord2 = 9;
    other.retryCount = 3;
    ComInfo before = other;
    SetComInfo(&other);
    EXPECT_EQ(PLC_driver.settings, &other);
    EXPECT_EQ(other.resetWord1, 0);
    EXPECT_EQ(other.resetWord2, 0);
    before.resetWord1 = 0;
    before.resetWord2 = 0;
    EXPECT_EQ(std::memcmp(&before, &other, sizeof(other)), 0);
}

TEST_F(SetupTest, FlashLocalRegisterReplacesAllThree)
{
    FlashLocalRegister(1, 2, 3);
    EXPECT_EQ(LB, 1);
    EXPECT_EQ(LW, 2);
    EXPECT_EQ(RWI, 3);
    FlashLocalRegister(-4, 5, 6);
    EXPECT_EQ(LB, -4);
    EXPECT_EQ(LW, 5);
    EXPECT_EQ(RWI, 6);
}

void CallbackA(int, int, int, int) {}
void CallbackB(int, int, int, int) {}

TEST_F(SetupTest, RegistCallBackFuncIntfKeepsTheLastFunction)
{
    RegistCallBackFuncIntf(CallbackA, 11);
    RegistCallBackFuncIntf(CallbackB, 12);
    EXPECT_EQ(PLC_driver.callback, &CallbackB);
    EXPECT_EQ(PLC_driver.callbackContext, 12);
}

TEST_F(SetupTest, PassRetValueCopiesAllButData)
{
    RW_VAR source = MakeVar(4, 100, 10, 3, 1);
    source.channel = 5;
    source.requestTag = 6;
    source.remoteMode = 1;
    source.linkId = 8;
    source.result = 9;
    source.label = "label";
    source.addressText = "200";
    source.extra1 = -1;
    source.extra2 = 12;
    source.data = Bytes({1, 2, 3, 4});
    RW_VAR target;
    target.data = Bytes({7, 7});
    passRetValue(source, target);
    EXPECT_EQ(target.channel, 5);
    EXPECT_EQ(target.requestTag, 6);
    EXPECT_EQ(target.operation, 1);
    EXPECT_EQ(target.remoteMode, 1);
    EXPECT_EQ(target.linkId, 8);
    EXPECT_EQ(target.result, 9);
    EXPECT_EQ(target.label, QString("label"));
    EXPECT_EQ(target.addressText, QString("200"));
    EXPECT_EQ(target.area, 4);
    EXPECT_EQ(target.address, 100);
    EXPECT_EQ(target.station, 3);
    EXPECT_EQ(target.count, 10);
    EXPECT_EQ(target.extra1, -1);
    EXPECT_EQ(target.extra2, 12);
    EXPECT_EQ(target.data.size(), 0);
    EXPECT_EQ(source.data.size(), 4);
}

TEST_F(SetupTest, CopyOfARecordOwnsItsData)
{
    RW_VAR original = MakeVar(4, 0, 1);
    original.data = Bytes({1, 2});
    RW_VAR copy = original;
    copy.data[0] = 9;
    EXPECT_EQ(Hex(original.data), "01 02");
    EXPECT_EQ(Hex(copy.data), "09 02");
}

}  // namespace
