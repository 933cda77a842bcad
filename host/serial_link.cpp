/*
 * Carries bytes between the exchange thread and a device, which is either a local serial port or a
 * TCP address. SerialLink checks that the link is open, adds the device name to error messages and
 * leaves the rest to a Transport that transportFor() picks once, at construction. For a serial
 * port, opening runs in a fixed order: open the device, set the line, switch on RS-485 if
 * configured, then empty the buffers. A send returns after the transport has drained, so a reply
 * deadline set afterwards does not include transmission time on a real UART.
 */
#include "serial_link.h"

#include "fd_io.h"
#include "tcp_transport.h"

#include <QSerialPort>

#include <linux/serial.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <cerrno>
#include <cstring>

namespace {

QString describe(const wire::LineSettings& l)
{
    return QStringLiteral("%1 %2%3%4").arg(l.baud).arg(l.dataBits).arg(QChar(l.parity)).arg(l.stopBits);
}

// B0 stands for "no such rate" here. To termios B0 means hang up the line, so callers must test
// for it before setting a speed.
speed_t speedOf(int baud)
{
    switch (baud) {
    case 50: return B50;         case 75: return B75;          case 110: return B110;
    case 134: return B134;       case 150: return B150;        case 200: return B200;
    case 300: return B300;       case 600: return B600;        case 1200: return B1200;
    case 1800: return B1800;     case 2400: return B2400;      case 4800: return B4800;
    case 9600: return B9600;     case 19200: return B19200;    case 38400: return B38400;
    case 57600: return B57600;   case 115200: return B115200;  case 230400: return B230400;
    case 460800: return B460800; case 500000: return B500000;  case 576000: return B576000;
    case 921600: return B921600; case 1000000: return B1000000; case 1152000: return B1152000;
    case 1500000: return B1500000; case 2000000: return B2000000;
    default: return B0;
    }
}

}  // namespace

// Raw 8-bit line without flow control. Set here rather than through
// QSerialPort's setters, which fail on a pseudo-terminal (they treat the
// settings it ignores as an error) and so would keep the host off socat's
// virtual null-modem.
bool applyLineSettings(int fd, const wire::LineSettings& l, bool pseudoTerminal, QString* problem)
{
    const speed_t speed = speedOf(l.baud);
    if (speed == B0) {
        *problem = QStringLiteral("baud rate %1 is not a standard rate").arg(l.baud);
        return false;
    }
    // The current settings are read first and then altered, so fields not touched below keep the
    // values the driver gave them.
    termios tio {};
    if (tcgetattr(fd, &tio) != 0) {
        *problem = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    // The size bits are a multi-bit field and must be cleared before one is set: cfmakeraw()
    // leaves CS8, and or-ing CS7 onto it would still read as CS8.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem control lines, so a cable without carrier detect works; CREAD turns
    // the receiver on.
    tio.c_cflag |= CLOCAL | CREAD | (l.dataBits == 7 ? CS7 : CS8);
    // A parity letter other than 'N' and 'O' gives even parity: 'E' sets PARENB alone, 'O' sets
    // PARENB and PARODD.
    if (l.parity != 'N') tio.c_cflag |= PARENB | (l.parity == 'O' ? PARODD : 0);
    if (l.stopBits == 2) tio.c_cflag |= CSTOPB;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (l.parity != 'N') tio.c_iflag |= INPCK;
    // With VMIN and VTIME both 0 a read returns at once with whatever has arrived, even nothing.
    // Waiting is left to the caller's deadline, not to the terminal driver.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        *problem = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (pseudoTerminal) return true;
    // tcsetattr succeeds when any of the changes took; check that all did.
    termios back {};
    // Speed, data bits, parity and stop bits are compared. A port asked for 7 data bits that
    // stayed at 8 is refused here, although tcsetattr() reported success.
    if (tcgetattr(fd, &back) != 0 || cfgetospeed(&back) != speed ||
        (back.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB)) != (tio.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB))) {
        *problem = QStringLiteral("the port does not take these settings");
        return false;
    }
    return true;
}

