// Checksums, hex digit conversions and the reply check.
#include "driver_fixture.h"

#include <climits>

namespace {

unsigned char* Raw(QByteArray& bytes) { return reinterpret_cast<unsigned char*>(bytes.data()); }
unsigned short Size(const QByteArray& bytes) { return static_cast<unsigned short>(bytes.size()); }

struct ChecksumCase {
    const char* name;
    QByteArray bytes;
    unsigned crc;
    unsigned sum;
    unsigned lrc;
};

TEST(Checksum, VectorsOfEveryChecksum)
{
    const ChecksumCase cases[] = {
        {"empty", QByteArray(), 0xFFFF, 0, 256},
        {"CRC-16/MODBUS check value", QByteArray("123456789"), 0x4B37, 477, 35},
        {"read frame head", FromHex("01039C410002"), 0x4FBA, 227, 29},
        {"bytes above 0x7F", FromHex("01109C5100020400010203"), 0xF8DE, 266, 246},
        {"small sum", FromHex("010203"), 0x6161, 6, 250},
        {"sum a multiple of 256", FromHex("8080"), 0xD061, 256, 256},
        {"300 bytes of 0xFF: the sum wraps at 16 bits", QByteArray(300, '\xFF'), 0xDB30, 10964, 44},
    };
    for (ChecksumCase c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CalCRC(Raw(c.bytes), Size(c.bytes)), c.crc);
        EXPECT_EQ(CalSUM(Raw(c.bytes), Size(c.bytes)), c.sum);
        EXPECT_EQ(CalLRC(Raw(c.bytes), Size(c.bytes)), c.lrc);
    }
}

TEST(Checksum, CrcCoversOnlyTheCountedBytes)
{
    QByteArray bytes = FromHex("01039C410002BA4F");
    EXPECT_EQ(CalCRC(Raw(bytes), 6), 0x4FBA);
    // A message followed by its own CRC, low byte first, leaves no remainder.
    EXPECT_EQ(CalCRC(Raw(bytes), 8), 0);
}

TEST(Checksum, XorOfZeroOneAndSeveralBytes)
{
    QByteArray bytes = FromHex("1234AB");
    EXPECT_EQ(CalXOR(Raw(bytes), 0), 0);
    EXPECT_EQ(CalXOR(Raw(bytes), 1), 0x12);
    EXPECT_EQ(CalXOR(Raw(bytes), 2), 0x26);
    EXPECT_EQ(CalXOR(Raw(bytes), 3), 0x8D);
}

TEST(Checksum, DigitToCharacterWithoutRangeCheck)
{
    const int cases[][2] = {{0, '0'}, {9, '9'}, {10, 'A'}, {15, 'F'}, {16, 'G'}, {-1, '/'}};
    for (const auto& c : cases) EXPECT_EQ(DigitalToASCII(c[0]), c[1]) << "value " << c[0];
}

TEST(Checksum, CharacterToDigit)
{
    const int cases[][2] = {{'0', 0}, {'9', 9},  {':', 10}, {'?', 15}, {'@', 0}, {'A', 10},
                            {'F', 15}, {'a', 42}, {' ', 0},  {'/', 0},  {-5, 0}};
    for (const auto& c : cases) EXPECT_EQ(ASCIIToDigital(c[0]), c[1]) << "code " << c[0];
}

using CheckGetDataTest = DriverTest;

// Queues the frame of the request as the scheduler would, with its operation
// then set to the one under test.
void QueueFrameOf(RW_VAR request, int operation)
{
    PLC_driver.frameQueue.clear();
    if (request.operation == 1)
        WriteRegister(&request);
    else
        ReadRegister(&request);
    PLC_driver.frameQueue.first().var.operation = operation;
}

struct ReplyCase {
    const char* name;
    int station;
    int operation;
    QByteArray reply;
    int length;
    int expected;
};

