/*
 * Opens a serial device, makes sure its path still names the device seen before, and sets speed,
 * format and RS-485 mode on the descriptor. open() does this in a fixed order and closes the port
 * again when a step fails, so after a failure fd() is -1. The identity recorded by checkIdentity()
 * outlives close(), which is how a reopened path is compared with the earlier device. Whether the
 * device is a pseudo-terminal is settled during open() and later decides whether drain() has
 * anything to wait for.
 */
#include "serial_port_transport.h"

#include <QSerialPort>

#include <linux/serial.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

QString describe(const wire::LineSettings& l)
{
    return QStringLiteral("%1 %2%3%4").arg(l.baud).arg(l.dataBits).arg(QChar(l.parity)).arg(l.stopBits);
}

// The rates termios can set, lowest first.
struct Speed {
    int baud;
    speed_t speed;
};
// Both the rate lookup and standardBauds() read this table, so a rate added here is accepted and
// listed at once. Keep it ascending, since standardBauds() returns the rates in table order.
constexpr Speed kSpeeds[] = {{50, B50},           {75, B75},          {110, B110},         {134, B134},
                             {150, B150},         {200, B200},        {300, B300},         {600, B600},
                             {1200, B1200},       {1800, B1800},      {2400, B2400},       {4800, B4800},
                             {9600, B9600},       {19200, B19200},    {38400, B38400},     {57600, B57600},
                             {115200, B115200},   {230400, B230400},  {460800, B460800},   {500000, B500000},
                             {576000, B576000},   {921600, B921600},  {1000000, B1000000}, {1152000, B1152000},
                             {1500000, B1500000}, {2000000, B2000000}};

speed_t speedOf(int baud)
{
    for (const Speed& s : kSpeeds)
        if (s.baud == baud) return s.speed;
    // B0 would hang up the line if it were set, so it can serve as the mark for a rate not in the
    // table.
    return B0;
}

}  // namespace

std::vector<int> standardBauds()
{
    std::vector<int> bauds;
    for (const Speed& s : kSpeeds) bauds.push_back(s.baud);
    return bauds;
}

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
    termios tio{};
    // ENOTTY means that the descriptor is open but is no terminal, for example another kind of
    // character device; it gets plainer words than the system's.
    if (tcgetattr(fd, &tio) != 0) {
        *problem = errno == ENOTTY ? QStringLiteral("not a serial port") : QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    // Clears what the next lines choose anew, and hardware flow control with it. For 7 data bits,
    // even parity and 1 stop bit, CS7 and PARENB are then set while PARODD and CSTOPB stay clear.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD | (l.dataBits == 7 ? CS7 : CS8);
    if (l.parity != 'N') tio.c_cflag |= PARENB | (l.parity == 'O' ? PARODD : 0);
    if (l.stopBits == 2) tio.c_cflag |= CSTOPB;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // Input parity checking goes on only when the line carries a parity bit; the PARENB flag alone
    // does not make the terminal layer act on parity errors.
    if (l.parity != 'N') tio.c_iflag |= INPCK;
    // Reads never block in the terminal driver, so the caller's own deadline governs the wait.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        *problem = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // A pseudo-terminal would fail the comparison below merely for keeping its own size and parity
    // bits.
    if (pseudoTerminal) return true;
    // tcsetattr succeeds when any of the changes took; check that all did.
    termios back{};
    if (tcgetattr(fd, &back) != 0 || cfgetospeed(&back) != speed ||
        (back.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB)) != (tio.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB))) {
        *problem = QStringLiteral("the port does not take these settings");
        return false;
    }
    return true;
}

// A pseudo-terminal's kernel driver keeps its own speed, size and parity bits
// whatever a caller sets, and has no wire time.
bool isPseudoTerminal(const QString& device)
{
    struct stat st {};
    // The device number is looked at only for a character device, because st_rdev has no meaning
    // for a regular file.
    return stat(device.toLocal8Bit().constData(), &st) == 0 && S_ISCHR(st.st_mode) && device::isPtyNumber(st.st_rdev);
}

SerialPortTransport::SerialPortTransport(const LineConfig& config) : config_(config) {}

