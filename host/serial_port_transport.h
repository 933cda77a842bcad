// A serial port: QSerialPort opens it and reports opening errors, termios
// sets the line, and the RS-485 switch is TIOCSRS485.
#ifndef MORVATIC_HOST_SERIAL_PORT_TRANSPORT_H
#define MORVATIC_HOST_SERIAL_PORT_TRANSPORT_H

#include "device_identity.h"
#include "transport.h"
#include "wire.h"

#include <QSerialPort>
#include <QString>

#include <memory>
#include <vector>

// The rates a serial port can be set to (termios), lowest first.
std::vector<int> standardBauds();

// Sets the line on an open descriptor; false with the reason when it cannot.
// A pseudo-terminal keeps its own settings, so they are not checked back.
bool applyLineSettings(int fd, const wire::LineSettings& line, bool pseudoTerminal, QString* problem);

// True when the device (or what a link names) is a Unix98 pseudo-terminal
// slave, by its device number; false for anything else, a TCP address too.
bool isPseudoTerminal(const QString& device);

class SerialPortTransport : public Transport {
public:
    explicit SerialPortTransport(const LineConfig& config);
    ~SerialPortTransport() override;

    bool open(QString* error, bool* rs485Unsupported) override;
    void close() override;
    int fd() const override;
    void flushInput() override;
    // The kernel still holds the bytes; the response timeout starts when the
    // last of them has left the UART. A pseudo-terminal has none to wait for.
    bool drain(int bytes, QString* error) override;
    bool sendReturnsAtOnce() const override { return pty_; }
    QString otherDevice() const override { return otherDevice_; }

private:
    // Records what the path names at the first open; at a later one, false
    // with the message when it names another device that is not accepted.
    bool checkIdentity(const QString& path, QString* error);

    LineConfig config_;
    std::unique_ptr<QSerialPort> port_;
    bool pty_ = false;
    bool identified_ = false;
    device::Identity first_;
    QString otherDevice_;  // the last open's: how the device differs from first_
};

#endif
