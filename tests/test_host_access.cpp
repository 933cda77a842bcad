// The host's reads and writes: GetRegisterData and SetRegisterData, in the
// single image and the per-station store, direct and queued.
#include "driver_fixture.h"
#include "time_limit.h"

#include <mutex>

#include <chrono>
#include <climits>

namespace {

constexpr int kLastWord = kWordAreaWords - 1;
const QString kLastWordText = "131070";     // word 65535
const QString kLastBitText = "8192.7";      // bit 65543
const QString kMaxBitText = "268435455.7";  // bit INT_MAX
const QString kMaxWordText = "2147483647";  // word 1073741823

class HostAccessTest : public DriverTest {
protected:
    static int Get(int area, const QString& text, QByteArray& out, int count, int station = 1)
    {
        QString t = text;
        return GetRegisterData(nullptr, area, &t, station, &out, count);
    }
    static int Set(int area, const QString& text, const QByteArray& bytes, int count,
                   int station = 1)
    {
        QString label = "label";
        QString t = text;
        QByteArray b = bytes;
        return SetRegisterData(&label, area, &t, station, &b, count, 7, 8);
    }
    static QByteArray RecordBytes(int station, int area, int address)
    {
        const int index = PLC_driver.extendIndex.value({station, area, address}, -1);
        return index < 0 ? QByteArray("missing") : PLC_driver.extendList[index].data;
    }
    // (address, count, data) of every queued write.
    static std::vector<std::string> Queued()
    {
        std::vector<std::string> out;
        for (const RW_VAR& v : PLC_driver.writeList)
            out.push_back(std::to_string(v.address) + "," + std::to_string(v.count) + ": " +
                          Hex(v.data));
        return out;
    }
};

// ---------------------------------------------------------------------------
// GetRegisterData
// ---------------------------------------------------------------------------

TEST_F(HostAccessTest, ReadsFromTheSingleImage)
{
    Morvatic& d = PLC_driver;
    d.wordImage[1][100] = 0x1234;
    d.wordImage[1][101] = 0x5678;
    d.wordImage[1][kLastWord] = 0xABCD;
    d.bitImage[0][2] = 0x28;  // bits 19 and 21
    d.bitImage[0][kBitAreaBytes - 1] = 0x80;
    struct Case {
        const char* name;
        int area;
        QString text;
        int count;
        QByteArray out;
        int result;
        std::string expected;
    };
    const Case cases[] = {
        {"two words", 4, "200", 2, QByteArray(), 1, "34 12 78 56"},
        {"bits 19 to 21", 0, "2.3", 3, QByteArray(), 1, "01 00 01"},
        {"bytes past the value stay", 4, "200", 1, QByteArray(8, 9), 1,
         "34 12 09 09 09 09 09 09"},
        {"bit-area text without a full stop", 1, "12", 1, Bytes({9}), 0, "09"},
        {"negative word address", 4, "-2", 1, Bytes({9}), 0, "09"},
        {"area outside 0 to 5", 6, "200", 1, Bytes({9}), 1, "09"},
        {"count 0", 4, "200", 0, Bytes({9}), 1, "09"},
        {"negative count", 4, "200", -1, Bytes({9}), 1, "09"},
        {"last word, then 0 past the area", 4, kLastWordText, 2, QByteArray(), 1, "CD AB 00 00"},
        {"last bit, then 0 past the area", 0, kLastBitText, 2, QByteArray(), 1, "01 00"},
        {"bit INT_MAX", 0, kMaxBitText, 3, QByteArray(), 1, "00 00 00"},
        {"word far beyond the area", 4, kMaxWordText, 2, QByteArray(), 1, "00 00 00 00"},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Get(c.area, c.text, c.out, c.count), c.result);
        EXPECT_EQ(Hex(c.out), c.expected);
    }
    EXPECT_TRUE(d.extendList.isEmpty());
}

TEST_F(HostAccessTest, ReadHoldsDataMutexOnlyForAValidAddress)
{
    QByteArray invalidOut, validOut;
    int invalidResult = -1, validResult = -1;
    std::unique_lock<std::mutex> hold(PLC_driver.dataMutex);
    TimeLimitedRun invalid([&] { invalidResult = Get(1, "12", invalidOut, 1); });
    EXPECT_TRUE(invalid.Returned(kTimeLimit));
    TimeLimitedRun valid([&] { validResult = Get(4, "0", validOut, 1); });
    EXPECT_FALSE(valid.Returned(std::chrono::milliseconds(100)));
    hold.unlock();
    EXPECT_TRUE(valid.Returned(kTimeLimit));
    EXPECT_EQ(invalidResult, 0);
    EXPECT_EQ(validResult, 1);
}

