// Descriptor I/O over pipes and a pseudo-terminal pair: data, timeouts,
// partial writes and the ends that mean the device is gone.
#include "fd_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

namespace {

using namespace std::chrono;
using fdio::Clock;

// Owns both ends. An end is -1 once closed, so a test can close one early and the destructor then
// skips it instead of closing a number the process may have reused.
struct Pipe {
    int read = -1, write = -1;
    Pipe()
    {
        int fds[2];
        // Non-blocking ends make a read from an empty pipe or a write to a full one return at
        // once, so any waiting comes from the function under test.
        EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead()
    {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void closeWrite()
    {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

// A pseudo-terminal in raw mode: the slave is the host's side, the master the
// far end (socat's side of a virtual null-modem).
struct Pty {
    int master = -1, slave = -1;
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(slave, 0);
        termios tio{};
        tcgetattr(slave, &tio);
        // Without raw mode the terminal would hold input back until a newline and take the byte
        // 0x03, which the tests send, as the interrupt character.
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    ~Pty()
    {
        closeMaster();
        if (slave >= 0) ::close(slave);
    }
    void closeMaster()
    {
        if (master >= 0) ::close(master);
        master = -1;
    }
};

TEST(FdIo, WaitingBytesAreReadEvenAfterTheDeadline)
{
    Pipe p;
    ASSERT_EQ(::write(p.write, "\x01\x03\x02", 3), 3);
    // The byte already in the buffer shows that readSome appends.
    QByteArray got("x");
    QString error;
    EXPECT_EQ(fdio::readSome(p.read, &got, Clock::now() - seconds(1), &error), Wait::Data);
    EXPECT_EQ(got, QByteArray("x\x01\x03\x02"));
}

TEST(FdIo, NothingBeforeTheDeadlineIsATimeoutAtTheDeadline)
{
    Pipe p;
    QByteArray got;
    QString error;
    const auto deadline = Clock::now() + milliseconds(20);
    EXPECT_EQ(fdio::readSome(p.read, &got, deadline, &error), Wait::Timeout);
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_TRUE(got.isEmpty());
    EXPECT_TRUE(error.isEmpty());
}

TEST(FdIo, BytesArrivingWhileWaitingEndTheWait)
{
    Pipe p;
    std::thread writer([&] {
        std::this_thread::sleep_for(milliseconds(10));
        EXPECT_EQ(::write(p.write, "ab", 2), 2);
    });
    QByteArray got;
    QString error;
    EXPECT_EQ(fdio::readSome(p.read, &got, Clock::now() + seconds(30), &error), Wait::Data);
    // Joined before any check that could leave the test: destroying a thread that is still
    // joinable ends the process, and the writer uses p by reference.
    writer.join();
    EXPECT_EQ(got, QByteArray("ab"));
}

TEST(FdIo, EndOfFileIsAFailure)
{
    Pipe p;
    p.closeWrite();
    QByteArray got;
    QString error;
    EXPECT_EQ(fdio::readSome(p.read, &got, Clock::now() + seconds(30), &error), Wait::Failed);
    EXPECT_FALSE(error.isEmpty());
}

TEST(FdIo, BytesBeforeAHangUpAreReadThenTheHangUpFails)
{
    Pty t;
    ASSERT_EQ(::write(t.master, "\x01\x03", 2), 2);
    QByteArray got;
    QString error;
    EXPECT_EQ(fdio::readSome(t.slave, &got, Clock::now() + seconds(30), &error), Wait::Data);
    EXPECT_EQ(got, QByteArray("\x01\x03"));
    // The first read has emptied the terminal before the master closes, so the second finds
    // nothing but the hang-up.
    t.closeMaster();
    EXPECT_EQ(fdio::readSome(t.slave, &got, Clock::now() + seconds(30), &error), Wait::Failed);
    EXPECT_FALSE(error.isEmpty());
}

TEST(FdIo, WritingToAHungUpTerminalFails)
{
    Pty t;
    t.closeMaster();
    QString error;
    // The length is given because the request holds zero bytes; from the literal alone QByteArray
    // would stop after two bytes.
    EXPECT_FALSE(fdio::writeAll(t.slave, QByteArray("\x01\x03\x00\x00\x00\x01", 6), seconds(30), &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(FdIo, AWriteLargerThanTheBufferGoesOutWholeInPieces)
{
    Pipe p;
    const int capacity = fcntl(p.write, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    QByteArray bytes(capacity * 3 + 17, '\0');
    // Values step by 7 and wrap at 256, so a piece shifted by a few bytes no longer compares
    // equal.
    for (int i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
    QByteArray received;
    // writeAll cannot finish until the pipe has been drained more than once, so the reader has to
    // run beside it. The main thread looks at received after the join.
    std::thread reader([&] {
        QString readError;
        while (received.size() < bytes.size()) {
            if (fdio::readSome(p.read, &received, Clock::now() + seconds(30), &readError) != Wait::Data) return;
        }
    });
    QString error;
    EXPECT_TRUE(fdio::writeAll(p.write, bytes, seconds(30), &error)) << error.toStdString();
    reader.join();
    EXPECT_EQ(received, bytes);
}

TEST(FdIo, NoRoomWithinTheStallFails)
{
    Pipe p;
    const int capacity = fcntl(p.write, F_GETPIPE_SZ);
    QString error;
    // One byte more than fits and no reader: the pipe fills, the last byte finds no room and 20 ms
    // pass without progress.
    EXPECT_FALSE(fdio::writeAll(p.write, QByteArray(capacity + 1, 'x'), milliseconds(20), &error));
    EXPECT_FALSE(error.isEmpty());
}

}  // namespace
