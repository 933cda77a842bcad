/*
 * Puts the link's blocking calls on top of a transport: the transport opens, closes and drains,
 * while fdio moves the bytes over its descriptor. Whether the link is open is read from that
 * descriptor and not stored here.
 */
#include "transport_link.h"

#include "fd_io.h"
#include "transport_factory.h"

// config_ is declared before transport_ and so is already filled when transportFor() reads it.
TransportLink::TransportLink(const Config& config) : config_(config), transport_(transportFor(config_)) {}

TransportLink::~TransportLink() { close(); }

bool TransportLink::isOpen() const { return transport_->fd() >= 0; }

bool TransportLink::open(QString* error, bool* rs485Unsupported)
{
    if (rs485Unsupported) *rs485Unsupported = false;
    close();
    return transport_->open(error, rs485Unsupported);
}

void TransportLink::close() { transport_->close(); }

void TransportLink::flushInput()
{
    if (isOpen()) transport_->flushInput();
}

bool TransportLink::send(const QByteArray& bytes, QString* error)
{
    if (!isOpen()) {
        *error = QStringLiteral("port closed");
        return false;
    }
    QString why;
    // drain() runs only after a complete write; the 1000 ms limit covers the write alone.
    if (!fdio::writeAll(transport_->fd(), bytes, std::chrono::milliseconds(1000), &why) ||
        !transport_->drain(int(bytes.size()), &why)) {
        *error = QStringLiteral("write to %1 failed: %2").arg(config_.device, why);
        return false;
    }
    return true;
}

Wait TransportLink::receive(QByteArray* into, Clock::time_point deadline, QString* error)
{
    if (!isOpen()) {
        *error = QStringLiteral("port closed");
        return Wait::Failed;
    }
    QString why;
    const Wait w = fdio::readSome(transport_->fd(), into, deadline, &why);
    if (w == Wait::Failed) *error = QStringLiteral("%1: %2").arg(config_.device, why);
    // Only a read that brought data is reported, not a timeout or failure.
    if (w == Wait::Data) transport_->received();
    return w;
}
