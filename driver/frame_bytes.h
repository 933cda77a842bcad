// Byte helpers shared by the checksum unit and the frame builders. Private to
// the library: everything here has internal linkage and is not exported.
#ifndef MORVATIC_FRAME_BYTES_H
#define MORVATIC_FRAME_BYTES_H

#include "morvatic.h"

#include <cstddef>
#include <cstdint>

namespace {

// Modbus CRC-16 (initial value 0xFFFF, reflected polynomial 0xA001, no final
// XOR), two bytes a step through two 256-entry tables: byte[n] is what the
// eight shift steps of the bit-by-bit form make of n, pair[n] what they make
// of n followed by a zero byte. The register is 16 bits wide, so the two
// bytes XORed into it leave nothing over to carry.
struct Crc16Tables {
    unsigned byte[256];  // 16-bit values, held at full width for the loop
    unsigned pair[256];
    constexpr Crc16Tables() : byte(), pair()
    {
        for (unsigned n = 0; n < 256; ++n) {
            unsigned crc = n;
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
            byte[n] = crc;
        }
        for (unsigned n = 0; n < 256; ++n) pair[n] = (byte[n] >> 8) ^ byte[byte[n] & 0xFF];
    }
};
constexpr Crc16Tables kCrc16Tables;

inline unsigned short Crc16(const unsigned char* bytes, std::size_t count)
{
    unsigned crc = 0xFFFF;
    std::size_t i = 0;
    for (; i + 1 < count; i += 2) {
        const unsigned v = crc ^ bytes[i] ^ (unsigned{bytes[i + 1]} << 8);
        crc = kCrc16Tables.pair[v & 0xFF] ^ kCrc16Tables.byte[v >> 8];
    }
    if (i < count) crc = (crc >> 8) ^ kCrc16Tables.byte[(crc ^ bytes[i]) & 0xFF];
    return static_cast<unsigned short>(crc);
}

// Sum of the bytes as unsigned values, modulo 2^32.
inline uint32_t ByteSum(const unsigned char* bytes, std::size_t count)
{
    uint32_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
    return sum;
}

inline const unsigned char* BytesOf(const QByteArray& bytes)
{
    return reinterpret_cast<const unsigned char*>(bytes.constData());
}

// Low 8 bits of value.
inline void AppendByte(QByteArray& frame, uint32_t value) { frame.append(static_cast<char>(value & 0xFF)); }

// Low 16 bits of value, high byte first.
inline void AppendU16(QByteArray& frame, uint32_t value)
{
    AppendByte(frame, value >> 8);
    AppendByte(frame, value);
}

// All 32 bits of value, high byte first.
inline void AppendU32(QByteArray& frame, uint32_t value)
{
    AppendU16(frame, value >> 16);
    AppendU16(frame, value);
}

// Closes a Modbus RTU frame with the CRC of all its bytes, low byte first.
inline void AppendCrc(QByteArray& frame)
{
    const unsigned short crc = Crc16(BytesOf(frame), static_cast<std::size_t>(frame.size()));
    AppendByte(frame, crc);
    AppendByte(frame, crc >> 8);
}

// A request of six bytes (station, function, then two 16-bit fields high
// byte first, each the low 16 bits of its value) closed with its CRC, written
// in place: the read requests are the most frequent frames.
inline QByteArray SixByteRequest(uint32_t station, uint32_t function, uint32_t first, uint32_t second)
{
    QByteArray frame(8, Qt::Uninitialized);
    unsigned char* b = reinterpret_cast<unsigned char*>(frame.data());
    b[0] = static_cast<unsigned char>(station);
    b[1] = static_cast<unsigned char>(function);
    b[2] = static_cast<unsigned char>(first >> 8);
    b[3] = static_cast<unsigned char>(first);
    b[4] = static_cast<unsigned char>(second >> 8);
    b[5] = static_cast<unsigned char>(second);
    const unsigned short crc = Crc16(b, 6);
    b[6] = static_cast<unsigned char>(crc);
    b[7] = static_cast<unsigned char>(crc >> 8);
    return frame;
}

// Data bytes of a read reply: count bytes of bits, or two bytes per word,
// taken modulo 2^32 as the 32-bit fields hold them.
inline int32_t ReadDataBytes(bool bitArea, int32_t count)
{
    const uint32_t units = static_cast<uint32_t>(count);
    return static_cast<int32_t>(bitArea ? units : units * 2u);
}

// Sets the reply lengths of a read: a 3-byte header, the data and a 2-byte CRC,
// or no reply at all for a broadcast.
inline void ExpectReadReply(Protocol& p, int32_t station, int32_t dataBytes)
{
    if (station == 0) return;
    p.replyLength = static_cast<int32_t>(static_cast<uint32_t>(dataBytes) + 5u);
    p.replyHeaderLength = 3;
    p.replyDataLength = dataBytes;
}

// Puts the frame, with a full copy of its request, at the end of frameQueue;
// every request travels in exactly one frame.
inline void QueueFrame(Protocol& p, const RW_VAR& request)
{
    p.var = request;
    PLC_driver.frameQueue.append(p);
    PLC_driver.settings->framesTotal = 1;
    PLC_driver.settings->framesDone = 0;
}

}  // namespace

#endif  // MORVATIC_FRAME_BYTES_H
