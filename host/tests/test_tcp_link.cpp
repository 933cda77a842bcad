// The serial link over a TCP connection, as to a serial device server,
// against a listener on the loopback address; and which devices are
// pseudo-terminals.
#include "serial_port_transport.h"
#include "transport_link.h"
#include "tcp_transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

using namespace std::chrono;
using Clock = steady_clock;

// A listening socket on 127.0.0.1 at a free port, and the connection it took.
struct Listener {
    int fd = -1;
    int peer = -1;
    int port = 0;

    explicit Listener(int atPort = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(atPort));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener()
    {
        dropPeer();
        if (fd >= 0) ::close(fd);
    }
    QString device() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(port); }
    bool accept()
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) return false;
        peer = ::accept(fd, nullptr, nullptr);
        return peer >= 0;
    }
    void dropPeer()
    {
        if (peer >= 0) ::close(peer);
        peer = -1;
    }
    QByteArray readPeer(int bytes)
    {
        QByteArray got;
        while (got.size() < bytes) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 2000) != 1) break;
            char b[256];
            const ssize_t n = ::read(peer, b, sizeof b);
            if (n <= 0) break;
            got.append(b, int(n));
        }
        return got;
    }
    void writePeer(const QByteArray& bytes)
    {
        ASSERT_EQ(::write(peer, bytes.constData(), size_t(bytes.size())), bytes.size());
    }
};

TransportLink::Config tcpConfig(const QString& device)
{
    TransportLink::Config c;
    c.device = device;
    c.connectTimeout = milliseconds(1000);
    return c;
}

const QByteArray kRequest = QByteArray::fromHex("010300000002C40B");
const QByteArray kReply = QByteArray::fromHex("010304000100022A32");

TEST(TcpAddress, ReadsHostAndPortAndRefusesTheRest)
{
    struct Case {
        const char* device;
        const char* host;
        int port;
    };
    const Case good[] = {{"tcp://127.0.0.1:2000", "127.0.0.1", 2000},
                         {"tcp://localhost:1", "localhost", 1},
                         {"tcp://[::1]:65535", "::1", 65535},
                         {"tcp://server.example:4001", "server.example", 4001}};
    for (const Case& c : good) {
        TcpAddress a;
        QString error;
        EXPECT_TRUE(parseTcpAddress(QString::fromLatin1(c.device), &a, &error))
            << c.device << ": " << qPrintable(error);
        EXPECT_EQ(a.host, QString::fromLatin1(c.host)) << c.device;
        EXPECT_EQ(a.port, c.port) << c.device;
    }
    for (const char* bad :
         {"tcp://127.0.0.1", "tcp://127.0.0.1:", "tcp://:2000", "tcp://127.0.0.1:0", "tcp://127.0.0.1:65536",
          "tcp://127.0.0.1:20x0", "tcp://::1:2000", "tcp://127.0.0.1:2000/path", "/dev/ttyS0"}) {
        TcpAddress a;
        QString error;
        EXPECT_FALSE(parseTcpAddress(QString::fromLatin1(bad), &a, &error)) << bad;
        EXPECT_TRUE(error.contains(QString::fromLatin1(bad))) << qPrintable(error);
    }
    EXPECT_TRUE(isTcpDevice(QStringLiteral("tcp://h:1")));
    EXPECT_FALSE(isTcpDevice(QStringLiteral("/dev/ttyUSB0")));
}

// The frames pass unchanged both ways; stale bytes are flushed before a
// request; the server closing is a failed receive, and a new connection is
// made once it listens again.
TEST(TcpLink, CarriesFramesAndReportsTheServerGoing)
{
    Listener server;
    TransportLink link(tcpConfig(server.device()));
    QString error;
    ASSERT_TRUE(link.open(&error)) << qPrintable(error);
    ASSERT_TRUE(server.accept());

    server.writePeer("stale");
    usleep(50000);  // for the stale bytes to arrive
    link.flushInput();
    ASSERT_TRUE(link.send(kRequest, &error)) << qPrintable(error);
    EXPECT_EQ(server.readPeer(kRequest.size()), kRequest);
    server.writePeer(kReply);
    QByteArray got;
    while (got.size() < kReply.size() && link.receive(&got, Clock::now() + seconds(2), &error) == Wait::Data) {
    }
    EXPECT_EQ(got, kReply);
    EXPECT_EQ(link.receive(&got, Clock::now() + milliseconds(20), &error), Wait::Timeout);

    server.dropPeer();
    EXPECT_EQ(link.receive(&got, Clock::now() + seconds(2), &error), Wait::Failed);
    EXPECT_TRUE(error.contains(server.device())) << qPrintable(error);
    link.close();
    EXPECT_FALSE(link.isOpen());

    ASSERT_TRUE(link.open(&error)) << qPrintable(error);
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(link.send(kRequest, &error)) << qPrintable(error);
    EXPECT_EQ(server.readPeer(kRequest.size()), kRequest);
}

