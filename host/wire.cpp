#include "wire.h"

#include <QStringList>

#include <algorithm>

namespace wire {

int bitsPerCharacter(const LineSettings& line)
{
    return 1 + line.dataBits + (line.parity == 'N' ? 0 : 1) + line.stopBits;
}

Micros characterTime(const LineSettings& line)
{
    const int64_t bits = bitsPerCharacter(line);
    const int64_t baud = line.baud > 0 ? line.baud : 1;
    return Micros((bits * 1000000 + baud - 1) / baud);
}

Micros requestGap(const LineSettings& line, bool pseudoTerminal, int gapUs)
{
    if (gapUs >= 0) return Micros(gapUs);
    return pseudoTerminal ? Micros(0) : frameGap(line);
}

Micros frameGap(const LineSettings& line)
{
    // 3.5 characters of 11 bits at 19200 baud are 2006 us (rounded up); above that rate
    // the fixed 1750 us applies.
    if (line.baud > 19200) return Micros(1750);
    const int64_t bits = bitsPerCharacter(line);
    const int64_t baud = line.baud > 0 ? line.baud : 1;
    return Micros((bits * 3500000 + baud - 1) / baud);
}

Micros transmitTime(const LineSettings& line, int bytes)
{
    if (bytes <= 0) return Micros(0);
    const int64_t bits = int64_t(bitsPerCharacter(line)) * bytes;
    const int64_t baud = line.baud > 0 ? line.baud : 1;
    return Micros((bits * 1000000 + baud - 1) / baud);
}

Micros handOverTime(const LineSettings& line) { return 4 * characterTime(line) + frameGap(line); }

namespace {

// Tables for four bytes a step ("slicing by 4"): entry[0] is the CRC of each
// byte value, entry[k] that of the byte followed by k zero bytes, so that a
// step takes four lookups instead of 32 shifts. A reply over Modbus TCP gets
// its CRC from the host, 130 bytes and more on every exchange.
struct CrcTables {
    uint16_t entry[4][256];
    constexpr CrcTables() : entry()
    {
        for (int b = 0; b < 256; ++b) {
            uint16_t crc = uint16_t(b);
            for (int k = 0; k < 8; ++k) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
            entry[0][b] = crc;
        }
        for (int k = 1; k < 4; ++k)
            for (int b = 0; b < 256; ++b)
                entry[k][b] = uint16_t((entry[k - 1][b] >> 8) ^ entry[0][entry[k - 1][b] & 0xFF]);
    }
};
constexpr CrcTables kCrc;

}  // namespace

uint16_t crc16(const uint8_t* bytes, int count)
{
    uint16_t crc = 0xFFFF;
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        crc ^= uint16_t(bytes[i] | bytes[i + 1] << 8);
        crc = uint16_t(kCrc.entry[3][crc & 0xFF] ^ kCrc.entry[2][crc >> 8] ^ kCrc.entry[1][bytes[i + 2]] ^
                       kCrc.entry[0][bytes[i + 3]]);
    }
    for (; i < count; ++i) crc = uint16_t((crc >> 8) ^ kCrc.entry[0][(crc ^ bytes[i]) & 0xFF]);
    return crc;
}

bool crcMatches(const QByteArray& frame)
{
    if (frame.size() < 3) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(frame.constData());
    const int n = frame.size();
    const uint16_t crc = crc16(b, n - 2);
    return b[n - 2] == (crc & 0xFF) && b[n - 1] == (crc >> 8);
}

int modbusReplyLength(const QByteArray& buffer)
{
    if (buffer.size() < 2) return 0;
    const int function = uint8_t(buffer[1]);
    if (function & 0x80) return 5;
    switch (function) {
    case 1:
    case 2:
    case 3:
    case 4: return buffer.size() < 3 ? 0 : 5 + uint8_t(buffer[2]);
    case 5:
    case 6:
    case 15:
    case 16: return 8;
    default: return 0;
    }
}

int requestFunction(const QByteArray& frame) { return frame.size() < 2 ? -1 : uint8_t(frame[1]); }

bool isWriteFunction(int function) { return function == 5 || function == 6 || function == 15 || function == 16; }

QByteArray writeEcho(const QByteArray& request)
{
    return isWriteFunction(requestFunction(request)) && request.size() >= 8 ? request.left(6) : QByteArray();
}

