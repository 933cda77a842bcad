// Where a request's start address goes on the wire. The driver numbers every
// table from its area base (holding register 40001 + word, coil 1 + bit);
// a standard device numbers each table from protocol address 0. The map
// rewrites a request's start address on the way out and a write echo's on
// the way back, so the driver sees its own numbers and the device its own.
// Pure functions over frames, no I/O.
#ifndef MORVATIC_HOST_DEVICE_MAP_H
#define MORVATIC_HOST_DEVICE_MAP_H

#include <QByteArray>
#include <QString>

namespace devicemap {

enum class Map {
    Plc,     // frames go out as the driver builds them
    Modbus,  // each table's base is taken off: coil 1 goes out as address 0
};

// "plc" or "modbus"; false when unknown.
bool parse(const QString& text, Map* map);
QString name(Map map);

// The base the driver adds for the table a Modbus function addresses
// (1 coils, 10001 discrete inputs, 30001 input registers, 40001 holding
// registers); -1 for a function the map leaves alone.
int tableBase(int function);
// The start address of a Modbus request or write echo (bytes 2 and 3); -1
// when the frame is too short to hold one.
int startAddress(const QByteArray& frame);

// The request as the device gets it, CRC renewed; unchanged under Plc, for
// functions the map leaves alone and for frames too short to hold an address.
QByteArray toDevice(Map map, const QByteArray& request);
// A reply as the driver expects it: a write's echo (functions 5, 6, 15, 16,
// with a good CRC) gets its table base back, CRC renewed; read replies,
// exceptions and damaged frames stay as they came, for the driver to judge.
QByteArray toDriver(Map map, const QByteArray& reply);

// For the trace: the first register a request of the driver's addresses,
// as the command line numbers it: "holding 1" for 40001; empty for a frame
// with no table.
QString registerName(const QByteArray& driverFrame);
// For the trace: "driver 40001 -> device 0" when the map moved the address,
// empty otherwise.
QString describeMove(const QByteArray& driverFrame, const QByteArray& deviceFrame);

}  // namespace devicemap

#endif