class StationAccessTest : public HostAccessTest {
protected:
    void SetUp() override
    {
        HostAccessTest::SetUp();
        info.multiStation = 1;
    }
};

TEST_F(StationAccessTest, ReadingCreatesTheRecordsItReads)
{
    QByteArray out;
    EXPECT_EQ(Get(4, "20", out, 1), 1);
    EXPECT_EQ(Hex(out), "00 00");
    EXPECT_EQ(Hex(RecordBytes(1, 4, 10)), "00 00 00 00");
    out.clear();
    EXPECT_EQ(Get(1, "1.5", out, 1), 1);
    EXPECT_EQ(Hex(out), "00");
    EXPECT_EQ(Hex(RecordBytes(1, 1, 8)), "00 00 00 00");
    EXPECT_EQ(PLC_driver.extendList.size(), 2);
}

TEST_F(StationAccessTest, ReadsWhatWasWrittenPerStation)
{
    EXPECT_EQ(Set(4, "20", Bytes({0x34, 0x12}), 1), 1);
    EXPECT_EQ(Set(1, "1.5", Bytes({1}), 1, 2), 1);
    EXPECT_EQ(Hex(RecordBytes(1, 4, 10)), "34 12");
    QByteArray out;
    Get(4, "20", out, 1);
    EXPECT_EQ(Hex(out), "34 12");
    Get(4, "20", out, 1, 2);
    EXPECT_EQ(Hex(out), "00 00");
    out.clear();
    Get(1, "1.4", out, 3, 2);
    EXPECT_EQ(Hex(out), "00 01 00");
    EXPECT_TRUE(ImageIsZero());
}

TEST_F(StationAccessTest, RecordsTooShortReadAsZero)
{
    PLC_driver.extendList[ExtendFindSameVar(1, 4, 10)].data = Bytes({0x34});
    PLC_driver.extendList[ExtendFindSameVar(1, 1, 8)].data.clear();
    QByteArray out(4, 9);
    Get(4, "20", out, 1);
    EXPECT_EQ(Hex(out), "00 00 09 09");
    Get(1, "1.0", out, 2);
    EXPECT_EQ(Hex(out), "00 00 09 09");
}

// Keys outside the area read as 0 and create no record.
TEST_F(StationAccessTest, EndsOfTheAreas)
{
    QByteArray out;
    Get(4, kLastWordText, out, 2);
    EXPECT_EQ(Hex(out), "00 00 00 00");
    out.clear();
    Get(0, kLastBitText, out, 2);
    EXPECT_EQ(Hex(out), "00 00");
    EXPECT_EQ(PLC_driver.extendList.size(), 2);
    EXPECT_EQ(Hex(RecordBytes(1, 4, kLastWord)), "00 00 00 00");
    EXPECT_EQ(Hex(RecordBytes(1, 0, 65536)), "00 00 00 00");
    out.clear();
    Get(0, kMaxBitText, out, 3);
    EXPECT_EQ(Hex(out), "00 00 00");
    out.clear();
    Get(4, kMaxWordText, out, 2);
    EXPECT_EQ(Hex(out), "00 00 00 00");
    out.clear();
    Get(5, "131060", out, INT_MAX);  // word 65530, huge count
    EXPECT_EQ(out.size(), 2 * kWordAreaWords);
    EXPECT_EQ(PLC_driver.extendList.size(), 2 + 6);
    for (const EXTENDVAR& r : PLC_driver.extendList) EXPECT_LE(r.address, 65536);
}

// ---------------------------------------------------------------------------
// SetRegisterData, direct
// ---------------------------------------------------------------------------

TEST_F(HostAccessTest, DirectWritesGoIntoTheImage)
{
    EXPECT_EQ(Set(4, "200", Bytes({0x34, 0x12, 0x78, 0x56}), 2), 1);
    EXPECT_EQ(PLC_driver.wordImage[1][100], 0x1234);
    EXPECT_EQ(PLC_driver.wordImage[1][101], 0x5678);
    EXPECT_EQ(Set(3, "200", Bytes({0x01, 0x02}), 1), 1);  // refused only when queued
    EXPECT_EQ(PLC_driver.wordImage[0][100], 0x0201);
    EXPECT_EQ(Set(0, "2.3", Bytes({1, 0, 1}), 3), 1);
    EXPECT_EQ(PLC_driver.bitImage[0][2], 0x28);
    PLC_driver.bitImage[1][0] = 0xFF;
    EXPECT_EQ(Set(1, "0.0", Bytes({0}), 4), 1);  // bits without a byte keep their value
    EXPECT_EQ(PLC_driver.bitImage[1][0], 0xFE);
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
}

