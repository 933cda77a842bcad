// One thread, one poll loop: the listening socket, the signal pipe and every
// connection. Each request is answered by modbus_reply into a socket pair
// (as the line simulator does), so that a fault can be applied to the reply
// before it goes to the client.
#include "tcp_server.h"

#include "faults.h"
#include "signal_pipe.h"

#include <modbus.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace sim {
namespace {

// Also the index of the function code: the unit id is byte 6 and the function code byte 7.
constexpr size_t kHeader = 7;  // transaction, protocol, length, unit
constexpr int kLengthLie = 20;
constexpr size_t kFloodChunk = 16384;
// Limits one wait for a client that takes no data, not a whole write: each time some bytes go out,
// the wait starts anew.
constexpr int kWriteStallMs = 1000;

// Destroying a Client does not close its descriptor; run does that when it drops the connection.
// Bytes of an unfinished request stay in `in` until the rest arrives.
struct Client {
    int fd = -1;
    std::vector<uint8_t> in;
    std::vector<uint8_t> lastReply;  // for stale-id
    long requests = 0;
};

// Big-endian count of the bytes after the field, unit id included: 0x00 0x06 gives 6. The caller
// must hold at least six bytes.
size_t lengthField(const uint8_t* p) { return size_t(p[4]) << 8 | p[5]; }

// Control goes from run to readFrom, which cuts the stream into requests, then to serve, reply and
// sendReply. A false result travels back up the same path and makes run close the connection.
class TcpServer {
public:
    TcpServer(const Options& o, Stations& s, modbus_t* replyCtx, int replyIn)
        : o_(o), stations_(s), replyCtx_(replyCtx), replyIn_(replyIn), flood_(o.seed)
    {
        // One bit per fault, so faults combine and repeats do no harm: Duplicate (1) and Pieces
        // (3) give 2 + 8 = 10.
        for (TcpFault f : o.tcpFaults) faults_ |= 1u << static_cast<int>(f);
    }
    int run(int listenFd);

private:
    bool has(TcpFault f) const { return faults_ & (1u << static_cast<int>(f)); }
    void accept(int listenFd);
    // False when the connection is to be closed.
    bool readFrom(Client& c);
    bool serve(Client& c, const std::vector<uint8_t>& req);
    std::vector<uint8_t> reply(const std::vector<uint8_t>& req);
    bool sendReply(Client& c, std::vector<uint8_t> rsp);
    bool writeAll(int fd, const uint8_t* p, size_t n);
    void flood(Client& c);
    void saveState();

    const Options& o_;
    Stations& stations_;
    modbus_t* replyCtx_;
    // The reading end of the socket pair whose other end is the socket of replyCtx_.
    int replyIn_;
    unsigned faults_ = 0;
    BabbleBytes flood_;
    std::vector<Client> clients_;
};

// Takes one connection per call; poll reports the listener again while others wait. The socket is
// non-blocking, which writeAll relies on to notice a stalled client.
void TcpServer::accept(int listenFd)
{
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Client c;
    c.fd = fd;
    clients_.push_back(std::move(c));
}

bool TcpServer::writeAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= size_t(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd pf{fd, POLLOUT, 0};
        // With one thread, no other connection is served during this wait.
        if (poll(&pf, 1, kWriteStallMs) <= 0) return false;
    }
    return true;
}

