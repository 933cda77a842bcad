// The line as the exchange thread uses it: blocking calls with deadlines.
// Behind it a transport: a serial port (QSerialPort opens it and reports
// opening errors, termios sets the line), or for a device "tcp://HOST:PORT"
// a TCP connection to a serial device server. Each exchange's I/O goes
// straight to the transport's descriptor. Created and used on the exchange
// thread.
#ifndef MORVATIC_HOST_TRANSPORT_LINK_H
#define MORVATIC_HOST_TRANSPORT_LINK_H

#include "link.h"
#include "transport.h"

#include <QByteArray>
#include <QString>

#include <memory>

class TransportLink : public Link {
public:
    using Config = LineConfig;

    explicit TransportLink(const Config& config);
    ~TransportLink() override;

    // Opens and configures the port, or connects. On failure returns false
    // with a message; rs485Unsupported tells that only the RS-485 switch
    // failed (a TCP connection has none).
    bool open(QString* error, bool* rs485Unsupported = nullptr) override;
    void close() override;
    bool isOpen() const override;
    QString otherDevice() const override { return transport_->otherDevice(); }

    // Drops whatever is waiting in the input: stale bytes of an earlier reply.
    void flushInput() override;
    // Writes the bytes and waits until they are on the wire: until the UART
    // has sent them, or their wire time at the server's line.
    bool send(const QByteArray& bytes, QString* error) override;
    // A pty's send returns before the bytes are on a line behind it (a line
    // emulator still sends them): there is no UART to wait for.
    bool sendReturnsAtOnce() const override { return transport_ && transport_->sendReturnsAtOnce(); }

    // Waits until bytes arrive or the deadline passes; appends what came.
    Wait receive(QByteArray* into, Clock::time_point deadline, QString* error) override;

private:
    Config config_;
    std::unique_ptr<Transport> transport_;
};

#endif
