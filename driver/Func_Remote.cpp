// Remote request frames: a length byte, the whole request description, the
// value of a write, and the low byte of the byte sum.
#include "Func_Areas.h"
#include "frame_bytes.h"
#include "morvatic.h"

namespace {

// Bytes 0..20: the length (filled in by CloseFrame), channel, operation,
// link, station, area, address, count, extra1 and extra2, high byte first.
QByteArray FrameHeader(const RW_VAR& v)
{
    QByteArray frame;
    AppendByte(frame, 0);
    AppendByte(frame, static_cast<uint32_t>(v.channel));
    AppendByte(frame, static_cast<uint32_t>(v.operation));
    AppendByte(frame, static_cast<uint32_t>(v.linkId));
    AppendByte(frame, static_cast<uint32_t>(v.station));
    AppendU16(frame, static_cast<uint32_t>(v.area));
    AppendU32(frame, static_cast<uint32_t>(v.address));
    AppendU16(frame, static_cast<uint32_t>(v.count));
    AppendU32(frame, static_cast<uint32_t>(v.extra1));
    AppendU32(frame, static_cast<uint32_t>(v.extra2));
    return frame;
}

// Sets the length byte (the checksum byte counted) and appends the checksum
// over every byte before it.
void CloseFrame(QByteArray& frame)
{
    frame[0] = static_cast<char>((frame.size() + 1) & 0xFF);
    AppendByte(frame, ByteSum(BytesOf(frame), static_cast<std::size_t>(frame.size())));
}

}  // namespace

// The reply has the shape of a Modbus read reply, its length by the word
// rule: every number that is not a bit area counts as a word area. A
// negative count builds nothing, as for the Modbus reads.
void Remote_ReadVar(RW_VAR* var)
{
    if (var->count < 0) return;
    Protocol p;
    p.frame = FrameHeader(*var);
    CloseFrame(p.frame);
    p.sendLength = p.frame.size();
    const bool bytesOfBits = !TakesWordRule(var->area);
    ExpectReadReply(p, var->station, ReadDataBytes(bytesOfBits, var->count));
    QueueFrame(p, *var);
}

// The value goes out as data holds it and is put into the image whatever the
// link's state.
void Remote_WriteVar(RW_VAR* var)
{
    Protocol p;
    p.frame = FrameHeader(*var);
    p.frame.append(var->data);
    CloseFrame(p.frame);
    p.sendLength = p.frame.size();
    if (var->station != 0) p.replyLength = 8;
    QueueFrame(p, *var);
    WriteDataToLocal(var);
}
