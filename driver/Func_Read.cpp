// Modbus RTU read request frames.
#include "Func_Areas.h"
#include "frame_bytes.h"
#include "morvatic.h"

namespace {

// Function code and base address of an area's read, per the Modbus tables:
// areas 0 and 2 share the discrete inputs, 3 and 5 the input registers.
struct ReadTarget {
    uint8_t function;
    uint16_t base;
};

// The 8-byte read frame: station, function, start address, quantity, CRC.
// A negative count builds nothing: its reply length would be negative, or
// even -1, which accepts a reply of any length.
void QueueRead(const RW_VAR& request, ReadTarget target, uint32_t quantity, bool bitArea)
{
    if (request.count < 0) return;
    Protocol p;
    p.frame.reserve(8);  // one allocation instead of one per appended byte
    AppendByte(p.frame, static_cast<uint32_t>(request.station));
    AppendByte(p.frame, target.function);
    AppendU16(p.frame, target.base + static_cast<uint32_t>(request.address));
    AppendU16(p.frame, quantity);
    AppendCrc(p.frame);
    p.sendLength = p.frame.size();
    ExpectReadReply(p, request.station, ReadDataBytes(bitArea, request.count));
    QueueFrame(p, request);
}

}  // namespace

void ReadRegister(RW_VAR* var)
{
    if (IsBitArea(var->area))
        ReadBool(var);
    else if (IsWordArea(var->area))
        ReadAnalog(var);
}

// Bit areas: count is in bytes, the quantity in bits.
void ReadBool(RW_VAR* var)
{
    // Input bits, coils, input/coil bits.
    static const ReadTarget kTargets[] = {{2, 10001}, {1, 1}, {2, 10065}};
    if (!IsBitArea(var->area)) return;
    QueueRead(*var, kTargets[var->area], static_cast<uint32_t>(var->count) * 8u, true);
}

// Word areas: count and quantity are in registers.
void ReadAnalog(RW_VAR* var)
{
    // Input registers, holding registers, input/holding registers.
    static const ReadTarget kTargets[] = {{4, 30001}, {3, 40001}, {4, 30017}};
    if (!IsWordArea(var->area)) return;
    QueueRead(*var, kTargets[WordAreaIndex(var->area)], static_cast<uint32_t>(var->count), false);
}
