/*
 * Opens TCP connections and moves bytes over a file descriptor, with every wait for readiness
 * bounded by a deadline. Connecting, writing and reading share one polling helper, which returns
 * the raw poll bits and leaves each caller to judge them. Failures come back as a return value
 * plus a text in the caller's string, taken from errno, the socket's own error or the poll bits.
 * Nothing is kept between calls, so the descriptor and the read buffer stay the caller's.
 */
#include "fd_io.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fdio {

namespace {

// The least room a read offers when the buffer has less to spare.
constexpr int kMinRoom = 256;

// Reads errno, so it has to run before any other call that may overwrite it, such as the close
// after a failed connect.
QString lastError() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Polls for `events` until the deadline (at once when it has passed), retrying
// on signals. Returns the revents, 0 on timeout, -1 on a poll error.
int pollUntil(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        // Worked out anew each round, so a signal does not lengthen the wait; clamped at zero
        // because ppoll rejects a negative timeout.
        const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
        pollfd p{fd, events, 0};
        const int n = ppoll(&p, 1, &ts, nullptr);
        // The bits can include POLLERR, POLLHUP or POLLNVAL although nobody asked for them, so a
        // nonzero result alone does not mean ready.
        if (n >= 0) return n == 0 ? 0 : p.revents;
        if (errno != EINTR) return -1;
    }
}

// Why a descriptor polled with this result cannot go on.
QString pollFailure(int revents)
{
    if (revents < 0) return lastError();
    if (revents & POLLNVAL) return QStringLiteral("descriptor not open");
    if (revents & POLLERR) return QStringLiteral("device error");
    return QStringLiteral("device hung up");
}

// Keepalive probes after 5 s of silence, then every second, three of them;
// unacknowledged data ends the connection after 10 s.
void setLinkOptions(int fd)
{
    const int on = 1, idle = 5, interval = 1, probes = 3;
    const unsigned userTimeoutMs = 10000;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

// One non-blocking connect; the socket, or -1 with the reason.
int connectOne(const addrinfo& a, Clock::time_point deadline, QString* error)
{
    const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
    if (fd < 0) {
        *error = lastError();
        return -1;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect; the outcome is known only after
    // the poll below.
    if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0 && errno != EINPROGRESS) {
        *error = lastError();
        ::close(fd);
        return -1;
    }
    const int r = pollUntil(fd, POLLOUT, deadline);
    int soError = 0;
    socklen_t len = sizeof soError;
    if (r == 0) {
        *error = QStringLiteral("no connection within the timeout");
    } else if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
        *error = lastError();
    } else if (soError != 0) {
        *error = QString::fromLocal8Bit(std::strerror(soError));
    } else {
        setLinkOptions(fd);
        return fd;
    }
    ::close(fd);
    return -1;
}

}  // namespace

int connectTcp(const QString& host, int port, std::chrono::milliseconds timeout, QString* error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.toLocal8Bit().constData(), QByteArray::number(port).constData(), &hints, &found);
    if (rc != 0) {
        *error = QString::fromLocal8Bit(gai_strerror(rc));
        return -1;
    }
    // One deadline for all addresses: with 1000 ms, a first address refused after 700 ms leaves
    // 300 ms for the next.
    const Clock::time_point deadline = Clock::now() + timeout;
    int fd = -1;
    // Stops at the first address that connects. After a failure the text is that of the last
    // address tried; after a success it may still hold an earlier one's, so the descriptor
    // decides.
    for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) fd = connectOne(*a, deadline, error);
    freeaddrinfo(found);
    return fd;
}

// The stall limit applies to each wait for room, not to the whole write, so a slow line that keeps
// taking bytes may exceed it in total. On false, part of the bytes may already be out.
bool writeAll(int fd, const QByteArray& bytes, std::chrono::milliseconds stall, QString* error)
{
    const char* at = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, size_t(left));
        if (n > 0) {
            at += n;
            left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            *error = lastError();
            return false;
        }
        const int r = pollUntil(fd, POLLOUT, Clock::now() + stall);
        if (r == 0) {
            *error = QStringLiteral("no room to write for %1 ms").arg(stall.count());
            return false;
        }
        if (r < 0 || (r & (POLLERR | POLLHUP | POLLNVAL))) {
            *error = pollFailure(r);
            return false;
        }
    }
    return true;
}

// Appends one chunk, whatever a single read yields, so a caller wanting a whole reply calls again.
// A deadline already past still picks up bytes that are waiting.
Wait readSome(int fd, QByteArray* into, Clock::time_point deadline, QString* error)
{
    for (;;) {
        const int r = pollUntil(fd, POLLIN, deadline);
        if (r == 0) return Wait::Timeout;
        // POLLIN is tested before the error bits count, so data that arrived ahead of a hang-up is
        // still delivered.
        if (r < 0 || !(r & POLLIN)) {
            *error = pollFailure(r);
            return Wait::Failed;
        }
        // Straight into the caller's buffer, into the room it has (a reply
        // buffer keeps room for the longest reply: no allocation).
        const int old = into->size();
        // With 10 bytes held and capacity 300 the read offers 290; with 200 held it offers 256 and
        // the buffer grows.
        const int room = std::max(kMinRoom, into->capacity() - old);
        into->resize(old + room);
        char* const at = into->data() + old;
        const ssize_t n = ::read(fd, at, size_t(into->size() - old));
        // Cuts the buffer back to what really came; after an error or end of file it has its old
        // length again.
        into->resize(old + int(std::max<ssize_t>(n, 0)));
        if (n > 0) return Wait::Data;
        if (n == 0) {
            *error = QStringLiteral("end of file");
            return Wait::Failed;
        }
        // These three mean nothing was read after all: poll again, against the same deadline.
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            *error = lastError();
            return Wait::Failed;
        }
    }
}

}  // namespace fdio