TEST_F(CheckGetDataTest, JudgesTheStatedLengthAndItsCrc)
{
    const QByteArray good = FromHex("010304000A0014DA3E");
    QByteArray badHigh = good;
    badHigh[8] = 0x3F;
    QByteArray badLow = good;
    badLow[7] = char(0xDB);
    const QByteArray broadcastReply = WithCrc(FromHex("000304000A0014"));
    const ReplyCase cases[] = {
        {"good reply to a read", 1, 0, good, 9, 1},
        {"unknown operation", 1, 2, good, 9, 0},
        {"negative operation", 1, -1, good, 9, 0},
        {"CRC high byte wrong", 1, 0, badHigh, 9, 0},
        {"CRC low byte wrong", 1, 0, badLow, 9, 0},
        {"bytes after the stated length are not looked at", 1, 0, good + Bytes({0x55, 0x66}), 9, 1},
        {"stated length cuts the CRC off", 1, 0, good + Bytes({0x55}), 10, 0},
        {"fewer bytes than stated", 1, 0, good.left(8), 9, 0},
        {"broadcast, nothing due and nothing came", 0, 0, QByteArray(), 0, 2},
        {"broadcast, length 0 whatever the bytes", 0, 1, FromHex("FFFFFFFF"), 0, 2},
        {"broadcast that got a reply is judged by length and CRC", 0, 0, broadcastReply, 9, 1},
        {"two bytes holding the CRC of nothing name no request", 1, 0, FromHex("FFFF"), 2, 0},
        {"length 1", 1, 0, FromHex("FF"), 1, 0},
        {"length 0 where a reply was due", 1, 0, good, 0, 0},
        {"length 1 of a broadcast", 0, 0, FromHex("FF"), 1, 0},
        {"negative length", 1, 0, good, -1, 0},
        {"negative length of a broadcast", 0, 0, good, -2, 0},
        {"length far beyond the reply", 1, 0, good, INT_MAX, 0},
    };
    for (ReplyCase c : cases) {
        SCOPED_TRACE(c.name);
        QueueFrameOf(MakeVar(4, 0, 2, c.station), c.operation);
        EXPECT_EQ(CheckGetData(&c.reply, c.length), c.expected);
    }
}

enum class Link { Modbus, RemoteArea, RemoteFrame };

struct MatchCase {
    const char* name;
    Link link;
    RW_VAR request;
    const char* replyHex;  // without its CRC, which is added
    int expected;
    int sentFunction = -1;  // 0 or more: the host edited the frame to this function
};

RW_VAR Write(int area, int address, int count, QByteArray data)
{
    RW_VAR v = MakeVar(area, address, count, 1, 1);
    v.data = data;
    return v;
}