namespace {

bool isReadFunction(int function) { return function >= 1 && function <= 4; }

// The buffer starts with a frame that does not answer the request: it is cut
// off where its header says it ends, or waited for until it is all there;
// when its length cannot be told, it is dropped until the line falls silent.
Assessment stray(const QByteArray& buffer)
{
    // A header still too short to tell the length (a read's byte count to
    // come) waits for its next byte.
    const bool headerComing = buffer.size() < 2 || (isReadFunction(uint8_t(buffer[1])) && buffer.size() < 3);
    if (headerComing) return {ReplyState::StrayIncomplete, 0};
    int n = modbusReplyLength(buffer);
    // An exception header whose CRC does not hold at its fifth byte is no
    // exception reply: its end is unknown.
    if (n == 5 && (uint8_t(buffer[1]) & 0x80) && buffer.size() >= 5 && !crcMatches(buffer.left(5))) n = 0;
    if (n > buffer.size()) return {ReplyState::StrayIncomplete, 0};
    return {ReplyState::Stray, n};
}

}  // namespace

Assessment assessReply(const QByteArray& buffer, const Expectation& expect)
{
    if (buffer.isEmpty()) return {};
    if (uint8_t(buffer[0]) != (expect.station & 0xFF)) return stray(buffer);
    if (buffer.size() < 2) return {};
    const int function = uint8_t(buffer[1]);
    const bool functionKnown = expect.function >= 0;
    if (functionKnown && (function & 0x7F) != expect.function) return stray(buffer);
    // An exception reply is 5 bytes: station, function | 0x80, code, CRC.
    // Its CRC must hold, so that noise with the top bit set does not cut a
    // reply short.
    if ((function & 0x80) && buffer.size() >= 5 && crcMatches(buffer.left(5))) return {ReplyState::Exception, 0};
    // A read reply of another length answers a read of another block.
    if (functionKnown && function == expect.function && isReadFunction(function) && expect.length > 0 &&
        buffer.size() >= 3 && 5 + uint8_t(buffer[2]) != expect.length)
        return stray(buffer);
    // A write's reply repeats its request. One that does not is a late reply
    // to an earlier write or a refusal in disguise: taken for this one, it
    // would confirm a write that may never take effect.
    if (!expect.echo.isEmpty() && buffer.size() >= expect.echo.size() && !buffer.startsWith(expect.echo))
        return stray(buffer);
    if (expect.length > 0 && buffer.size() >= expect.length) return {ReplyState::Complete, 0};
    return {};
}

QString exceptionName(int code)
{
    switch (code) {
    case 1: return QStringLiteral("illegal function");
    case 2: return QStringLiteral("illegal data address");
    case 3: return QStringLiteral("illegal data value");
    case 4: return QStringLiteral("server device failure");
    case 5: return QStringLiteral("acknowledge");
    case 6: return QStringLiteral("server device busy");
    case 8: return QStringLiteral("memory parity error");
    case 10: return QStringLiteral("gateway path unavailable");
    case 11: return QStringLiteral("gateway target failed to respond");
    default: return QStringLiteral("unknown exception");
    }
}

QString exceptionWords(int code) { return QStringLiteral("exception %1 (%2)").arg(code).arg(exceptionName(code)); }

QString hexBytes(const QByteArray& bytes, int64_t length)
{
    constexpr int kShown = 256;
    const int shown = std::min(int(bytes.size()), kShown);
    const int64_t all = std::max<int64_t>(length, bytes.size());
    QString out;
    out.reserve(shown * 3 + 24);
    for (int i = 0; i < shown; ++i) {
        if (i > 0) out += QLatin1Char(' ');
        out += QString::asprintf("%02X", uint8_t(bytes[i]));
    }
    if (all > shown) out += QStringLiteral(" ... (%1 bytes)").arg(all);
    return out;
}

namespace {

int be16(const QByteArray& f, int at) { return (uint8_t(f[at]) << 8) | uint8_t(f[at + 1]); }
int64_t be32(const QByteArray& f, int at)
{
    return int32_t((uint32_t(uint8_t(f[at])) << 24) | (uint32_t(uint8_t(f[at + 1])) << 16) |
                   (uint32_t(uint8_t(f[at + 2])) << 8) | uint32_t(uint8_t(f[at + 3])));
}

QString functionName(int function)
{
    switch (function & 0x7F) {
    case 1: return QStringLiteral("read coils");
    case 2: return QStringLiteral("read discrete inputs");
    case 3: return QStringLiteral("read holding registers");
    case 4: return QStringLiteral("read input registers");
    case 5: return QStringLiteral("write single coil");
    case 6: return QStringLiteral("write single register");
    case 15: return QStringLiteral("write multiple coils");
    case 16: return QStringLiteral("write multiple registers");
    default: return QStringLiteral("function %1").arg(function & 0x7F);
    }
}

QString crcNote(const QByteArray& f) { return crcMatches(f) ? QString() : QStringLiteral(", CRC BAD"); }

}  // namespace

