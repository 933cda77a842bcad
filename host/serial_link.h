// The serial port as the exchange thread uses it: blocking calls with
// deadlines. QSerialPort opens the port and reports opening errors; each
// exchange's I/O goes straight to its descriptor. Created and used on the
// exchange thread.
#ifndef MORVATIC_HOST_SERIAL_LINK_H
#define MORVATIC_HOST_SERIAL_LINK_H

#include "reply_reader.h"
#include "wire.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>

class QSerialPort;

// Sets the line on an open descriptor; false with the reason when it cannot.
bool applyLineSettings(int fd, const wire::LineSettings& line, QString* problem);

// True when the device is a pseudo-terminal (a /dev/pts entry, or a link to one).
bool isPseudoTerminal(const QString& device);

class SerialLink {
public:
    using Clock = std::chrono::steady_clock;

    struct Config {
        QString device;
        wire::LineSettings line;
        bool rs485 = false;
        int rs485DelayBeforeMs = 0;
        int rs485DelayAfterMs = 0;
    };

    explicit SerialLink(const Config& config);
    ~SerialLink();

    // Opens and configures the port. On failure returns false with a message;
    // rs485Unsupported tells that only the RS-485 switch failed.
    bool open(QString* error, bool* rs485Unsupported = nullptr);
    void close();
    bool isOpen() const;

    // Drops whatever is waiting in the input: stale bytes of an earlier reply.
    void flushInput();
    // Writes the bytes and waits until the UART has put them on the wire.
    bool send(const QByteArray& bytes, QString* error);
    // A pty's send returns before the bytes are on a line behind it (a line
    // emulator still sends them): there is no UART to wait for.
    bool sendReturnsAtOnce() const { return pty_; }

    using Wait = reader::Wait;
    // Waits until bytes arrive or the deadline passes; appends what came.
    Wait receive(QByteArray* into, Clock::time_point deadline, QString* error);

private:
    QString portError() const;
    int fd() const;
    bool drain(QString* error) const;
    Config config_;
    std::unique_ptr<QSerialPort> port_;
    bool pty_ = false;
};

#endif