// Replies with a good CRC and the expected length that answer another
// request, or refuse this one: none may pass for the head's reply.
TEST_F(CheckGetDataTest, TakesOnlyTheReplyToTheHeadRequest)
{
    const RW_VAR holding = MakeVar(4, 0, 2);     // 01 03 9C 41 00 02
    const RW_VAR coils = MakeVar(1, 0, 1);       // 01 01 00 01 00 08
    const RW_VAR single = Write(4, 10, 1, Bytes({0x34, 0x12}));       // 01 06 9C 4B 12 34
    const RW_VAR multiple = Write(4, 0, 2, Bytes({1, 0, 2, 0}));      // 01 10 9C 41 00 02 04 ...
    const RW_VAR coil = Write(1, 5, 1, Bytes({1}));                   // 01 05 00 06 FF 00
    const MatchCase cases[] = {
        {"holding read answered", Link::Modbus, holding, "010304000A0014", 1},
        {"reply of another station", Link::Modbus, holding, "020304000A0014", 0},
        {"input registers for a holding read", Link::Modbus, holding, "010404000A0014", 0},
        {"exception padded to the expected length", Link::Modbus, holding, "018402EEEEEEEE", 0},
        {"byte count other than the data length", Link::Modbus, holding, "010305000A0014", 0},
        {"coil read answered", Link::Modbus, coils, "010101A5", 1},
        {"discrete inputs for a coil read", Link::Modbus, coils, "010201A5", 0},
        {"single register write echoed", Link::Modbus, single, "01069C4B1234", 2},
        {"echo of another value", Link::Modbus, single, "01069C4B0000", 0},
        {"echo of another address", Link::Modbus, single, "01069C4C1234", 0},
        {"echo of another station", Link::Modbus, single, "02069C4B1234", 0},
        {"refused write padded to eight bytes", Link::Modbus, single, "018604000000", 0},
        {"multiple register write echoed", Link::Modbus, multiple, "01109C410002", 2},
        {"echo of another quantity", Link::Modbus, multiple, "01109C410003", 0},
        {"echo of a single register write", Link::Modbus, multiple, "01069C410002", 0},
        {"coil write echoed", Link::Modbus, coil, "01050006FF00", 2},
        {"coil echo with the coil off", Link::Modbus, coil, "010500060000", 0},
        // Judged by the function the frame went out with, not by the area's.
        {"holding read sent as input registers, answered so", Link::Modbus, holding, "010404000A0014", 1, 4},
        {"holding read sent as input registers, answered as holding", Link::Modbus, holding, "010304000A0014", 0,
         4},
        // A remote-area reply holds its station, its function and its byte
        // count; the function a remote link answers with is its own.
        {"remote-area read answered", Link::RemoteArea, holding, "010304000A0014", 1},
        {"remote-area read answered with another function", Link::RemoteArea, holding, "010404000A0014", 1},
        {"remote-area reply of another station", Link::RemoteArea, holding, "020304000A0014", 0},
        {"remote-area exception padded", Link::RemoteArea, holding, "018402EEEEEEEE", 0},
        {"remote-area byte count other than the data length", Link::RemoteArea, holding, "010306000A0014", 0},
        {"remote-area write acknowledged", Link::RemoteArea, single, "01069C4B1234", 2},
        {"remote frame read answered", Link::RemoteFrame, holding, "010304000A0014", 1},
        {"remote frame reply of another station", Link::RemoteFrame, holding, "050304000A0014", 0},
        {"remote frame byte count wrong", Link::RemoteFrame, holding, "010302000A0014", 0},
        {"remote frame write acknowledged", Link::RemoteFrame, single, "010600000000", 2},
        {"remote frame write refused", Link::RemoteFrame, single, "018604000000", 0},
        {"remote frame write acknowledged by another station", Link::RemoteFrame, single, "020600000000", 0},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        info.remoteMode = c.link == Link::RemoteFrame ? 1 : 0;
        RW_VAR request = c.request;
        request.linkId = c.link == Link::RemoteArea ? 7 : info.localLinkId;
        PLC_driver.frameQueue.clear();
        if (info.remoteMode != 0)
            request.operation == 1 ? Remote_WriteVar(&request) : Remote_ReadVar(&request);
        else
            request.operation == 1 ? WriteRegister(&request) : ReadRegister(&request);
        if (c.sentFunction >= 0) PLC_driver.frameQueue.first().frame[1] = char(c.sentFunction);
        QByteArray reply = WithCrc(FromHex(c.replyHex));
        ASSERT_EQ(PLC_driver.frameQueue.first().replyLength, reply.size());
        EXPECT_EQ(CheckGetData(&reply, reply.size()), c.expected);
    }
}

TEST_F(CheckGetDataTest, FailsWithoutAHeadFrameOrReplyBytes)
{
    QByteArray reply = FromHex("010304000A0014DA3E");
    EXPECT_EQ(CheckGetData(&reply, 9), 0);  // frameQueue is empty

    Protocol head;
    head.var = MakeVar(4, 0, 2, 1, 0);
    head.replyDataLength = 4;
    PLC_driver.frameQueue.append(head);
    EXPECT_EQ(CheckGetData(nullptr, 9), 0);
    // A head whose frame holds no bytes is taken to be its area's read.
    EXPECT_EQ(CheckGetData(&reply, 9), 1);
}

}  // namespace