SerialPortTransport::~SerialPortTransport() { close(); }

int SerialPortTransport::fd() const { return port_ ? int(port_->handle()) : -1; }

void SerialPortTransport::flushInput() { tcflush(fd(), TCIFLUSH); }

bool SerialPortTransport::open(QString* error, bool* rs485Unsupported)
{
    close();
    // Cleared at each attempt, so otherDevice() speaks of the latest open and not of an earlier
    // one.
    otherDevice_.clear();
    port_ = std::make_unique<QSerialPort>();
    port_->setPortName(config_.device);
    // QSerialPort takes a name without a slash for /dev/NAME: the message names the path tried.
    const QString path = config_.device.contains('/') ? config_.device : QStringLiteral("/dev/") + config_.device;
    if (!port_->open(QIODevice::ReadWrite)) {
        // The path is looked up only after opening failed, to tell a regular file or directory
        // from a port that is busy or forbidden.
        struct stat st {};
        const bool notCharacterDevice = stat(path.toLocal8Bit().constData(), &st) == 0 && !S_ISCHR(st.st_mode);
        *error = QStringLiteral("cannot open %1: %2")
                     .arg(path, notCharacterDevice ? QStringLiteral("not a serial port") : port_->errorString());
        port_.reset();
        return false;
    }
    // Runs before the line is set or a buffer cleared, so a refused device has none of its
    // settings changed.
    if (!checkIdentity(path, error)) {
        close();
        return false;
    }
    pty_ = isPseudoTerminal(config_.device);
    QString problem;
    if (!applyLineSettings(fd(), config_.line, pty_, &problem)) {
        *error = QStringLiteral("cannot set %1 to %2: %3").arg(path, describe(config_.line), problem);
        close();
        return false;
    }
    if (config_.rs485) {
        serial_rs485 rs{};
        rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        rs.delay_rts_before_send = unsigned(config_.rs485DelayBeforeMs);
        rs.delay_rts_after_send = unsigned(config_.rs485DelayAfterMs);
        if (ioctl(fd(), TIOCSRS485, &rs) != 0) {
            *error = QStringLiteral("%1 does not support RS-485 mode (TIOCSRS485: %2)")
                         .arg(config_.device, QString::fromLocal8Bit(std::strerror(errno)));
            // The pointer may be null, for callers that do not ask. The message above is built
            // before close(), which could overwrite errno.
            if (rs485Unsupported) *rs485Unsupported = true;
            close();
            return false;
        }
    }
    // Discards what arrived while the port still had its former settings, so the first exchange
    // starts with empty buffers.
    port_->clear(QSerialPort::AllDirections);
    return true;
}

bool SerialPortTransport::checkIdentity(const QString& path, QString* error)
{
    device::Identity now;
    // A device that cannot be identified is let through, and the identity recorded earlier stays
    // in place for the next open.
    if (!device::identify(path, fd(), QStringLiteral("/sys"), &now)) return true;
    if (identified_ && !device::same(first_, now)) {
        // Set before the decision, so otherDevice() tells the difference both when the new device
        // is refused and when it is accepted.
        otherDevice_ = device::difference(first_, now);
        if (!config_.acceptNewDevice) {
            *error = QStringLiteral("%1 now names another device: %2; refused, nothing is sent to it "
                                    "(--accept-new-device takes it)")
                         .arg(path, otherDevice_);
            return false;
        }
    }
    identified_ = true;
    // An accepted device becomes the one to compare with. If A is replaced by B and B is accepted,
    // the next open of B reports no difference; if B is refused, A stays recorded and B is refused
    // again next time.
    first_ = now;
    return true;
}

void SerialPortTransport::close()
{
    // Does nothing when already closed, so open(), its failure paths and the destructor can all
    // call it.
    if (port_) {
        if (port_->isOpen()) port_->close();
        port_.reset();
    }
}

bool SerialPortTransport::drain(int, QString* error)
{
    if (pty_) return true;
    // Retries only after a signal; any other error ends the wait with its reason.
    while (tcdrain(fd()) != 0) {
        if (errno != EINTR) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
    }
    return true;
}