// send() returns when the request would have left the server's UART: its
// wire time at the line's rate (8 bytes at 1200 baud 8E1: 73 ms).
TEST(TcpLink, SendTakesTheRequestsWireTime)
{
    Listener server;
    TransportLink::Config c = tcpConfig(server.device());
    c.line.baud = 1200;
    TransportLink link(c);
    QString error;
    ASSERT_TRUE(link.open(&error)) << qPrintable(error);
    const auto t0 = Clock::now();
    ASSERT_TRUE(link.send(kRequest, &error));
    EXPECT_GE(Clock::now() - t0, wire::transmitTime(c.line, int(kRequest.size())));
}

// A server that holds a reply's next piece until the last is acknowledged
// (Nagle's rule) must not wait for a delayed acknowledgement: the socket
// sends at once and acknowledges at once, again after every read.
TEST(TcpLink, SendsAndAcknowledgesAtOnce)
{
    Listener server;
    TcpTransport::Config config;
    config.device = server.device();
    config.connectTimeout = milliseconds(1000);
    TcpTransport transport(config);
    QString error;
    ASSERT_TRUE(transport.open(&error, nullptr)) << qPrintable(error);
    ASSERT_TRUE(server.accept());
    const auto option = [&](int name) {
        int value = -1;
        socklen_t length = sizeof value;
        getsockopt(transport.fd(), IPPROTO_TCP, name, &value, &length);
        return value;
    };
    EXPECT_EQ(option(TCP_NODELAY), 1);
    const int off = 0;
    ASSERT_EQ(setsockopt(transport.fd(), IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off), 0);
    ASSERT_EQ(option(TCP_QUICKACK), 0);
    transport.received();
    EXPECT_EQ(option(TCP_QUICKACK), 1) << "not set again after a read";
}

TEST(TcpLink, RefusedAddressIsNamedAndRs485IsRefused)
{
    int port = 0;
    {
        Listener gone;  // a port that was free a moment ago, and is closed now
        port = gone.port;
    }
    const QString device = QStringLiteral("tcp://127.0.0.1:%1").arg(port);
    TransportLink link(tcpConfig(device));
    QString error;
    bool rs485 = true;
    EXPECT_FALSE(link.open(&error, &rs485));
    EXPECT_FALSE(rs485);
    EXPECT_TRUE(error.startsWith(QStringLiteral("cannot connect to %1: ").arg(device))) << qPrintable(error);
    EXPECT_TRUE(error.contains(QStringLiteral("refused"))) << qPrintable(error);

    Listener server;
    TransportLink::Config c = tcpConfig(server.device());
    c.rs485 = true;
    TransportLink rs485Link(c);
    EXPECT_FALSE(rs485Link.open(&error, &rs485));
    EXPECT_TRUE(rs485);
    EXPECT_TRUE(error.contains(QStringLiteral("no RS-485 mode"))) << qPrintable(error);
    pollfd p{server.fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0) << "it connected before refusing";
}

// A server that cannot open its serial device (ser2net) takes the
// connection and closes it: no link, rather than one lost at every request.
TEST(TcpLink, ConnectionClosedAtOnceIsNoLink)
{
    Listener server;
    std::thread closer([&server] {
        if (server.accept()) server.dropPeer();
    });
    TransportLink link(tcpConfig(server.device()));
    QString error;
    EXPECT_FALSE(link.open(&error));
    closer.join();
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(
        error,
        QStringLiteral("%1 closed the connection at once: is the server's serial device there?").arg(server.device()));
}

TEST(PseudoTerminal, ToldByDeviceNumberThroughLinks)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const QString slave = QString::fromLocal8Bit(ptsname(master));
    char dir[] = "/tmp/ptytestXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const QString link = QString::fromLocal8Bit(dir) + QStringLiteral("/master.pty");
    ASSERT_EQ(symlink(qPrintable(slave), qPrintable(link)), 0);
    EXPECT_TRUE(isPseudoTerminal(slave));
    EXPECT_TRUE(isPseudoTerminal(link));
    EXPECT_FALSE(isPseudoTerminal(QStringLiteral("/dev/null")));
    EXPECT_FALSE(isPseudoTerminal(QStringLiteral("/dev/ptmx")));
    EXPECT_FALSE(isPseudoTerminal(QString::fromLocal8Bit(dir)));
    EXPECT_FALSE(isPseudoTerminal(QStringLiteral("tcp://127.0.0.1:2000")));
    unlink(qPrintable(link));
    rmdir(dir);
    ::close(master);
}

}  // namespace
