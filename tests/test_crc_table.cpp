// The table-driven Modbus CRC-16 against the plain bit-by-bit form (eight
// shift steps per byte) on random data: CalCRC, the CRC that closes read
// frames, and the reply check must all give what the bit loop gives.
#include "driver_fixture.h"

#include <random>

namespace {

unsigned short BitLoopCrc(const unsigned char* bytes, std::size_t count)
{
    unsigned short crc = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<unsigned short>((crc >> 1) ^ 0xA001) : static_cast<unsigned short>(crc >> 1);
    }
    return crc;
}

QByteArray RandomBytes(std::mt19937& rng, int n)
{
    QByteArray bytes(n, '\0');
    for (int i = 0; i < n; ++i) bytes[i] = static_cast<char>(rng());
    return bytes;
}

unsigned char* Raw(QByteArray& bytes) { return reinterpret_cast<unsigned char*>(bytes.data()); }

// Every length from 0 to 300 (odd and even), each from every start offset 0..7
// of a random buffer, so that no alignment or tail is left out.
TEST(CrcTable, EqualsTheBitLoopForEveryLengthAndOffset)
{
    std::mt19937 rng(1);
    QByteArray buffer = RandomBytes(rng, 320);
    for (int offset = 0; offset < 8; ++offset)
        for (int n = 0; n <= 300; ++n) {
            unsigned char* p = Raw(buffer) + offset;
            ASSERT_EQ(CalCRC(p, static_cast<unsigned short>(n)), BitLoopCrc(p, std::size_t(n)))
                << "offset " << offset << " length " << n;
        }
}

TEST(CrcTable, EqualsTheBitLoopOnManyRandomBuffers)
{
    std::mt19937 rng(2);
    for (int round = 0; round < 20000; ++round) {
        QByteArray bytes = RandomBytes(rng, int(rng() % 600));
        ASSERT_EQ(CalCRC(Raw(bytes), static_cast<unsigned short>(bytes.size())),
                  BitLoopCrc(Raw(bytes), std::size_t(bytes.size())))
            << "round " << round << " length " << bytes.size();
    }
}

// Buffers where one byte value dominates, including all 0x00 and all 0xFF,
// and every single byte value alone.
TEST(CrcTable, EqualsTheBitLoopOnUniformAndSingleByteInput)
{
    for (int value = 0; value < 256; ++value) {
        for (int n : {1, 2, 3, 64, 255}) {
            QByteArray bytes(n, static_cast<char>(value));
            ASSERT_EQ(CalCRC(Raw(bytes), static_cast<unsigned short>(n)), BitLoopCrc(Raw(bytes), std::size_t(n)))
                << "value " << value << " length " << n;
        }
    }
}

// The longest count CalCRC takes.
TEST(CrcTable, EqualsTheBitLoopAtTheLargestCount)
{
    std::mt19937 rng(3);
    QByteArray bytes = RandomBytes(rng, 65535);
    EXPECT_EQ(CalCRC(Raw(bytes), 65535), BitLoopCrc(Raw(bytes), 65535));
}

class CrcTableFrames : public DriverTest {};

// Read frames for random requests carry the bit loop's CRC of their first six bytes.
TEST_F(CrcTableFrames, ReadFramesAreClosedWithTheBitLoopCrc)
{
    std::mt19937 rng(4);
    for (int round = 0; round < 2000; ++round) {
        PLC_driver.frameQueue.clear();
        RW_VAR var = MakeVar(int(rng() % 6), int(rng() % 60000), 1 + int(rng() % 100), 1 + int(rng() % 247));
        ReadRegister(&var);
        ASSERT_EQ(PLC_driver.frameQueue.size(), 1);
        QByteArray frame = PLC_driver.frameQueue.first().frame;
        ASSERT_EQ(frame.size(), 8);
        const unsigned short crc = BitLoopCrc(Raw(frame), 6);
        ASSERT_EQ(Hex(frame.mid(6)), Hex(Bytes({crc & 0xFF, crc >> 8}))) << "round " << round;
    }
}

// A reply sealed with the bit loop's CRC passes the reply check; the same
// reply with any one bit of the CRC flipped fails it.
TEST_F(CrcTableFrames, ReplyCheckAcceptsExactlyTheBitLoopCrc)
{
    std::mt19937 rng(5);
    RW_VAR var = MakeVar(4, 0, 64, 1);
    ReadRegister(&var);
    ASSERT_EQ(PLC_driver.frameQueue.size(), 1);
    for (int round = 0; round < 2000; ++round) {
        QByteArray reply = RandomBytes(rng, 3 + int(rng() % 250));
        reply[0] = 1;            // the request's station,
        reply[1] = 3;            // function
        reply[2] = char(0x80);   // and byte count: 64 words
        const unsigned short crc = BitLoopCrc(Raw(reply), std::size_t(reply.size()));
        reply.append(static_cast<char>(crc & 0xFF));
        reply.append(static_cast<char>(crc >> 8));
        ASSERT_EQ(CheckGetData(&reply, reply.size()), 1) << "round " << round;
        const int bit = int(rng() % 16);
        reply[reply.size() - 2 + bit / 8] = static_cast<char>(reply[reply.size() - 2 + bit / 8] ^ (1 << (bit % 8)));
        ASSERT_EQ(CheckGetData(&reply, reply.size()), 0) << "round " << round;
    }
}

}  // namespace
