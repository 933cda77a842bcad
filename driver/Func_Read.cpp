// Modbus RTU read request frames.
#include "Func_Areas.h"
#include "frame_bytes.h"
#include "morvatic.h"

namespace {

// The 8-byte read frame: station, the area's read function, start address
// (base + address), quantity, CRC. A negative count builds nothing: its reply
// length would be negative, or even -1, which accepts a reply of any length.
void QueueRead(const RW_VAR& request, uint32_t base, uint32_t quantity, bool bitArea)
{
    if (request.count < 0) return;
    Protocol p;
    p.frame = SixByteRequest(static_cast<uint32_t>(request.station), static_cast<uint32_t>(ReadFunction(request.area)),
                             base + static_cast<uint32_t>(request.address), quantity);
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
    if (!IsBitArea(var->area)) return;
    QueueRead(*var, kAreaFrames[var->area].readBase, static_cast<uint32_t>(var->count) * 8u, true);
}

// Word areas: count and quantity are in registers.
void ReadAnalog(RW_VAR* var)
{
    if (!IsWordArea(var->area)) return;
    QueueRead(*var, kAreaFrames[var->area].readBase, static_cast<uint32_t>(var->count), false);
}
