// The driver object after ResetDriver, the setup exports and the record copies.
#include "driver_fixture.h"

namespace {

using SetupTest = DriverTest;

// Does nothing on purpose: the tests compare the stored pointer and context and do not need the
// function to be called.
void CallbackA(int, int, int, int) {}
void CallbackB(int, int, int, int) {}

// Every member changed, then ResetDriver: each is back at the value the
// object is constructed with, which is its state at load, and both mutexes
// are free. The suites rely on this between tests.
TEST_F(SetupTest, ResetDriverGivesEveryMemberItsConstructedValue)
{
    Morvatic& d = PLC_driver;
    RegistCallBackFuncIntf(CallbackA, 11);
    RW_VAR var = MakeVar(4, 10, 1);
    d.readList.append(var);
    d.writeList.append(var);
    d.onceReadList.append(var);
    d.frameQueue.append(Protocol());
    {
        // Creating a record changes the store, which dataMutex guards. The inner block releases
        // the lock before ResetDriver runs, so the later check that the mutex is free does not
        // meet this test's own lock.
        std::lock_guard<std::mutex> lock(d.dataMutex);
        ExtendFindSameVar(2, 4, 10);
    }
    d.reply = var;
    d.reply.label = "label";
    d.reply.data = Bytes({1, 2});
    d.currentSource = kSourceOnceRead;
    d.writeBurst = 3;
    d.onceBurst = 4;
    d.readProgress = 5;
    d.commFailed = true;
    d.bitImage[0][0] = 1;
    // First and last elements are set, so a reset that clears just part of the arrays is noticed.
    d.bitImage[2][kBitAreaBytes - 1] = 0x80;
    d.wordImage[0][0] = 1;
    d.wordImage[2][kWordAreaWords - 1] = 0xFFFF;

    ResetDriver();

    EXPECT_EQ(d.settings, nullptr);
    EXPECT_TRUE(d.readList.isEmpty() && d.writeList.isEmpty() && d.onceReadList.isEmpty());
    EXPECT_TRUE(d.frameQueue.isEmpty());
    EXPECT_TRUE(d.extendList.isEmpty() && d.extendIndex.isEmpty());
    EXPECT_EQ(d.callback, nullptr);
    EXPECT_EQ(d.callbackContext, 0);
    EXPECT_TRUE(MutexIsFree(d.listMutex));
    EXPECT_TRUE(MutexIsFree(d.dataMutex));
    EXPECT_TRUE(d.reply.area == 0 && d.reply.address == 0 && d.reply.count == 0);
    EXPECT_TRUE(d.reply.label.isEmpty() && d.reply.data.isEmpty());
    // The start value is 100, not zero, so zeroing the object would not be a correct reset.
    EXPECT_EQ(d.currentSource, 100);
    EXPECT_EQ(d.writeBurst, 0);
    EXPECT_EQ(d.onceBurst, 0);
    EXPECT_EQ(d.readProgress, 0);
    EXPECT_FALSE(d.commFailed);
    EXPECT_TRUE(ImageIsZero());
    // settings is null at this point; the query still has an answer, and it is 1.
    EXPECT_EQ(QueryFinishFlag(), 1);
}

TEST_F(SetupTest, SetComInfoZeroesTheResetWordsAndNothingElse)
{
    ComInfo other;
    // Fills the whole structure with a pattern, so that a write to any of its bytes shows up in
    // the comparison at the end.
    std::memset(&other, 0x5A, sizeof(other));
    other.resetWord1 = 7;
    other.resetWord2 = 9;
    other.retryCount = 3;
    // Copied before the call and then given the two zeros by hand, which makes it the exact
    // expected state. retryCount keeps its 3, so setting the info does not restart the repeats.
    ComInfo before = other;
    SetComInfo(&other);
    // The driver keeps the caller's address and no copy: later changes to the structure take
    // effect at once, and it must exist as long as the driver uses it.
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
    // The second call shows that values are replaced and not added up, and that a negative one is
    // taken as it is.
    FlashLocalRegister(-4, 5, 6);
    EXPECT_EQ(LB, -4);
    EXPECT_EQ(LW, 5);
    EXPECT_EQ(RWI, 6);
}

// There is one slot for the function and its context. A second registration replaces both
// together, so context 11 cannot end up with CallbackB.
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
    // The target starts with two bytes of its own. They must be gone afterwards: data is emptied,
    // neither copied from the source nor left in place.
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
    // The source keeps its four bytes, so the data is not moved out of it either.
    EXPECT_EQ(source.data.size(), 4);
}

TEST_F(SetupTest, CopyOfARecordOwnsItsData)
{
    RW_VAR original = MakeVar(4, 0, 1);
    original.data = Bytes({1, 2});
    RW_VAR copy = original;
    // QByteArray shares its bytes between copies until one of them is written. This write has to
    // give the copy its own bytes and leave the original at 01 02.
    copy.data[0] = 9;
    EXPECT_EQ(Hex(original.data), "01 02");
    EXPECT_EQ(Hex(copy.data), "09 02");
}

}  // namespace
