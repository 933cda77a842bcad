/*
 * Checks when two identities count as one device, first on hand-made values and then on identities
 * read from real pseudo-terminals and from a sysfs tree built in a temporary directory. A USB
 * serial decides where there is one, so an adapter may move to another tty. Otherwise path and
 * device number must agree, and for a pseudo-terminal its creation time too, because the system
 * hands its number out again. The sysfs root is a parameter of the lookup, which lets the USB case
 * run without an adapter.
 */
#include "device_identity.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT. After a
// failure the caller goes on with whatever id holds.
device::Identity identityOf(const QString& path, const QString& sysfs = QStringLiteral("/sys"))
{
    device::Identity id;
    EXPECT_TRUE(device::identify(path, -1, sysfs, &id)) << qPrintable(path);
    return id;
}

// A pseudo-terminal pair, closed at the end of the scope.
struct Pty {
    Pty()
    {
        // O_NOCTTY keeps the terminal from becoming the test process's controlling one.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        // The slave can be opened only after grantpt and unlockpt. If a step fails, path stays
        // empty, which the tests check before using it.
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            path = QString::fromLocal8Bit(ptsname(master));
    }
    ~Pty()
    {
        if (master >= 0) close(master);
    }
    int master = -1;
    QString path;
};

TEST(DeviceIdentity, SameDeviceByUsbSerialElseByPathNumberAndPty)
{
    device::Identity port;
    port.path = QStringLiteral("/dev/ttyS0");
    port.rdev = makedev(4, 64);
    device::Identity usb;
    usb.path = QStringLiteral("/dev/ttyUSB0");
    usb.rdev = makedev(188, 0);
    usb.usbSerial = QStringLiteral("0403:6001 A10K");
    device::Identity pty;
    pty.path = QStringLiteral("/dev/pts/4");
    pty.rdev = makedev(136, 4);
    pty.pty = true;
    pty.ptyMadeNs = 1000;
    // Takes the identity by value, so each case changes a copy and the shared bases stay as they
    // are.
    const auto with = [](device::Identity id, auto change) {
        change(id);
        return id;
    };
    struct Case {
        const char* name;
        device::Identity first, now;
        bool same;
    };
    const Case cases[] = {
        {"the same port", port, port, true},
        {"another device number", port, with(port, [](auto& i) { i.rdev = makedev(4, 65); }), false},
        {"another path", port, with(port, [](auto& i) { i.path = QStringLiteral("/dev/ttyS1"); }), false},
        {"the adapter at another tty", usb,
         with(usb,
              [](auto& i) {
                  // Path and number both change here, yet the result is the same device: the equal
                  // USB serial outweighs them.
                  i.path = QStringLiteral("/dev/ttyUSB1");
                  i.rdev = makedev(188, 1);
              }),
         true},
        {"another adapter at the same tty", usb,
         with(usb, [](auto& i) { i.usbSerial = QStringLiteral("0403:6001 B20Q"); }), false},
        {"an adapter without a serial in its place", usb, with(usb, [](auto& i) { i.usbSerial.clear(); }), false},
        {"a new pty at the same number", pty, with(pty, [](auto& i) { i.ptyMadeNs = 2000; }), false},
        {"the same pty", pty, pty, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(device::same(c.first, c.now), c.same);
    }
}

// A pty closed and another opened, which takes the lowest free number (most
// often the one just freed), is another device; the same pty identified
// twice is the same.
TEST(DeviceIdentity, ANewPtyIsAnotherDevice)
{
    device::Identity first, again;
    {
        // The inner scope closes this pty before the next one is opened, so that its number is
        // free to be taken again.
        Pty pty;
        ASSERT_FALSE(pty.path.isEmpty());
        first = identityOf(pty.path);
        again = identityOf(pty.path);
    }
    EXPECT_TRUE(first.pty);
    EXPECT_TRUE(device::same(first, again));
    // Node times are kept in clock ticks of a few milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Pty next;
    ASSERT_FALSE(next.path.isEmpty());
    const device::Identity now = identityOf(next.path);
    EXPECT_FALSE(device::same(first, now));
    // The message must name the old device after the new one, with its number. 136 is the major
    // number of pty slaves on Linux.
    EXPECT_TRUE(
        device::difference(first, now).contains(QStringLiteral(", was ") + first.path + QStringLiteral(" (136:")))
        << qPrintable(device::difference(first, now));
}

// A USB adapter's serial comes from the USB device above its tty in sysfs;
// a tree of our own stands for it here, its tty being /dev/null's number.
TEST(DeviceIdentity, UsbSerialFromSysfs)
{
    QTemporaryDir sysfs;
    ASSERT_TRUE(sysfs.isValid());
    const QString usbDevice = sysfs.filePath(QStringLiteral("devices/pci0000:00/usb1/1-1"));
    // The tty lies four levels below the USB device that holds the serial, so the lookup has to
    // climb to find it.
    const QString tty = usbDevice + QStringLiteral("/1-1:1.0/ttyUSB0/tty/ttyUSB0");
    ASSERT_TRUE(QDir().mkpath(tty));
    ASSERT_TRUE(QDir().mkpath(sysfs.filePath(QStringLiteral("dev/char"))));
    // Truncate lets a later call replace a file's text. The ASSERT leaves only this lambda, not
    // the test.
    const auto put = [](const QString& file, const QByteArray& text) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    };
    put(usbDevice + QStringLiteral("/idVendor"), "0403\n");
    put(usbDevice + QStringLiteral("/idProduct"), "6001\n");
    put(usbDevice + QStringLiteral("/serial"), "A10K\n");
    struct stat st {};
    ASSERT_EQ(stat("/dev/null", &st), 0);
    // Sysfs links a character device as dev/char/MAJOR:MINOR. On Linux /dev/null is 1:3, so the
    // link is dev/char/1:3.
    const QString link = sysfs.filePath(QStringLiteral("dev/char/%1:%2").arg(major(st.st_rdev)).arg(minor(st.st_rdev)));
    ASSERT_EQ(symlink(tty.toLocal8Bit().constData(), link.toLocal8Bit().constData()), 0);

    const device::Identity first = identityOf(QStringLiteral("/dev/null"), sysfs.path());
    EXPECT_EQ(first.usbSerial, QStringLiteral("0403:6001 A10K"));
    EXPECT_FALSE(first.pty);
    // Path and device number stay equal here, so only the changed serial can tell the two apart.
    put(usbDevice + QStringLiteral("/serial"), "B20Q\n");
    EXPECT_FALSE(device::same(first, identityOf(QStringLiteral("/dev/null"), sysfs.path())));
    // Without a serial in the tree: the path and the device number.
    ASSERT_TRUE(QFile::remove(usbDevice + QStringLiteral("/serial")));
    const device::Identity bare = identityOf(QStringLiteral("/dev/null"), sysfs.path());
    EXPECT_TRUE(bare.usbSerial.isEmpty());
    // The second identity comes from the real /sys, where /dev/null has no USB device above it
    // either, so both are compared by path and number.
    EXPECT_TRUE(device::same(bare, identityOf(QStringLiteral("/dev/null"))));
    // Not a character device: no identity.
    device::Identity none;
    EXPECT_FALSE(device::identify(sysfs.path(), -1, sysfs.path(), &none));
}

}  // namespace