TEST_F(HostAccessTest, InvalidAddressWritesNothing)
{
    EXPECT_EQ(Set(1, "12", Bytes({1}), 1), 0);
    EXPECT_EQ(Set(4, "-2", Bytes({1, 0}), 1), 0);
    info.writeMode = 2;
    EXPECT_EQ(Set(1, "12", Bytes({1}), 1), 0);
    EXPECT_TRUE(ImageIsZero());
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
}

TEST_F(HostAccessTest, DirectWritesStopAtTheEndsOfTheAreas)
{
    EXPECT_EQ(Set(5, kLastWordText, Bytes({1, 0, 2, 0, 3, 0}), 3), 1);
    EXPECT_EQ(PLC_driver.wordImage[2][kLastWord], 1);
    EXPECT_EQ(Set(2, kLastBitText, Bytes({1, 1, 1}), 3), 1);
    EXPECT_EQ(PLC_driver.bitImage[2][kBitAreaBytes - 1], 0x80);
    EXPECT_EQ(PLC_driver.wordImage[0][0], 0);
    EXPECT_EQ(Set(2, kMaxBitText, QByteArray(8, 1), INT_MAX), 1);
    EXPECT_EQ(Set(5, kMaxWordText, QByteArray(8, 1), INT_MAX), 1);
    EXPECT_TRUE(PLC_driver.extendIndex.isEmpty());
}

TEST_F(HostAccessTest, WithoutMultiStationTheStationIsIgnored)
{
    EXPECT_EQ(Set(4, "20", Bytes({5, 0}), 1, 9), 1);
    EXPECT_EQ(PLC_driver.wordImage[1][10], 5);
    QByteArray out;
    Get(4, "20", out, 1, 3);
    EXPECT_EQ(Hex(out), "05 00");
    EXPECT_TRUE(PLC_driver.extendList.isEmpty());
}

// ---------------------------------------------------------------------------
// SetRegisterData, queued
// ---------------------------------------------------------------------------

class QueuedWriteTest : public HostAccessTest {
protected:
    void SetUp() override
    {
        HostAccessTest::SetUp();
        info.writeMode = 2;
        info.remoteMode = 3;
        info.localLinkId = 5;
        info.defaultStation = 4;
    }
};

TEST_F(QueuedWriteTest, WordsSplitIntoBlocks)
{
    QByteArray bytes;
    for (int i = 0; i < 300; ++i) bytes.append(static_cast<char>(i));
    EXPECT_EQ(Set(4, "200", bytes, 150), 3);
    ASSERT_EQ(PLC_driver.writeList.size(), 3);
    const int address[] = {100, 164, 228};
    const int count[] = {64, 64, 22};
    const int from[] = {0, 128, 256};
    for (int k = 0; k < 3; ++k) {
        const RW_VAR& v = PLC_driver.writeList[k];
        EXPECT_EQ(v.address, address[k]);
        EXPECT_EQ(v.count, count[k]);
        EXPECT_EQ(Hex(v.data), Hex(bytes.mid(from[k], 2 * count[k])));
    }
    EXPECT_TRUE(ImageIsZero());
}

