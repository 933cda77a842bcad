/*
 * Shifts the start address in Modbus frames between the driver's numbering and the device's, and
 * names addresses for the trace. toDevice() subtracts the table base of the request's function and
 * toDriver() adds it back to a write echo, both through moved(), which changes a copy.
 */
#include "device_map.h"

#include "wire.h"

namespace devicemap {

namespace {

// The frame with its start address moved by delta (modulo 65536) and a new CRC.
QByteArray moved(const QByteArray& frame, int delta)
{
    QByteArray out = frame;
    // The mask wraps both ways, so the two moves undo each other: coil address 0 less 1 goes out
    // as 65535, and 65535 plus 1 comes back as 0.
    const int address = (startAddress(frame) + delta) & 0xFFFF;
    out[2] = char(address >> 8);
    out[3] = char(address & 0xFF);
    const uint16_t crc = wire::crc16(reinterpret_cast<const uint8_t*>(out.constData()), int(out.size()) - 2);
    out[out.size() - 2] = char(crc & 0xFF);
    out[out.size() - 1] = char(crc >> 8);
    return out;
}

}  // namespace

bool parse(const QString& text, Map* map)
{
    if (text == QLatin1String("plc"))
        *map = Map::Plc;
    else if (text == QLatin1String("modbus"))
        *map = Map::Modbus;
    else
        return false;
    return true;
}

QString name(Map map) { return map == Map::Plc ? QStringLiteral("plc") : QStringLiteral("modbus"); }

int tableBase(int function)
{
    switch (function) {
    case 1:
    case 5:
    case 15: return 1;
    case 2: return 10001;
    case 4: return 30001;
    case 3:
    case 6:
    case 16: return 40001;
    default: return -1;
    }
}

int startAddress(const QByteArray& frame)
{
    if (frame.size() < 6) return -1;
    return (uint8_t(frame[2]) << 8) | uint8_t(frame[3]);
}

QByteArray toDevice(Map map, const QByteArray& request)
{
    const int base = tableBase(wire::requestFunction(request));
    if (map == Map::Plc || base < 0 || request.size() < 8) return request;
    return moved(request, -base);
}

QByteArray toDriver(Map map, const QByteArray& reply)
{
    const int function = wire::requestFunction(reply);
    // A read reply has a byte count and data where an echo has its address, so moving it would
    // corrupt values. The CRC is checked first because moved() would give a damaged echo a good
    // one.
    if (map == Map::Plc || !wire::isWriteFunction(function) || reply.size() != 8 || !wire::crcMatches(reply))
        return reply;
    return moved(reply, tableBase(function));
}

QString registerName(const QByteArray& driverFrame)
{
    const int function = wire::requestFunction(driverFrame);
    const int base = tableBase(function);
    if (base < 0 || startAddress(driverFrame) < 0) return QString();
    const char* table = base == 1 ? "coil" : base == 10001 ? "input" : base == 30001 ? "inreg" : "holding";
    // Address 40011 gives 40011 - 40001 + 1 = 11, hence "holding 11".
    return QStringLiteral("%1 %2").arg(QLatin1String(table)).arg(((startAddress(driverFrame) - base) & 0xFFFF) + 1);
}

QString describeMove(const QByteArray& driverFrame, const QByteArray& deviceFrame)
{
    if (driverFrame == deviceFrame) return QString();
    return QStringLiteral("driver %1 -> device %2").arg(startAddress(driverFrame)).arg(startAddress(deviceFrame));
}

}  // namespace devicemap
