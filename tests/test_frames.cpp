// Request frames: Modbus RTU reads and writes, remote frames, and the write
// paths' updates of the image.
#include "driver_fixture.h"

#include <climits>
#include <cstddef>

namespace {

// Modbus CRC-16 over any length, to check frames longer than CalCRC can take.
unsigned ReferenceCrc(const QByteArray& bytes)
{
    unsigned crc = 0xFFFF;
    for (char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// A request with every field set, so that the copy in the frame can be checked.
RW_VAR Request(int area, int address, int count, int station, int operation = 0)
{
    RW_VAR v = MakeVar(area, address, count, station, operation);
    v.channel = 3;
    v.requestTag = 44;
    v.remoteMode = 1;
    v.linkId = 6;
    v.result = 5;
    v.label = "label";
    v.addressText = "40011";
    v.extra1 = -1;
    v.extra2 = 12;
    v.data = Bytes({0xAA});
    return v;
}

void ExpectSameRecord(const RW_VAR& a, const RW_VAR& b)
{
    EXPECT_EQ(a.channel, b.channel);
    EXPECT_EQ(a.requestTag, b.requestTag);
    EXPECT_EQ(a.operation, b.operation);
    EXPECT_EQ(a.remoteMode, b.remoteMode);
    EXPECT_EQ(a.linkId, b.linkId);
    EXPECT_EQ(a.result, b.result);
    EXPECT_EQ(a.label, b.label);
    EXPECT_EQ(a.addressText, b.addressText);
    EXPECT_EQ(a.area, b.area);
    EXPECT_EQ(a.address, b.address);
    EXPECT_EQ(a.station, b.station);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.extra1, b.extra1);
    EXPECT_EQ(a.extra2, b.extra2);
    EXPECT_EQ(Hex(a.data), Hex(b.data));
}

struct Expected {
    std::string frame;  // hex pairs, as Hex() writes them
    int replyLength;
    int replyHeaderLength;
    int replyDataLength;
};

class FrameTest : public DriverTest {
protected:
    // Runs a builder on a copy of the request from an empty queue, with the
    // frame counters holding stale values.
    template <typename Builder>
    void Build(Builder builder, const RW_VAR& request)
    {
        PLC_driver.frameQueue.clear();
        info.framesTotal = 7;
        info.framesDone = 3;
        RW_VAR var = request;
        builder(&var);
        ExpectSameRecord(var, request);  // the request itself is only read
    }

    // The one frame queued, with the bookkeeping every builder does.
    const Protocol* ExpectQueued(const RW_VAR& request, int replyLength, int header, int data)
    {
        EXPECT_EQ(PLC_driver.frameQueue.size(), 1);
        if (PLC_driver.frameQueue.size() != 1) return nullptr;
        const Protocol& p = PLC_driver.frameQueue.first();
        EXPECT_EQ(p.sendLength, p.frame.size());
        EXPECT_EQ(p.replyLength, replyLength);
        EXPECT_EQ(p.replyHeaderLength, header);
        EXPECT_EQ(p.replyDataLength, data);
        EXPECT_EQ(p.reserved1, 0);
        EXPECT_EQ(p.reserved2, 0);
        EXPECT_EQ(p.reserved3, 0);
        ExpectSameRecord(p.var, request);
        EXPECT_EQ(info.framesTotal, 1);
        EXPECT_EQ(info.framesDone, 0);
        return &p;
    }

    void ExpectFrame(const RW_VAR& request, const Expected& e)
    {
        const Protocol* p =
            ExpectQueued(request, e.replyLength, e.replyHeaderLength, e.replyDataLength);
        if (p) {
            EXPECT_EQ(Hex(p->frame), e.frame);
        }
    }

    void ExpectNothingQueued()
    {
        EXPECT_TRUE(PLC_driver.frameQueue.isEmpty());
        EXPECT_EQ(info.framesTotal, 7);
        EXPECT_EQ(info.framesDone, 3);
    }
};

using ReadFrame = FrameTest;
using WriteFrame = FrameTest;
using RemoteFrame = FrameTest;
using WriteImage = FrameTest;

struct ReadCase {
    const char* name;
    int area, address, station, count;
    Expected expected;
};

TEST_F(ReadFrame, FunctionAddressQuantityAndReplyLengthsPerArea)
{
    const ReadCase cases[] = {
        {"holding registers from base 40001", 4, 0, 1, 2,
         {"01 03 9C 41 00 02 BA 4F", 9, 3, 4}},
        {"input registers from base 30001", 3, 5, 1, 1, {"01 04 75 36 00 01 CB C8", 7, 3, 2}},
        {"area 5: input registers from 30017", 5, 0, 1, 10,
         {"01 04 75 41 00 0A 3A 15", 25, 3, 20}},
        {"discrete inputs from 10001, count in bytes", 0, 0, 1, 2,
         {"01 02 27 11 00 10 23 77", 7, 3, 2}},
        {"coils from base 1", 1, 8, 1, 1, {"01 01 00 09 00 08 ED CE", 6, 3, 1}},
        {"area 2: discrete inputs from 10065", 2, 16, 1, 4, {"01 02 27 61 00 20 22 B8", 9, 3, 4}},
        {"broadcast expects no reply", 4, 0, 0, 2, {"00 03 9C 41 00 02 BB 9E", 0, 0, 0}},
        {"count 0", 4, 0, 1, 0, {"01 03 9C 41 00 00 3B 8E", 5, 3, 0}},
        {"start address cut to 16 bits", 4, 25535, 1, 1, {"01 03 00 00 00 01 84 0A", 7, 3, 2}},
        {"bit quantity cut to 16 bits", 1, 0, 1, 8192,
         {"01 01 00 01 00 00 6D CA", 8197, 3, 8192}},
        {"station cut to 8 bits", 4, 0, 257, 2, {"01 03 9C 41 00 02 BA 4F", 9, 3, 4}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RW_VAR request = Request(c.area, c.address, c.count, c.station);
        Build(ReadRegister, request);
        ExpectFrame(request, c.expected);
    }
}

TEST_F(ReadFrame, AreasWithoutAReadQueueNothing)
{
    for (int area : {6, -1, INT_MIN}) {
        SCOPED_TRACE(area);
        Build(ReadRegister, Request(area, 0, 1, 1));
        ExpectNothingQueued();
    }
    // Each builder serves only its own areas.
    Build(ReadBool, Request(3, 0, 1, 1));
    ExpectNothingQueued();
    Build(ReadAnalog, Request(2, 0, 1, 1));
    ExpectNothingQueued();
}

// A negative count would expect a negative reply length, or -1: any length.
TEST_F(ReadFrame, NegativeCountsQueueNothing)
{
    for (int area : {1, 4}) {
        for (int count : {-1, -3, -6, INT_MIN}) {
            SCOPED_TRACE(testing::Message() << "area " << area << " count " << count);
            Build(ReadRegister, Request(area, 0, count, 1));
            ExpectNothingQueued();
            Build(Remote_ReadVar, Request(area, 0, count, 1));
            ExpectNothingQueued();
        }
    }
}

struct WriteCase {
    const char* name;
    void (*build)(RW_VAR*);
    int area, address, station, count;
    QByteArray data;
    Expected expected;
};

// Write Single Coil (WriteBool), Write Single Register and Write Multiple
// Registers (WriteAnalog, by count).
TEST_F(WriteFrame, CoilAndRegisterWrites)
{
    const WriteCase cases[] = {
        {"coil: area 1 on, base 1", WriteBool, 1, 3, 1, 1, Bytes({1}), {"01 05 00 04 FF 00 CD FB", 8, 0, 0}},
        {"coil: area 2 off, base 65", WriteBool, 2, 0, 1, 1, Bytes({0}), {"01 05 00 41 00 00 9D DE", 8, 0, 0}},
        {"coil: only 1 switches on: 2", WriteBool, 1, 3, 1, 1, Bytes({2}), {"01 05 00 04 00 00 8C 0B", 8, 0, 0}},
        {"coil: only 1 switches on: 0xFF", WriteBool, 1, 3, 1, 1, Bytes({0xFF}),
         {"01 05 00 04 00 00 8C 0B", 8, 0, 0}},
        {"coil: no data is off", WriteBool, 1, 3, 1, 1, QByteArray(), {"01 05 00 04 00 00 8C 0B", 8, 0, 0}},
        {"coil: count 5 still writes one coil", WriteBool, 1, 3, 1, 5, Bytes({1, 0, 1, 1, 0}),
         {"01 05 00 04 FF 00 CD FB", 8, 0, 0}},
        {"coil: broadcast expects no reply", WriteBool, 1, 3, 0, 1, Bytes({1}),
         {"00 05 00 04 FF 00 CC 2A", 0, 0, 0}},
        {"register: area 4, base 40001", WriteAnalog, 4, 10, 1, 1, Bytes({0x34, 0x12}),
         {"01 06 9C 4B 12 34 DA FB", 8, 0, 0}},
        {"register: area 5, base 40017", WriteAnalog, 5, 0, 1, 1, Bytes({0x34, 0x12}),
         {"01 06 9C 51 12 34 FB 3C", 8, 0, 0}},
        {"register: one value byte: sent as 0", WriteAnalog, 4, 10, 1, 1, Bytes({0x34}),
         {"01 06 9C 4B 00 00 D7 8C", 8, 0, 0}},
        {"register: no value bytes: sent as 0", WriteAnalog, 4, 10, 1, 1, QByteArray(),
         {"01 06 9C 4B 00 00 D7 8C", 8, 0, 0}},
        {"register: broadcast expects no reply", WriteAnalog, 4, 10, 0, 1, Bytes({0x34, 0x12}),
         {"00 06 9C 4B 12 34 DB 2A", 0, 0, 0}},
        {"registers: two words, high byte first", WriteAnalog, 5, 0, 1, 2, Bytes({0x01, 0x00, 0x03, 0x02}),
         {"01 10 9C 51 00 02 04 00 01 02 03 DE F8", 8, 0, 0}},
        {"registers: count 0", WriteAnalog, 4, 0, 1, 0, QByteArray(), {"01 10 9C 41 00 00 00 CD 70", 8, 0, 0}},
        {"registers: words without both bytes are sent as 0", WriteAnalog, 4, 0, 1, 3, Bytes({0x01, 0x00, 0x03}),
         {"01 10 9C 41 00 03 06 00 01 00 00 00 00 4A 03", 8, 0, 0}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        RW_VAR request = Request(c.area, c.address, c.count, c.station, 1);
        request.data = c.data;
        Build(c.build, request);
        ExpectFrame(request, c.expected);
    }
}

TEST_F(WriteFrame, ByteCountFieldIsCutButEveryWordIsSent)
{
    RW_VAR request = Request(4, 0, 128, 1, 1);
    request.data.clear();
    for (int i = 0; i < 256; ++i) request.data.append(static_cast<char>(i));
    Build(WriteAnalog, request);
    const Protocol* p = ExpectQueued(request, 8, 0, 0);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->frame.size(), 265);
    EXPECT_EQ(Hex(p->frame.left(9)), "01 10 9C 41 00 80 00 01 00");
    EXPECT_EQ(Hex(p->frame.mid(261, 2)), "FF FE");
    EXPECT_EQ(ReferenceCrc(p->frame), 0u);
}

TEST_F(WriteFrame, LargestDescribableCountIsClosedByACrcOverTheWholeFrame)
{
    RW_VAR request = Request(4, 0, 65535, 1, 1);
    request.data = QByteArray(2 * 65535, '\x5A');
    Build(WriteAnalog, request);
    const Protocol* p = ExpectQueued(request, 8, 0, 0);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->frame.size(), 2 * 65535 + 9);
    EXPECT_EQ(Hex(p->frame.left(7)), "01 10 9C 41 FF FF FE");
    EXPECT_EQ(ReferenceCrc(p->frame), 0u);
}

TEST_F(WriteFrame, AreasWithoutAWriteFrameQueueNothing)
{
    for (int area : {0, 3, 6, -1}) {
        SCOPED_TRACE(area);
        Build(WriteRegister, Request(area, 0, 1, 1, 1));
        ExpectNothingQueued();
    }
    Build(WriteBool, Request(4, 0, 1, 1, 1));
    ExpectNothingQueued();
    Build(WriteAnalog, Request(1, 0, 1, 1, 1));
    ExpectNothingQueued();
}

TEST_F(WriteFrame, WordCountsTheQuantityCannotCarryBuildNoFrameAndLeaveTheImage)
{
    for (int area : {4, 5}) {
        for (int count : {-1, INT_MIN, 65536, INT_MAX}) {
            SCOPED_TRACE(testing::Message() << "area " << area << ", count " << count);
            RW_VAR request = Request(area, 10, count, 1, 1);
            request.data = Bytes({0x34, 0x12});
            Build(WriteRegister, request);
            ExpectNothingQueued();
            EXPECT_EQ(PLC_driver.wordImage[area - 3][10], 0);
        }
    }
}

struct RemoteCase {
    const char* name;
    int channel, operation, linkId, station, area, address, count, extra1, extra2;
    QByteArray data;
    Expected expected;
};

RW_VAR RemoteRequest(const RemoteCase& c)
{
    RW_VAR v = Request(c.area, c.address, c.count, c.station, c.operation);
    v.channel = c.channel;
    v.linkId = c.linkId;
    v.extra1 = c.extra1;
    v.extra2 = c.extra2;
    v.data = c.data;
    return v;
}

TEST_F(RemoteFrame, ReadCarriesTheRequestAndExpectsAModbusReply)
{
    const RemoteCase cases[] = {
        {"word area", 1, 0, 2, 1, 4, 100, 2, 0, 0, QByteArray(),
         {"16 01 00 02 01 00 04 00 00 00 64 00 02 00 00 00 00 00 00 00 00 84", 9, 3, 4}},
        {"bit area with extra1 -1", 1, 0, 2, 1, 0, 16, 2, -1, 0, QByteArray(),
         {"16 01 00 02 01 00 00 00 00 00 10 00 02 FF FF FF FF 00 00 00 00 28", 7, 3, 2}},
        {"area 7 goes out unchanged as a word area", 1, 0, 2, 1, 7, 100, 2, 0, 0, QByteArray(),
         {"16 01 00 02 01 00 07 00 00 00 64 00 02 00 00 00 00 00 00 00 00 87", 9, 3, 4}},
        {"area -1 counts as a word area", 1, 0, 2, 1, -1, 100, 2, 0, 0, QByteArray(),
         {"16 01 00 02 01 FF FF 00 00 00 64 00 02 00 00 00 00 00 00 00 00 7E", 9, 3, 4}},
        {"broadcast expects no reply", 1, 0, 2, 0, 4, 100, 2, 0, 0, QByteArray(),
         {"16 01 00 02 00 00 04 00 00 00 64 00 02 00 00 00 00 00 00 00 00 83", 0, 0, 0}},
        // The reply lengths follow the request's count, not the cut count field.
        {"fields cut to their widths, address and extras whole", 257, 0, 2, 258, 4, 0x12345678,
         65538, 0, 0x0A0B0C0D, QByteArray(),
         {"16 01 00 02 02 00 04 12 34 56 78 00 02 00 00 00 00 0A 0B 0C 0D 63", 131081, 3, 131076}},
    };
    for (const RemoteCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RW_VAR request = RemoteRequest(c);
        Build(Remote_ReadVar, request);
        ExpectFrame(request, c.expected);
    }
}

TEST_F(RemoteFrame, WriteCarriesTheValueAsGiven)
{
    const RemoteCase cases[] = {
        {"one word, low byte first", 1, 1, 2, 1, 4, 100, 1, 0, 0, Bytes({0x34, 0x12}),
         {"18 01 01 02 01 00 04 00 00 00 64 00 01 00 00 00 00 00 00 00 00 34 12 CC", 8, 0, 0}},
        {"one bit", 3, 1, 2, 1, 1, 5, 1, 0, 0, Bytes({1}),
         {"17 03 01 02 01 00 01 00 00 00 05 00 01 00 00 00 00 00 00 00 00 01 26", 8, 0, 0}},
        {"no data", 1, 1, 2, 1, 4, 100, 0, 0, 0, QByteArray(),
         {"16 01 01 02 01 00 04 00 00 00 64 00 00 00 00 00 00 00 00 00 00 83", 8, 0, 0}},
        {"broadcast expects no reply", 1, 1, 2, 0, 4, 100, 1, 0, 0, Bytes({0x34, 0x12}),
         {"18 01 01 02 00 00 04 00 00 00 64 00 01 00 00 00 00 00 00 00 00 34 12 CB", 0, 0, 0}},
    };
    for (const RemoteCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RW_VAR request = RemoteRequest(c);
        Build(Remote_WriteVar, request);
        ExpectFrame(request, c.expected);
    }
}

TEST_F(RemoteFrame, LengthByteOfALongWriteKeepsItsLow8Bits)
{
    RemoteCase c{"", 1, 1, 2, 1, 4, 100, 125, 0, 0, QByteArray(250, '\x81'), {}};
    const RW_VAR request = RemoteRequest(c);
    Build(Remote_WriteVar, request);
    const Protocol* p = ExpectQueued(request, 8, 0, 0);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->frame.size(), 272);
    EXPECT_EQ(static_cast<unsigned char>(p->frame[0]), 0x10);
    EXPECT_EQ(p->frame.mid(21, 250), request.data);
    QByteArray body = p->frame.left(271);
    const unsigned sum = CalSUM(reinterpret_cast<unsigned char*>(body.data()), 271);
    EXPECT_EQ(static_cast<unsigned char>(p->frame[271]), sum & 0xFF);
}

// A write's value reaches the image when its frame is built, unless the link
// is marked as failed; areas without a write frame included.
TEST_F(WriteImage, LocalWritesFollowTheLinkState)
{
    for (bool failed : {false, true}) {
        for (int area = 0; area <= 5; ++area) {
            SCOPED_TRACE(testing::Message() << "area " << area << (failed ? ", link failed" : ""));
            ResetDriver();
            SetComInfo(&info);
            PLC_driver.commFailed = failed;
            const bool bitArea = area <= 2;
            RW_VAR request = Request(area, bitArea ? 13 : 10, 1, 1, 1);
            request.data = bitArea ? Bytes({1}) : Bytes({0x34, 0x12});
            Build(WriteRegister, request);
            const bool framed = area == 1 || area == 2 || area == 4 || area == 5;
            EXPECT_EQ(PLC_driver.frameQueue.size(), framed ? 1 : 0);
            const int stored =
                bitArea ? PLC_driver.bitImage[area][1] : PLC_driver.wordImage[area - 3][10];
            const int written = bitArea ? 0x20 : 0x1234;
            EXPECT_EQ(stored, failed ? 0 : written);
        }
    }
}

TEST_F(WriteImage, RemoteWritesAlwaysReachTheImage)
{
    for (bool failed : {false, true}) {
        SCOPED_TRACE(failed ? "link failed" : "link up");
        ResetDriver();
        SetComInfo(&info);
        PLC_driver.commFailed = failed;
        RW_VAR word = Request(4, 10, 1, 1, 1);
        word.data = Bytes({0x34, 0x12});
        Build(Remote_WriteVar, word);
        EXPECT_EQ(PLC_driver.wordImage[1][10], 0x1234);
        RW_VAR bit = Request(1, 13, 1, 1, 1);
        bit.data = Bytes({1});
        Build(Remote_WriteVar, bit);
        EXPECT_EQ(PLC_driver.bitImage[1][1], 0x20);
    }
}

}  // namespace
