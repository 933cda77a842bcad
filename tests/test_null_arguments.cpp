// A host that passes a null pointer gets a plain result, never a crash.
#include "driver_fixture.h"

namespace {

using NullArgumentTest = DriverTest;

// The text "200" in area 4 means word 100, so wordImage[1][100] is the word a stray write would
// reach. The address conversion answers -1 because 0 is a valid address, while the other calls
// answer 0 for nothing done.
TEST_F(NullArgumentTest, ExportsAnswerWithoutTouchingAnything)
{
    QString text = "200";
    QByteArray out;
    QByteArray bytes = Bytes({0x34, 0x12});
    EXPECT_EQ(PLCAddressChangeIntef(4, nullptr), -1);
    EXPECT_EQ(GetRegisterData(nullptr, 4, nullptr, 1, &out, 1), 0);
    EXPECT_EQ(GetRegisterData(nullptr, 4, &text, 1, nullptr, 1), 0);
    EXPECT_EQ(SetRegisterData(nullptr, 4, nullptr, 1, &bytes, 1, 0, 0), 0);
    EXPECT_EQ(AddListReadVar(nullptr), 0);
    EXPECT_EQ(AddListWriteVar(nullptr, 0), 0);
    EXPECT_EQ(AddListOnceReadVar(nullptr, 1), 0);
    EXPECT_EQ(ReCreatReadVarList(nullptr), 0);
    EXPECT_TRUE(PLC_driver.writeList.isEmpty() && PLC_driver.onceReadList.isEmpty());
    EXPECT_EQ(PLC_driver.wordImage[1][100], 0);
}

TEST_F(NullArgumentTest, WriteWithoutLabelOrBytesStillWorks)
{
    QString text = "200";
    QByteArray bytes = Bytes({0x34, 0x12});
    EXPECT_EQ(SetRegisterData(nullptr, 4, &text, 1, &bytes, 1, 0, 0), 1);
    EXPECT_EQ(PLC_driver.wordImage[1][100], 0x1234);
    // From here a write goes into writeList instead of straight into wordImage, so the next checks
    // look at the queue.
    info.writeMode = 2;
    EXPECT_EQ(SetRegisterData(nullptr, 4, &text, 1, nullptr, 1, 0, 0), 1);
    ASSERT_EQ(PLC_driver.writeList.size(), 1);
    EXPECT_EQ(Hex(PLC_driver.writeList.first().data), "00 00");  // missing bytes go out as zero
}

}  // namespace