TEST_F(QueuedWriteTest, SplittingCases)
{
    struct Case {
        const char* name;
        int area;
        QString text;
        QByteArray bytes;
        int count;
        int blockSize;
        int result;
        std::vector<std::string> queued;
    };
    const Case cases[] = {
        {"missing word bytes sent as 0", 4, "0", Bytes({1, 2, 3, 4}), 3, 64, 1,
         {"0,3: 01 02 03 04 00 00"}},
        {"count a multiple of the block", 5, "0", QByteArray(8, 1), 4, 2, 2,
         {"0,2: 01 01 01 01", "2,2: 01 01 01 01"}},
        {"block size 0 taken as 1", 4, "0", Bytes({1, 0, 2, 0}), 2, 0, 2,
         {"0,1: 01 00", "1,1: 02 00"}},
        {"negative block size taken as 1", 4, "0", Bytes({1, 0}), 2, -5, 2,
         {"0,1: 01 00", "1,1: 00 00"}},
        {"one request per bit, missing bytes 0", 1, "0.5", Bytes({1, 0}), 3, 64, 3,
         {"5,1: 01", "6,1: 00", "7,1: 00"}},
        {"bits of area 2", 2, "1.0", Bytes({7}), 1, 64, 1, {"8,1: 07"}},
        {"word count 0", 4, "0", Bytes({1, 0}), 0, 64, 0, {}},
        {"bit count 0", 1, "0.0", Bytes({1}), 0, 64, 0, {}},
        {"negative count", 1, "0.0", Bytes({1}), -2, 64, 0, {}},
        {"area 0 is not written", 0, "0.0", Bytes({1}), 1, 64, 0, {}},
        {"area 3 is not written", 3, "0", Bytes({1, 0}), 1, 64, 0, {}},
        {"area outside 0 to 5", 6, "0", Bytes({1, 0}), 1, 64, 0, {}},
        {"words past the area are not queued", 4, "131068", Bytes({1, 0, 2, 0, 3, 0}), 4, 64, 1,
         {"65534,2: 01 00 02 00"}},
        {"huge count stops at the end of the area", 5, "131060", Bytes({1, 0}), INT_MAX, 4, 2,
         {"65530,4: 01 00 00 00 00 00 00 00", "65534,2: 00 00 00 00"}},
        {"bits past the area are not queued", 1, "8192.6", Bytes({1, 1, 1, 1}), 4, 64, 2,
         {"65542,1: 01", "65543,1: 01"}},
        {"bit INT_MAX", 1, kMaxBitText, Bytes({1, 1, 1}), 3, 64, 0, {}},
        {"word far beyond the area", 4, kMaxWordText, Bytes({1, 0, 1, 0}), 2, 64, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PLC_driver.writeList.clear();
        info.blockSize = c.blockSize;
        EXPECT_EQ(Set(c.area, c.text, c.bytes, c.count), c.result);
        EXPECT_EQ(Queued(), c.queued);
    }
    EXPECT_TRUE(ImageIsZero());
}

TEST_F(QueuedWriteTest, RequestsCarryTheCallersFields)
{
    QString label = "pump";
    QString text = "200";
    QByteArray bytes = Bytes({0x34, 0x12});
    SetRegisterData(&label, 4, &text, 9, &bytes, 1, 11, 12);
    ASSERT_EQ(PLC_driver.writeList.size(), 1);
    const RW_VAR& v = PLC_driver.writeList[0];
    EXPECT_EQ(v.channel, 11);
    EXPECT_EQ(v.requestTag, 12);
    EXPECT_EQ(v.operation, 1);
    EXPECT_EQ(v.remoteMode, 3);
    EXPECT_EQ(v.linkId, 5);
    EXPECT_EQ(v.label, QString("pump"));
    EXPECT_EQ(v.addressText, QString("200"));
    EXPECT_EQ(v.area, 4);
    EXPECT_EQ(v.station, 4);  // defaultStation without multiStation
    EXPECT_EQ(v.extra1, 0);
    EXPECT_EQ(v.extra2, 0);
    EXPECT_EQ(Hex(bytes), "34 12");
}

TEST_F(QueuedWriteTest, ResultIsTheListSizeAfterTheLastRequest)
{
    PLC_driver.writeList.append(MakeVar(4, 1000, 1));
    PLC_driver.writeList.append(MakeVar(4, 1001, 1));
    info.blockSize = 2;
    EXPECT_EQ(Set(4, "0", QByteArray(10, 0), 5), 5);
}

TEST_F(QueuedWriteTest, WhileTheLinkIsDownTheImageIsWrittenAtOnce)
{
    PLC_driver.commFailed = true;
    info.blockSize = 1;
    EXPECT_EQ(Set(4, "200", Bytes({0x34, 0x12, 0x78, 0x56}), 2), 2);
    EXPECT_EQ(PLC_driver.wordImage[1][100], 0x1234);
    EXPECT_EQ(PLC_driver.wordImage[1][101], 0x5678);
    EXPECT_EQ(Set(1, "0.6", Bytes({1, 1, 1}), 3), 5);
    EXPECT_EQ(PLC_driver.bitImage[1][0], 0xC0);
    EXPECT_EQ(PLC_driver.bitImage[1][1], 0x01);
}

TEST_F(QueuedWriteTest, MultiStationRequestsCarryTheStation)
{
    info.multiStation = 1;
    PLC_driver.commFailed = true;
    EXPECT_EQ(Set(4, "20", Bytes({0x34, 0x12}), 1, 3), 1);
    EXPECT_EQ(PLC_driver.writeList[0].station, 3);
    EXPECT_EQ(Hex(RecordBytes(3, 4, 10)), "34 12");
    EXPECT_TRUE(ImageIsZero());
}

// A direct write needs only dataMutex, a queued one with the link up only
// listMutex: neither holds one lock while waiting for the other.
TEST_F(HostAccessTest, WritesTakeOnlyTheLockTheyNeed)
{
    struct Case {
        const char* name;
        int writeMode;
        std::mutex& held;
    };
    const Case cases[] = {
        {"direct write with listMutex held", 0, PLC_driver.listMutex},
        {"queued write with dataMutex held", 2, PLC_driver.dataMutex},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        info.writeMode = c.writeMode;
        int result = -1;
        std::lock_guard<std::mutex> hold(c.held);
        TimeLimitedRun write([&result] { result = Set(4, "0", Bytes({1, 0}), 1); });
        EXPECT_TRUE(write.Returned(kTimeLimit));
        EXPECT_EQ(result, 1);
    }
}

}  // namespace
