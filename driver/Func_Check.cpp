// Checksums and reply validation.
#include "frame_bytes.h"
#include "morvatic.h"

unsigned short CalSUM(unsigned char* bytes, unsigned short count)
{
    return static_cast<unsigned short>(ByteSum(bytes, count));
}

unsigned short CalCRC(unsigned char* bytes, unsigned short count) { return Crc16(bytes, count); }

// The two's complement of the byte sum's low 8 bits, given as 1..256: a sum
// that is a multiple of 256 gives 256, never 0.
unsigned int CalLRC(unsigned char* bytes, unsigned short count)
{
    return (~ByteSum(bytes, count) & 0xFFu) + 1u;
}

unsigned short CalXOR(unsigned char* bytes, unsigned short count)
{
    unsigned short value = 0;
    for (unsigned i = 0; i < count; ++i) value ^= bytes[i];
    return value;
}

// 0..9 to "0".."9", 10..15 to "A".."F"; other values are shifted the same way.
int DigitalToASCII(int value)
{
    const unsigned offset = value <= 9 ? 48u : 55u;
    return static_cast<int>(static_cast<unsigned>(value) + offset);
}

// "0".."9" and ":".."?" to 0..15, "A" and above shifted so that "A".."F" give
// 10..15; anything below "0", and the at sign, gives 0.
int ASCIIToDigital(int code)
{
    if (code <= 47 || code == 64) return 0;
    return code <= 63 ? code - 48 : code - 55;
}

// Judges a reply against the head of frameQueue: 0 failed; 1 a good reply to
// a read; 2 a good reply to a write, or no reply to a broadcast. Only the
// stated length and the CRC in its last two bytes are looked at; nothing
// outside the reply's bytes is read.
int CheckGetData(QByteArray* reply, int length)
{
    const QList<Protocol>& queue = PLC_driver.frameQueue;
    if (queue.isEmpty()) return 0;
    const RW_VAR& request = queue.first().var;
    if (request.station == 0 && length == 0) return 2;

    const int received = reply ? reply->size() : 0;
    if (length < 2 || length > received) return 0;
    const unsigned char* bytes = BytesOf(*reply);
    const unsigned short crc = Crc16(bytes, static_cast<std::size_t>(length - 2));
    if (bytes[length - 2] != (crc & 0xFF) || bytes[length - 1] != (crc >> 8)) return 0;

    switch (request.operation) {
    case 0: return 1;
    case 1: return 2;
    default: return 0;
    }
}
