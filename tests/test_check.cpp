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
    badLow[7] = 0xDB;
    const ReplyCase cases[] = {
        {"good reply to a read", 1, 0, good, 9, 1},
        {"good reply to a write", 1, 1, good, 9, 2},
        {"unknown operation", 1, 2, good, 9, 0},
        {"negative operation", 1, -1, good, 9, 0},
        {"CRC high byte wrong", 1, 0, badHigh, 9, 0},
        {"CRC low byte wrong", 1, 0, badLow, 9, 0},
        {"bytes after the stated length are not looked at", 1, 0, good + Bytes({0x55, 0x66}), 9, 1},
        {"stated length cuts the CRC off", 1, 0, good + Bytes({0x55}), 10, 0},
        {"fewer bytes than stated", 1, 0, good.left(8), 9, 0},
        {"broadcast, nothing due and nothing came", 0, 0, QByteArray(), 0, 2},
        {"broadcast, length 0 whatever the bytes", 0, 1, FromHex("FFFFFFFF"), 0, 2},
        {"broadcast that got a reply is judged like any other", 0, 0, good, 9, 1},
        {"two bytes holding the CRC of nothing", 1, 0, FromHex("FFFF"), 2, 1},
        {"length 1", 1, 0, FromHex("FF"), 1, 0},
        {"length 0 where a reply was due", 1, 0, good, 0, 0},
        {"length 1 of a broadcast", 0, 0, FromHex("FF"), 1, 0},
        {"negative length", 1, 0, good, -1, 0},
        {"negative length of a broadcast", 0, 0, good, -2, 0},
        {"length far beyond the reply", 1, 0, good, INT_MAX, 0},
    };
    for (ReplyCase c : cases) {
        SCOPED_TRACE(c.name);
        PLC_driver.frameQueue.clear();
        Protocol head;
        head.var = MakeVar(4, 0, 2, c.station, c.operation);
        PLC_driver.frameQueue.append(head);
        EXPECT_EQ(CheckGetData(&c.reply, c.length), c.expected);
    }
}

TEST_F(CheckGetDataTest, FailsWithoutAHeadFrameOrReplyBytes)
{
    QByteArray reply = FromHex("010304000A0014DA3E");
    EXPECT_EQ(CheckGetData(&reply, 9), 0);  // frameQueue is empty

    Protocol head;
    head.var = MakeVar(4, 0, 2, 1, 0);
    PLC_driver.frameQueue.append(head);
    EXPECT_EQ(CheckGetData(nullptr, 9), 0);
}

}  // namespace