// Unix98 pseudo-terminal slaves have majors 136 to 143. Their kernel driver
// keeps its own speed, size and parity bits whatever a caller sets, and has
// no wire time.
bool isPseudoTerminal(const QString& device)
{
    // stat() follows links, so a link to a pseudo-terminal counts as one. A name that cannot be
    // looked up gives false.
    struct stat st {};
    return stat(device.toLocal8Bit().constData(), &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
           major(st.st_rdev) <= 143;
}

namespace {

class SerialPortTransport : public Transport {
public:
    explicit SerialPortTransport(const SerialLink::Config& config) : config_(config) {}
    ~SerialPortTransport() override { close(); }

    bool open(QString* error, bool* rs485Unsupported) override;
    void close() override;
    // -1 stands for closed, and SerialLink::isOpen() relies on it.
    int fd() const override { return port_ ? int(port_->handle()) : -1; }
    void flushInput() override { tcflush(fd(), TCIFLUSH); }
    // The kernel still holds the bytes; the response timeout starts when the
    // last of them has left the UART. A pseudo-terminal has none to wait for.
    bool drain(int bytes, QString* error) override;
    bool sendReturnsAtOnce() const override { return pty_; }

private:
    // A reference, not a copy: the Config must outlive this transport.
    const SerialLink::Config& config_;
    std::unique_ptr<QSerialPort> port_;
    bool pty_ = false;
};

bool SerialPortTransport::open(QString* error, bool* rs485Unsupported)
{
    close();
    port_ = std::make_unique<QSerialPort>();
    port_->setPortName(config_.device);
    // The error text is taken from port_ before the reset destroys it.
    if (!port_->open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("cannot open %1: %2").arg(config_.device, port_->errorString());
        port_.reset();
        return false;
    }
    // This has to be known before the line is set, because applyLineSettings() skips reading the
    // settings back on a pseudo-terminal. It also makes drain() return at once.
    pty_ = isPseudoTerminal(config_.device);
    QString problem;
    if (!applyLineSettings(fd(), config_.line, pty_, &problem)) {
        *error = QStringLiteral("cannot set %1 to %2: %3").arg(config_.device, describe(config_.line), problem);
        close();
        return false;
    }
    if (config_.rs485) {
        // The kernel driver switches the transceiver: RTS is active while sending, with the
        // configured delays in milliseconds before and after.
        serial_rs485 rs{};
        rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        rs.delay_rts_before_send = unsigned(config_.rs485DelayBeforeMs);
        rs.delay_rts_after_send = unsigned(config_.rs485DelayAfterMs);
        if (ioctl(fd(), TIOCSRS485, &rs) != 0) {
            *error = QStringLiteral("%1 does not support RS-485 mode (TIOCSRS485: %2)")
                         .arg(config_.device, QString::fromLocal8Bit(std::strerror(errno)));
            // No other failure in this method sets the flag, so a caller can tell a missing RS-485
            // mode from a port that cannot be opened or set.
            if (rs485Unsupported) *rs485Unsupported = true;
            close();
            return false;
        }
    }
    // Bytes that came in before the settings took effect may have been sampled at another speed or
    // format, so they are dropped.
    port_->clear(QSerialPort::AllDirections);
    return true;
}

void SerialPortTransport::close()
{
    if (port_) {
        if (port_->isOpen()) port_->close();
        port_.reset();
    }
}

// The byte count is not needed here, as tcdrain() waits for the kernel's own output queue. A
// signal can interrupt that wait without an error on the line, so EINTR starts it again.
bool SerialPortTransport::drain(int, QString* error)
{
    if (pty_) return true;
    while (tcdrain(fd()) != 0) {
        if (errno != EINTR) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
    }
    return true;
}

// The device name alone decides the kind of transport. The TCP one gets its own Config filled in
// here, while the serial one keeps referring to the Config passed in.
std::unique_ptr<Transport> transportFor(const SerialLink::Config& config)
{
    if (!isTcpDevice(config.device)) return std::make_unique<SerialPortTransport>(config);
    TcpTransport::Config tcp;
    tcp.device = config.device;
    tcp.line = config.line;
    tcp.rs485 = config.rs485;
    tcp.connectTimeout = config.connectTimeout;
    return std::make_unique<TcpTransport>(tcp);
}

}  // namespace

// transportFor() gets the member config_, not the constructor's argument, because the serial
// transport holds on to the reference. config_ must therefore be initialised before transport_.
SerialLink::SerialLink(const Config& config) : config_(config), transport_(transportFor(config_)) {}

SerialLink::~SerialLink() { close(); }

bool SerialLink::isOpen() const { return transport_->fd() >= 0; }

bool SerialLink::open(QString* error, bool* rs485Unsupported)
{
    // Cleared first, so that a value left from an earlier attempt is not taken for this one's.
    if (rs485Unsupported) *rs485Unsupported = false;
    close();
    return transport_->open(error, rs485Unsupported);
}

void SerialLink::close() { transport_->close(); }

void SerialLink::flushInput()
{
    if (isOpen()) transport_->flushInput();
}

bool SerialLink::send(const QByteArray& bytes, QString* error)
{
    if (!isOpen()) {
        *error = QStringLiteral("port closed");
        return false;
    }
    QString why;
    // Writing has one second in all before it fails; drain() is then called only if every byte was
    // handed over. Both report their reason through why.
    if (!fdio::writeAll(transport_->fd(), bytes, std::chrono::milliseconds(1000), &why) ||
        !transport_->drain(int(bytes.size()), &why)) {
        *error = QStringLiteral("write to %1 failed: %2").arg(config_.device, why);
        return false;
    }
    return true;
}

SerialLink::Wait SerialLink::receive(QByteArray* into, Clock::time_point deadline, QString* error)
{
    if (!isOpen()) {
        *error = QStringLiteral("port closed");
        return Wait::Failed;
    }
    QString why;
    // A failure is the only result that writes to error; for the others the caller's string stays
    // as it was.
    const Wait w = fdio::readSome(transport_->fd(), into, deadline, &why);
    if (w == Wait::Failed) *error = QStringLiteral("%1: %2").arg(config_.device, why);
    return w;
}
