#include "tcp_transport.h"

#include "fd_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

const QString kScheme = QStringLiteral("tcp://");

// True when the peer closes (or resets) the connection within `settle`.
bool closedWithin(int fd, std::chrono::milliseconds settle)
{
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, int(settle.count())) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

}  // namespace

bool isTcpDevice(const QString& device) { return device.startsWith(kScheme); }

bool parseTcpAddress(const QString& device, TcpAddress* out, QString* error)
{
    const QString rest = device.mid(kScheme.size());
    const int colon = rest.lastIndexOf(QLatin1Char(':'));
    QString host = colon < 0 ? rest : rest.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
    bool ok = false;
    const int port = colon < 0 ? 0 : rest.mid(colon + 1).toInt(&ok);
    if (!isTcpDevice(device) || host.isEmpty() || host.contains(QLatin1Char('/')) || !ok || port < 1 || port > 65535 ||
        (host.contains(QLatin1Char(':')) && !rest.startsWith(QLatin1Char('[')))) {
        *error = QStringLiteral("%1 is not tcp://HOST:PORT (an IPv6 address in brackets, port 1..65535)").arg(device);
        return false;
    }
    out->host = host;
    out->port = port;
    return true;
}

TcpTransport::TcpTransport(const Config& config) : config_(config) {}

TcpTransport::~TcpTransport() { close(); }

bool TcpTransport::open(QString* error, bool* rs485Unsupported)
{
    close();
    if (config_.rs485) {
        *error = QStringLiteral("%1 is a TCP connection, which has no RS-485 mode: the serial device server "
                                "drives its own line (leave out --rs485)")
                     .arg(config_.device);
        if (rs485Unsupported) *rs485Unsupported = true;
        return false;
    }
    TcpAddress address;
    if (!parseTcpAddress(config_.device, &address, error)) return false;
    QString why;
    fd_ = fdio::connectTcp(address.host, address.port, config_.connectTimeout, &why);
    if (fd_ < 0) {
        *error = QStringLiteral("cannot connect to %1: %2").arg(config_.device, why);
        return false;
    }
    received();
    if (closedWithin(fd_, config_.settle)) {
        *error = QStringLiteral("%1 closed the connection at once: is the server's serial device there?")
                     .arg(config_.device);
        close();
        return false;
    }
    return true;
}

void TcpTransport::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Reads without waiting what waits at this moment, and no more: a server
// that never stops sending would keep a loop until nothing is left going for
// ever; what comes later is the reader's to discard, by its deadline. An end
// of file stays for the next read to report.
void TcpTransport::flushInput()
{
    int waiting = 0;
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &waiting) != 0) return;
    char buffer[4096];
    while (waiting > 0) {
        const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, size_t(waiting)), MSG_DONTWAIT);
        if (n <= 0) return;
        waiting -= int(n);
    }
}

void TcpTransport::received()
{
    // The kernel leaves its quick acknowledgement mode by itself: it is set
    // again after every read.
    const int on = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

bool TcpTransport::drain(int bytes, QString*)
{
    std::this_thread::sleep_for(wire::transmitTime(config_.line, bytes));
    return true;
}
