// A TCP connection to a Modbus TCP device (or a TCP-to-RTU gateway): the
// device named as mbpoll names it, HOST, HOST:PORT or [IPv6]:PORT. The
// framing (MBAP) is the framing's; this is only the descriptor.
#ifndef MORVATIC_HOST_MODBUS_TCP_TRANSPORT_H
#define MORVATIC_HOST_MODBUS_TCP_TRANSPORT_H

#include "tcp_transport.h"
#include "transport.h"

#include <chrono>

namespace modbustcp {

constexpr int kDefaultPort = 502;

// Reads HOST, HOST:PORT or [IPv6]:PORT (an IPv6 address alone, without
// brackets, takes defaultPort); false with the reason.
bool parseAddress(const QString& device, int defaultPort, TcpAddress* out, QString* error);
// The device as messages show it: HOST:PORT, [IPv6]:PORT.
QString addressText(const TcpAddress& a);

}  // namespace modbustcp

class ModbusTcpTransport : public Transport {
public:
    struct Config {
        QString device;  // HOST:PORT, as the options leave it
        bool rs485 = false;
        std::chrono::milliseconds connectTimeout{1000};
    };

    explicit ModbusTcpTransport(const Config& config);
    ~ModbusTcpTransport() override;

    bool open(QString* error, bool* rs485Unsupported) override;
    void close() override;
    int fd() const override { return fd_; }
    // Stale replies carry an earlier transaction id: the framing discards
    // them, and dropping input here could cut a frame and lose the stream's
    // framing.
    void flushInput() override {}
    // A TCP send has no line to wait for.
    bool drain(int, QString*) override { return true; }

private:
    Config config_;
    int fd_ = -1;
};

#endif