// The unit must be one that serves() accepts, as mapping() throws otherwise. An empty result means
// there is nothing to send.
std::vector<uint8_t> TcpServer::reply(const std::vector<uint8_t>& req)
{
    std::vector<uint8_t> rsp;
    if (modbus_reply(replyCtx_, req.data(), int(req.size()), stations_.mapping(req[6])) < 0) return rsp;
    uint8_t buffer[512];
    // Drains the pair completely, since leftover bytes would be put in front of the next reply.
    // modbus_reply has already written by now, so there is no need to block.
    for (;;) {
        const ssize_t n = ::recv(replyIn_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        rsp.insert(rsp.end(), buffer, buffer + n);
    }
    return rsp;
}

bool TcpServer::sendReply(Client& c, std::vector<uint8_t> rsp)
{
    if (has(TcpFault::StaleId) && !c.lastReply.empty() && !writeAll(c.fd, c.lastReply.data(), c.lastReply.size()))
        return false;
    // Stored before the length is falsified, so a later stale reply differs from a proper one by
    // its old transaction id and data, not by its length.
    c.lastReply = rsp;
    if (has(TcpFault::OtherUnit)) {
        // Another unit's reply: another unit id, and every data byte changed,
        // so that a host taking it shows wrong values.
        std::vector<uint8_t> other = rsp;
        other[6] = uint8_t(other[6] + 1);
        // Starts at byte 9, past the function code and the byte count of a read reply, so the
        // frame still parses: a data byte 0x12 becomes 0xED.
        for (size_t i = kHeader + 2; i < other.size(); ++i) other[i] = uint8_t(~other[i]);
        if (!writeAll(c.fd, other.data(), other.size())) return false;
    }
    if (has(TcpFault::LyingLength)) {
        // A reply with length 5 claims 25, so a host that trusts the field waits for 20 more
        // bytes.
        const size_t lie = lengthField(rsp.data()) + kLengthLie;
        rsp[4] = uint8_t(lie >> 8);
        rsp[5] = uint8_t(lie & 0xFF);
    }
    if (has(TcpFault::Pieces)) {
        // Each byte its own segment (no Nagle delay here).
        for (size_t i = 0; i < rsp.size(); ++i)
            if (!writeAll(c.fd, &rsp[i], 1)) return false;
    } else if (!writeAll(c.fd, rsp.data(), rsp.size())) {
        return false;
    }
    // The copy is sent as it now stands, false length included, and in one write even when the
    // first went out in pieces.
    return !has(TcpFault::Duplicate) || writeAll(c.fd, rsp.data(), rsp.size());
}

bool TcpServer::serve(Client& c, const std::vector<uint8_t>& req)
{
    ++c.requests;
    if (o_.verbose) std::printf("tcp request %ld unit %d function %d\n", c.requests, req[6], req[7]);
    // The request is still consumed and counted, but the closeAfter limit below is not reached.
    if (has(TcpFault::Silent) || has(TcpFault::Flood)) return true;
    // A unit that is not here gets no reply, as behind a gateway.
    if (stations_.serves(req[6])) {
        std::vector<uint8_t> rsp = reply(req);
        if (!rsp.empty() && !sendReply(c, std::move(rsp))) return false;
    }
    // With closeAfter 3 the third request is answered first and then ends the connection; 0 sets
    // no limit.
    return o_.closeAfter == 0 || c.requests < o_.closeAfter;
}

bool TcpServer::readFrom(Client& c)
{
    uint8_t buffer[4096];
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n < 0) return true;
    c.in.insert(c.in.end(), buffer, buffer + n);
    while (c.in.size() >= kHeader) {
        const size_t length = lengthField(c.in.data());
        // The least is a unit id and a function code, which lets serve read req[7]; the most is a
        // unit id and a 253-byte PDU.
        if (length < 2 || length > 254) return false;  // not Modbus TCP
        // The unit id is counted both in kHeader and in length, hence the minus 1: length 6 makes
        // a frame of 12 bytes.
        const size_t total = kHeader - 1 + length;
        if (c.in.size() < total) break;
        const std::vector<uint8_t> req(c.in.begin(), c.in.begin() + long(total));
        c.in.erase(c.in.begin(), c.in.begin() + long(total));
        if (!serve(c, req)) return false;
    }
    return true;
}

void TcpServer::flood(Client& c)
{
    uint8_t chunk[kFloodChunk];
    flood_.fill(chunk, sizeof chunk);
    // One attempt without waiting, not writeAll, which would hold up the loop and drop a client
    // that does not read.
    const ssize_t w = ::send(c.fd, chunk, sizeof chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)w;  // a full socket takes nothing now; the client is read on
}

