// Modbus RTU write request frames.
#include "Func_Areas.h"
#include "frame_bytes.h"
#include "morvatic.h"

namespace {

constexpr uint8_t kWriteSingleCoil = 5;
constexpr uint8_t kWriteSingleRegister = 6;
constexpr uint8_t kWriteMultipleRegisters = 16;

// A word write needs a count that the 16-bit quantity field can describe.
bool WordCountFits(int32_t count) { return count >= 0 && count <= 0xFFFF; }

// Word j of data (low byte first), high byte first; 0 when data lacks its
// second byte.
void AppendWord(QByteArray& frame, const QByteArray& data, int j)
{
    uint32_t value = 0;
    if (2 * j + 1 < data.size())
        value = static_cast<uint32_t>(static_cast<unsigned char>(data.at(2 * j + 1))) << 8 |
                static_cast<unsigned char>(data.at(2 * j));
    AppendU16(frame, value);
}

void QueueWrite(Protocol& p, const RW_VAR& request)
{
    AppendCrc(p.frame);
    p.sendLength = p.frame.size();
    if (request.station != 0) p.replyLength = 8;  // the PLC's acknowledgement
    QueueFrame(p, request);
}

}  // namespace

// Builds the area's frame, then puts the value into the image unless the link
// is marked as failed (SetRegisterData has then written it already). A word
// write that no frame can carry leaves the image alone as well.
void WriteRegister(RW_VAR* var)
{
    if (IsWritable(var->area) && IsBitArea(var->area)) {
        WriteBool(var);
    } else if (IsWritable(var->area)) {
        if (!WordCountFits(var->count)) return;
        WriteAnalog(var);
    }
    if (!PLC_driver.commFailed) WriteDataToLocal(var);
}

// One coil, whatever count says: on only for a first data byte of exactly 1.
void WriteBool(RW_VAR* var)
{
    if (!IsWritable(var->area) || !IsBitArea(var->area)) return;
    const uint32_t base = kAreaFrames[var->area].writeBase;
    const bool on = !var->data.isEmpty() && var->data.at(0) == 1;
    Protocol p;
    AppendByte(p.frame, static_cast<uint32_t>(var->station));
    AppendByte(p.frame, kWriteSingleCoil);
    AppendU16(p.frame, base + static_cast<uint32_t>(var->address));
    AppendU16(p.frame, on ? 0xFF00u : 0u);
    QueueWrite(p, *var);
}

// A count of 1 goes out as Write Single Register, any other as Write Multiple
// Registers. Missing value bytes are sent as 0, so the frame always has its
// full length.
void WriteAnalog(RW_VAR* var)
{
    if (!IsWritable(var->area) || !IsWordArea(var->area) || !WordCountFits(var->count)) return;
    const uint32_t base = kAreaFrames[var->area].writeBase;
    const uint32_t start = base + static_cast<uint32_t>(var->address);
    const int count = var->count;
    Protocol p;
    AppendByte(p.frame, static_cast<uint32_t>(var->station));
    if (count == 1) {
        AppendByte(p.frame, kWriteSingleRegister);
        AppendU16(p.frame, start);
    } else {
        p.frame.reserve(2 * count + 9);
        AppendByte(p.frame, kWriteMultipleRegisters);
        AppendU16(p.frame, start);
        AppendU16(p.frame, static_cast<uint32_t>(count));
        AppendByte(p.frame, 2u * static_cast<uint32_t>(count));
    }
    for (int j = 0; j < count; ++j) AppendWord(p.frame, var->data, j);
    QueueWrite(p, *var);
}
