// Checksums and reply validation.
#include "Func_Areas.h"
#include "frame_bytes.h"
#include "morvatic.h"

#include <cstring>

// Exported for the host; nothing in the library calls it (the remote frames
// sum their bytes directly).
unsigned short CalSUM(unsigned char* bytes, unsigned short count)
{
    return static_cast<unsigned short>(ByteSum(bytes, count));
}

unsigned short CalCRC(unsigned char* bytes, unsigned short count) { return Crc16(bytes, count); }

// The two's complement of the byte sum's low 8 bits, given as 1..256: a sum
// that is a multiple of 256 gives 256, never 0. Exported for the host;
// nothing in the library calls it.
unsigned int CalLRC(unsigned char* bytes, unsigned short count) { return (~ByteSum(bytes, count) & 0xFFu) + 1u; }

// Exported for the host; nothing in the library calls it.
unsigned short CalXOR(unsigned char* bytes, unsigned short count)
{
    unsigned short value = 0;
    for (unsigned i = 0; i < count; ++i) value ^= bytes[i];
    return value;
}

// 0..9 to "0".."9", 10..15 to "A".."F"; other values are shifted the same way.
// Exported for the host; nothing in the library calls it.
int DigitalToASCII(int value)
{
    const unsigned offset = value <= 9 ? 48u : 55u;
    return static_cast<int>(static_cast<unsigned>(value) + offset);
}

// "0".."9" and ":".."?" to 0..15, "A" and above shifted so that "A".."F" give
// 10..15; anything below "0", and the at sign, gives 0. Exported for the
// host; nothing in the library calls it.
int ASCIIToDigital(int code)
{
    if (code <= 47 || code == 64) return 0;
    return code <= 63 ? code - 48 : code - 55;
}

namespace {

constexpr unsigned char kExceptionBit = 0x80;
// A write's reply repeats the first six bytes of its request: the station,
// the function, the address, and the value (functions 5 and 6) or the
// quantity (16).
constexpr int kWriteEchoBytes = 6;

// True when the head went out as a Modbus frame and its reply is a local-area
// one: the reply then names the request's function.
bool AnswersModbusFrame(const RW_VAR& request)
{
    const ComInfo* s = PLC_driver.settings;
    return s && s->remoteMode == 0 && request.linkId == s->localLinkId;
}

// The function code the head went out with; a head whose frame holds no bytes
// is taken to be its area's read.
int SentFunction(const Protocol& head)
{
    return head.frame.size() >= 2 ? BytesOf(head.frame)[1] : ReadFunction(head.var.area);
}

// Whether the reply answers the head: its station, never an exception, and
// for a read the data length as its byte count. The reply to a Modbus frame
// also names the read's function, and a write's repeats the request. A
// reply to a broadcast cannot name its request, so it is judged by its
// length and CRC alone.
bool AnswersHead(const Protocol& head, const unsigned char* reply, int length)
{
    const RW_VAR& request = head.var;
    if (request.station == 0) return true;
    if (length < 3 || reply[0] != (static_cast<uint32_t>(request.station) & 0xFFu) || (reply[1] & kExceptionBit))
        return false;
    const bool modbus = AnswersModbusFrame(request);
    switch (request.operation) {
    case kOperationRead: return reply[2] == head.replyDataLength && (!modbus || reply[1] == SentFunction(head));
    case kOperationWrite:
        return !modbus || (length >= kWriteEchoBytes && head.frame.size() >= kWriteEchoBytes &&
                           std::memcmp(reply, BytesOf(head.frame), kWriteEchoBytes) == 0);
    default: return false;
    }
}

}  // namespace

// Judges a reply against the head of frameQueue: the stated length, the CRC
// in its last two bytes, and that it answers the head's request. Nothing
// outside the reply's bytes is read.
int CheckGetData(QByteArray* reply, int length)
{
    const QList<Protocol>& queue = PLC_driver.frameQueue;
    if (queue.isEmpty()) return kCheckFailed;
    const Protocol& head = queue.first();
    if (head.var.station == 0 && length == 0) return kCheckGoodWrite;

    const int received = reply ? reply->size() : 0;
    if (length < 2 || length > received) return kCheckFailed;
    const unsigned char* bytes = BytesOf(*reply);
    const unsigned short crc = Crc16(bytes, static_cast<std::size_t>(length - 2));
    if (bytes[length - 2] != (crc & 0xFF) || bytes[length - 1] != (crc >> 8)) return kCheckFailed;
    if (!AnswersHead(head, bytes, length)) return kCheckFailed;

    switch (head.var.operation) {
    case kOperationRead: return kCheckGoodRead;
    case kOperationWrite: return kCheckGoodWrite;
    default: return kCheckFailed;
    }
}