void TcpServer::saveState()
{
    if (o_.stateFile.empty()) return;
    std::string error;
    if (!stations_.save(o_.stateFile, error)) std::fprintf(stderr, "morvatic-sim: state: %s\n", error.c_str());
}

int TcpServer::run(int listenFd)
{
    for (;;) {
        // Slot 0 is the signal pipe, slot 1 the listener and slot i + 2 belongs to clients_[i].
        // The list is rebuilt each round because connections come and go.
        std::vector<pollfd> fds{{signalPipe[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
        const short events = has(TcpFault::Flood) ? short(POLLIN | POLLOUT) : short(POLLIN);
        for (const Client& c : clients_) fds.push_back({c.fd, events, 0});
        // After EINTR all revents are still zero, so the round does nothing and the next poll
        // finds the signal's byte in the pipe.
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return 1;
        if (fds[0].revents & POLLIN) {
            char sig = 0;
            // The pipe is non-blocking, so the loop ends once it is empty. SIGUSR1 saves and goes
            // on; another signal stops the server, and serveTcp saves the state afterwards.
            while (::read(signalPipe[0], &sig, 1) == 1)
                if (sig == SIGUSR1)
                    saveState();
                else
                    return 0;
        }
        std::vector<Client> kept;
        for (size_t i = 0; i + 2 < fds.size(); ++i) {
            Client& c = clients_[i];
            const short r = fds[i + 2].revents;
            bool open = !(r & (POLLERR | POLLNVAL));
            // A hang-up is also read, so that requests sent before it are still taken and recv
            // then reports the end.
            if (open && (r & (POLLIN | POLLHUP))) open = readFrom(c);
            if (open && (r & POLLOUT)) flood(c);
            if (open)
                kept.push_back(std::move(c));
            else
                ::close(c.fd);
        }
        clients_.swap(kept);
        // Comes last because a new entry in clients_ would have no slot in this round's fds.
        if (fds[1].revents & POLLIN) accept(listenFd);
    }
}

}  // namespace

// The order matters: the pipe exists before the handlers that write to it, and both are in place
// before ready() runs, so a signal sent as soon as the server reports ready is not lost.
int serveTcp(const Options& o, Stations& stations, const std::function<bool()>& ready)
{
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", o.tcpPort);
    modbus_t* replyCtx = modbus_new_tcp("127.0.0.1", o.tcpPort);
    int replyPair[2] = {-1, -1};
    const int listenFd = ctx ? modbus_tcp_listen(ctx, 16) : -1;
    if (listenFd < 0 || !replyCtx || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, replyPair) != 0 ||
        pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        std::fprintf(stderr, "morvatic-sim: cannot listen on 127.0.0.1:%d: %s\n", o.tcpPort, modbus_strerror(errno));
        if (ctx) modbus_free(ctx);
        if (replyCtx) modbus_free(replyCtx);
        return 1;
    }
    // This context never connects; given one end of the pair as its socket, it makes modbus_reply
    // write where TcpServer::reply can read.
    modbus_set_socket(replyCtx, replyPair[1]);
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGUSR1}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int rc = 1;
    if (ready()) {
        TcpServer server(o, stations, replyCtx, replyPair[0]);
        rc = server.run(listenFd);
    }
    // Runs also when ready() refused or poll failed, not just after a stop by signal.
    if (!o.stateFile.empty()) {
        std::string error;
        if (!stations.save(o.stateFile, error)) std::fprintf(stderr, "morvatic-sim: state: %s\n", error.c_str());
    }
    ::close(listenFd);
    ::close(replyPair[0]);
    ::close(replyPair[1]);
    // modbus_free releases the contexts but closes no sockets, hence the explicit closes above.
    modbus_free(ctx);
    modbus_free(replyCtx);
    return rc;
}

}  // namespace sim
