/*
 * Turns the device's name into a host and a port and keeps the descriptor of a TCP connection to
 * it. open() drops an earlier connection, refuses RS-485, then parses and connects; fd_ is -1
 * whenever there is no connection.
 */
#include "modbus_tcp_transport.h"

#include "fd_io.h"

#include <unistd.h>

namespace modbustcp {

bool parseAddress(const QString& device, int defaultPort, TcpAddress* out, QString* error)
{
    QString host = device;
    QString port;
    // Within this function an empty host marks a bad spelling, and the check at the end reports
    // it. [::1]:1502 has its bracket at index 4, which gives the host ::1 and the port 1502; [::1]
    // followed by a lone colon is refused.
    if (device.startsWith(QLatin1Char('['))) {
        const int close = device.indexOf(QLatin1Char(']'));
        host = device.mid(1, close - 1);
        const QString rest = close < 0 ? QString() : device.mid(close + 1);
        if (close < 0 || (!rest.isEmpty() && !rest.startsWith(QLatin1Char(':')))) host.clear();
        port = rest.mid(1);
        if (rest == QLatin1String(":")) host.clear();
    } else if (device.count(QLatin1Char(':')) == 1) {
        host = device.section(QLatin1Char(':'), 0, 0);
        port = device.section(QLatin1Char(':'), 1);
        if (port.isEmpty()) host.clear();
    }
    // Starts true because toInt() does not run when the port is left out.
    bool ok = true;
    const int number = port.isEmpty() ? defaultPort : port.toInt(&ok);
    if (host.isEmpty() || host.contains(QLatin1Char('/')) || !ok || number < 1 || number > 65535) {
        *error = QStringLiteral("%1 is not HOST, HOST:PORT or [IPv6]:PORT (port 1..65535)").arg(device);
        return false;
    }
    out->host = host;
    out->port = number;
    return true;
}

QString addressText(const TcpAddress& a)
{
    const QString host = a.host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(a.host) : a.host;
    return QStringLiteral("%1:%2").arg(host).arg(a.port);
}

}  // namespace modbustcp

ModbusTcpTransport::ModbusTcpTransport(const Config& config) : config_(config) {}

ModbusTcpTransport::~ModbusTcpTransport() { close(); }

bool ModbusTcpTransport::open(QString* error, bool* rs485Unsupported)
{
    close();
    if (config_.rs485) {
        *error = QStringLiteral("%1 is a Modbus TCP device, which has no RS-485 mode (leave out --rs485)")
                     .arg(config_.device);
        if (rs485Unsupported) *rs485Unsupported = true;
        return false;
    }
    TcpAddress address;
    if (!modbustcp::parseAddress(config_.device, modbustcp::kDefaultPort, &address, error)) return false;
    QString why;
    fd_ = fdio::connectTcp(address.host, address.port, config_.connectTimeout, &why);
    if (fd_ < 0) {
        *error = QStringLiteral("cannot connect to %1: %2").arg(config_.device, why);
        return false;
    }
    return true;
}

void ModbusTcpTransport::close()
{
    if (fd_ >= 0) ::close(fd_);
    // Lets close() run again, from open() or the destructor, without closing a descriptor number
    // that may since belong to something else.
    fd_ = -1;
}
