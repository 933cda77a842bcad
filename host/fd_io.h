// Byte I/O on a non-blocking descriptor with deadlines: poll, then read or
// write. The link does its per-exchange I/O here rather than through
// QSerialPort's buffering, which adds calls and copies to every exchange; a
// TCP connection to a serial device server is such a descriptor too.
#ifndef MORVATIC_HOST_FD_IO_H
#define MORVATIC_HOST_FD_IO_H

#include "wait.h"

#include <QByteArray>
#include <QString>

#include <chrono>

namespace fdio {

using Clock = std::chrono::steady_clock;

// Writes all bytes, waiting for room when the descriptor is full; fails when
// no room came within `stall`, or on an error or hang-up, with the reason.
bool writeAll(int fd, const QByteArray& bytes, std::chrono::milliseconds stall, QString* error);

// Appends what is waiting (Data), read straight into `into`, else waits for
// bytes until the deadline (Timeout when none came). Failed, with the reason, on a read error, end of
// file, hang-up or error condition: the device is gone.
Wait readSome(int fd, QByteArray* into, Clock::time_point deadline, QString* error);

// Connects to a TCP port of host (a name or a numeric IPv4 or IPv6 address)
// within `timeout`, trying each address the name resolves to. Returns the
// non-blocking socket, or -1 with the reason. Small frames go out at once
// (no Nagle delay), and a peer that stops acknowledging or answering
// keepalives ends the connection in some seconds, so that a server that lost
// power is a lost device rather than endless missing replies.
int connectTcp(const QString& host, int port, std::chrono::milliseconds timeout, QString* error);

}  // namespace fdio

#endif
