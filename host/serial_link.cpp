#include "serial_link.h"

#include <QSerialPort>

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <cerrno>
#include <cstring>

SerialLink::SerialLink(const Config& config) : config_(config) {}

SerialLink::~SerialLink() { close(); }

bool SerialLink::isOpen() const { return port_ && port_->isOpen(); }

QString SerialLink::portError() const { return port_ ? port_->errorString() : QStringLiteral("port closed"); }

bool SerialLink::open(QString* error, bool* rs485Unsupported)
{
    if (rs485Unsupported) *rs485Unsupported = false;
    close();
    port_ = std::make_unique<QSerialPort>();
    port_->setPortName(config_.device);
    if (!port_->open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("cannot open %1: %2").arg(config_.device, portError());
        port_.reset();
        return false;
    }
    const wire::LineSettings& l = config_.line;
    const QSerialPort::Parity parity = l.parity == 'E'   ? QSerialPort::EvenParity
                                       : l.parity == 'O' ? QSerialPort::OddParity
                                                         : QSerialPort::NoParity;
    const bool ok = port_->setBaudRate(l.baud) &&
                    port_->setDataBits(l.dataBits == 7 ? QSerialPort::Data7 : QSerialPort::Data8) &&
                    port_->setParity(parity) &&
                    port_->setStopBits(l.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop) &&
                    port_->setFlowControl(QSerialPort::NoFlowControl);
    if (!ok) {
        *error = QStringLiteral("cannot set %1 to %2 %3%4%5: %6")
                     .arg(config_.device)
                     .arg(l.baud)
                     .arg(l.dataBits)
                     .arg(QChar(l.parity))
                     .arg(l.stopBits)
                     .arg(portError());
        close();
        return false;
    }
    if (config_.rs485) {
        serial_rs485 rs{};
        rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        rs.delay_rts_before_send = unsigned(config_.rs485DelayBeforeMs);
        rs.delay_rts_after_send = unsigned(config_.rs485DelayAfterMs);
        if (ioctl(int(port_->handle()), TIOCSRS485, &rs) != 0) {
            *error = QStringLiteral("%1 does not support RS-485 mode (TIOCSRS485: %2)")
                         .arg(config_.device, QString::fromLocal8Bit(std::strerror(errno)));
            if (rs485Unsupported) *rs485Unsupported = true;
            close();
            return false;
        }
    }
    port_->clear(QSerialPort::AllDirections);
    return true;
}

void SerialLink::close()
{
    if (port_) {
        if (port_->isOpen()) port_->close();
        port_.reset();
    }
}

void SerialLink::flushInput()
{
    if (!isOpen()) return;
    port_->readAll();
    port_->clear(QSerialPort::Input);
}

bool SerialLink::send(const QByteArray& bytes, QString* error)
{
    if (!isOpen()) {
        *error = QStringLiteral("port closed");
        return false;
    }
    if (port_->write(bytes) != bytes.size()) {
        *error = QStringLiteral("write to %1 failed: %2").arg(config_.device, portError());
        return false;
    }
    while (port_->bytesToWrite() > 0) {
        if (!port_->waitForBytesWritten(1000)) {
            *error = QStringLiteral("write to %1 failed: %2").arg(config_.device, portError());
            return false;
        }
    }
    // The kernel still holds the bytes; the response timeout starts when the
    // last of them has left the UART.
    tcdrain(int(port_->handle()));
    return true;
}

SerialLink::Wait SerialLink::receive(QByteArray* into, Clock::time_point deadline, QString* error)
{
    if (!isOpen()) {
        *error = QStringLiteral("port closed");
        return Wait::Failed;
    }
    if (port_->bytesAvailable() > 0) {
        into->append(port_->readAll());
        return Wait::Data;
    }
    const auto now = Clock::now();
    if (now >= deadline) return Wait::Timeout;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // waitForReadyRead takes whole milliseconds; round up so the deadline is
    // not missed by a fraction.
    if (port_->waitForReadyRead(int(std::max<int64_t>(1, left + 1)))) {
        into->append(port_->readAll());
        return Wait::Data;
    }
    const QSerialPort::SerialPortError e = port_->error();
    if (e == QSerialPort::NoError || e == QSerialPort::TimeoutError) {
        port_->clearError();
        return Wait::Timeout;
    }
    *error = QStringLiteral("%1: %2").arg(config_.device, portError());
    return Wait::Failed;
}
