// The way from the link to the line: a descriptor that the link reads
// and writes with fd_io, whatever stands behind it (a serial port, or a TCP
// connection to a serial device server).
#ifndef MORVATIC_HOST_TRANSPORT_H
#define MORVATIC_HOST_TRANSPORT_H

#include "wire.h"

#include <QString>

#include <chrono>

// Which line the link reaches and how: a serial port's path,
// "tcp://HOST:PORT" for a serial device server, or with modbusTcp HOST:PORT
// of a Modbus TCP device.
struct LineConfig {
    QString device;
    wire::LineSettings line;
    bool rs485 = false;
    int rs485DelayBeforeMs = 0;
    int rs485DelayAfterMs = 0;
    std::chrono::milliseconds connectTimeout{3000};  // TCP only
    bool acceptNewDevice = false;                    // serial: a reopened path may name another device
    bool modbusTcp = false;                          // Modbus TCP (MBAP) instead of RTU frames
};

class Transport {
public:
    virtual ~Transport() = default;

    // Opens the way to the line; false with the message when it cannot.
    // rs485Unsupported, when given, tells that only the RS-485 mode failed.
    virtual bool open(QString* error, bool* rs485Unsupported) = 0;
    virtual void close() = 0;
    // See Link::otherDevice.
    virtual QString otherDevice() const { return {}; }
    // The non-blocking descriptor; -1 while closed.
    virtual int fd() const = 0;
    // Drops whatever is waiting in the input: stale bytes of an earlier reply.
    virtual void flushInput() = 0;
    // Returns when the `bytes` just written have been put on the wire, so
    // that the response timeout starts from the request's last byte.
    virtual bool drain(int bytes, QString* error) = 0;
    // True when drain returns before the bytes are on a line behind the
    // transport (a pseudo-terminal has no UART to wait for; a line emulator
    // behind it still sends them at the line's rate).
    virtual bool sendReturnsAtOnce() const { return false; }
    // After each read that brought bytes.
    virtual void received() {}
};

#endif
