// RTU frames through a TCP connection to a serial device server (ser2net,
// an Ethernet-to-RS-485 box), which passes the bytes to its line unchanged.
// The server sets its line itself: there is no termios here, and no RS-485
// switch to make.
#ifndef MORVATIC_HOST_TCP_TRANSPORT_H
#define MORVATIC_HOST_TCP_TRANSPORT_H

#include "transport.h"
#include "wire.h"

#include <chrono>

struct TcpAddress {
    QString host;  // a name, or a numeric address (IPv6 without its brackets)
    int port = 0;
};

// True when the device names a TCP connection: "tcp://...".
bool isTcpDevice(const QString& device);
// Reads "tcp://HOST:PORT" (an IPv6 HOST in brackets); false with the reason.
bool parseTcpAddress(const QString& device, TcpAddress* out, QString* error);

class TcpTransport : public Transport {
public:
    struct Config {
        QString device;           // "tcp://HOST:PORT", for messages
        wire::LineSettings line;  // the server's line: its wire time
        bool rs485 = false;
        std::chrono::milliseconds connectTimeout{3000};
        // How long a new connection must stay up to count as open: a server
        // that cannot open its serial device takes the connection and closes
        // it at once.
        std::chrono::milliseconds settle{100};
    };

    explicit TcpTransport(const Config& config);
    ~TcpTransport() override;

    bool open(QString* error, bool* rs485Unsupported) override;
    void close() override;
    int fd() const override { return fd_; }
    void flushInput() override;
    // The server puts the bytes on its line as they come: waits their wire
    // time at the line's rate.
    bool drain(int bytes, QString* error) override;
    // Acknowledges what came at once: the kernel would delay the
    // acknowledgement, and a server that holds its next piece until the last
    // is acknowledged (Nagle's rule, ser2net's default) would wait for it.
    void received() override;

private:
    Config config_;
    int fd_ = -1;
};

#endif