QString describeRequest(const QByteArray& f, bool remote)
{
    if (remote) {
        if (f.size() < 22) return QStringLiteral("remote frame, %1 bytes (too short)").arg(f.size());
        int sum = 0;
        for (int i = 0; i < f.size() - 1; ++i) sum += uint8_t(f[i]);
        const bool sumOk = (sum & 0xFF) == uint8_t(f[f.size() - 1]);
        const int op = uint8_t(f[2]);
        return QStringLiteral("remote %1 st %2 ch %3 link %4 area %5 addr %6 count %7 extra %8/%9%10%11")
            .arg(op == 0   ? "read"
                 : op == 1 ? "write"
                           : QString("op %1").arg(op))
            .arg(uint8_t(f[4]))
            .arg(uint8_t(f[1]))
            .arg(uint8_t(f[3]))
            .arg(int16_t(be16(f, 5)))
            .arg(be32(f, 7))
            .arg(be16(f, 11))
            .arg(be32(f, 13))
            .arg(be32(f, 17))
            .arg(f.size() > 22 ? QStringLiteral(" data %1 bytes").arg(f.size() - 22) : QString())
            .arg(sumOk ? QString() : QStringLiteral(", SUM BAD"));
    }
    if (f.size() < 4) return QStringLiteral("frame of %1 bytes").arg(f.size());
    const int st = uint8_t(f[0]);
    const int fc = uint8_t(f[1]);
    QString head = QStringLiteral("st %1 fc %2 %3").arg(st).arg(fc).arg(functionName(fc));
    switch (fc) {
    case 1:
    case 2:
    case 3:
    case 4:
        if (f.size() >= 8) head += QStringLiteral(" addr %1 qty %2").arg(be16(f, 2)).arg(be16(f, 4));
        break;
    case 5:
        if (f.size() >= 8)
            head += QStringLiteral(" addr %1 %2").arg(be16(f, 2)).arg(be16(f, 4) == 0xFF00 ? "ON" : "OFF");
        break;
    case 6:
        if (f.size() >= 8) head += QStringLiteral(" addr %1 value %2").arg(be16(f, 2)).arg(be16(f, 4));
        break;
    case 16:
        if (f.size() >= 7) head += QStringLiteral(" addr %1 qty %2").arg(be16(f, 2)).arg(be16(f, 4));
        break;
    default: break;
    }
    return head + crcNote(f);
}

QString describeReply(const QByteArray& f)
{
    if (f.isEmpty()) return QStringLiteral("nothing");
    if (f.size() < 2) return QStringLiteral("1 byte");
    const int st = uint8_t(f[0]);
    const int fc = uint8_t(f[1]);
    if (fc & 0x80) {
        if (f.size() < 3) return QStringLiteral("st %1 exception, truncated").arg(st);
        const int code = uint8_t(f[2]);
        return QStringLiteral("st %1 fc 0x%2 exception %3 (%4)%5")
            .arg(st)
            .arg(fc, 2, 16, QChar('0'))
            .arg(code)
            .arg(exceptionName(code))
            .arg(crcNote(f));
    }
    QString head = QStringLiteral("st %1 fc %2").arg(st).arg(fc);
    switch (fc) {
    case 1:
    case 2:
    case 3:
    case 4:
        if (f.size() >= 3) head += QStringLiteral(" %1 data bytes").arg(uint8_t(f[2]));
        break;
    case 5:
    case 6:
        if (f.size() >= 6) head += QStringLiteral(" addr %1 value %2").arg(be16(f, 2)).arg(be16(f, 4));
        break;
    case 15:
    case 16:
        if (f.size() >= 6) head += QStringLiteral(" addr %1 qty %2").arg(be16(f, 2)).arg(be16(f, 4));
        break;
    default: break;
    }
    return head + crcNote(f);
}

}  // namespace wire
