// What a serial device's path names, recorded at the first open so that a
// reopen after a loss can tell whether the path still names that device.
#ifndef MORVATIC_HOST_DEVICE_IDENTITY_H
#define MORVATIC_HOST_DEVICE_IDENTITY_H

#include <QString>

#include <cstdint>
#include <sys/types.h>

namespace device {

struct Identity {
    QString path;  // the path with every link resolved
    dev_t rdev = 0;
    // A pseudo-terminal's node is made with the pty, and a new pty takes
    // the lowest free number, often the one just freed: the node's change
    // time tells two at one number apart.
    bool pty = false;
    int64_t ptyMadeNs = 0;
    // A USB adapter's "idVendor:idProduct serial" from sysfs; empty without
    // one. The same adapter plugged in again may get another tty number.
    QString usbSerial;
};

// Unix98 pseudo-terminal slaves have majors 136 to 143.
bool isPtyNumber(dev_t rdev);

// The identity of the character device the path names, of the descriptor
// fd when it is not -1 (the device opened through the path); false when it
// is none. sysfs: where sysfs is mounted (the tests give a tree of their own).
bool identify(const QString& path, int fd, const QString& sysfs, Identity* out);
// Whether `now` is the device `first` was: the same USB serial when either
// has one, else the same resolved path, device number and pty.
bool same(const Identity& first, const Identity& now);
// "/dev/pts/4 (136:4, pty made 12:00:01.250), was /dev/pts/4 (136:4, pty
// made 11:58:40.002)", for the message that refuses or accepts it.
QString difference(const Identity& first, const Identity& now);

}  // namespace device

#endif
