/*
 * Takes a serial device's identity from stat() or fstat() and sysfs, and compares two identities
 * taken at different times. identify() does the file access and gathers its facts in a local
 * value, so a failed call leaves the caller's Identity as it was. same() and difference() work
 * from the stored values alone, so an old identity can still be compared once its device is gone.
 */
#include "device_identity.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace device {

namespace {

QString firstLine(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readLine()).trimmed();
}

// The USB device above the tty in sysfs: the first directory up from the
// tty's own that holds idVendor, idProduct and serial.
QString usbSerialOf(dev_t rdev, const QString& sysfs)
{
    const QString link = QStringLiteral("%1/dev/char/%2:%3").arg(sysfs).arg(major(rdev)).arg(minor(rdev));
    const QString root = QFileInfo(sysfs).canonicalFilePath();
    QString dir = QFileInfo(link).canonicalFilePath();
    if (root.isEmpty() || dir.isEmpty()) return {};
    // The '/' after the root keeps a directory that merely begins with the same letters, such as
    // /sys2 beside /sys, from matching, and ends the climb at the root itself.
    while (dir.startsWith(root + '/')) {
        const QString serial = firstLine(dir + QStringLiteral("/serial"));
        const QString vendor = firstLine(dir + QStringLiteral("/idVendor"));
        const QString product = firstLine(dir + QStringLiteral("/idProduct"));
        if (!serial.isEmpty() && !vendor.isEmpty() && !product.isEmpty())
            return QStringLiteral("%1:%2 %3").arg(vendor, product, serial);
        dir = QFileInfo(dir).path();
    }
    return {};
}

QString describe(const Identity& id)
{
    QString what = QStringLiteral("%1:%2").arg(major(id.rdev)).arg(minor(id.rdev));
    if (id.pty)
        what +=
            QStringLiteral(", pty made %1")
                .arg(QDateTime::fromMSecsSinceEpoch(id.ptyMadeNs / 1000000).toString(QStringLiteral("HH:mm:ss.zzz")));
    if (!id.usbSerial.isEmpty()) what += QStringLiteral(", USB %1").arg(id.usbSerial);
    return QStringLiteral("%1 (%2)").arg(id.path, what);
}

}  // namespace

bool isPtyNumber(dev_t rdev) { return major(rdev) >= 136 && major(rdev) <= 143; }

bool identify(const QString& path, int fd, const QString& sysfs, Identity* out)
{
    struct stat st {};
    // An open descriptor tells which device is really held, even if the path has since come to
    // name another node.
    const int r = fd >= 0 ? fstat(fd, &st) : stat(path.toLocal8Bit().constData(), &st);
    if (r != 0 || !S_ISCHR(st.st_mode)) return false;
    Identity id;
    id.path = QFileInfo(path).canonicalFilePath();
    id.rdev = st.st_rdev;
    id.pty = isPtyNumber(st.st_rdev);
    if (id.pty) id.ptyMadeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    if (!id.pty) id.usbSerial = usbSerialOf(st.st_rdev, sysfs);
    *out = id;
    return true;
}

bool same(const Identity& first, const Identity& now)
{
    // A USB serial against none is unequal, hence another device. With equal serials a move from
    // ttyUSB0 to ttyUSB1 does not matter, as path and number are not compared.
    if (!first.usbSerial.isEmpty() || !now.usbSerial.isEmpty()) return first.usbSerial == now.usbSerial;
    return first.path == now.path && first.rdev == now.rdev && first.pty == now.pty && first.ptyMadeNs == now.ptyMadeNs;
}

QString difference(const Identity& first, const Identity& now)
{
    return QStringLiteral("%1, was %2").arg(describe(now), describe(first));
}

}  // namespace device
