// Byte helpers of the host's unit tests.
#ifndef MORVATIC_HOST_TEST_BYTES_H
#define MORVATIC_HOST_TEST_BYTES_H

#include "wire.h"

#include <QByteArray>

#include <cstdint>
#include <initializer_list>

inline QByteArray bytes(std::initializer_list<int> list)
{
    QByteArray b;
    for (int v : list) b.append(char(v));
    return b;
}

// Appends the Modbus CRC, low byte first.
inline QByteArray withCrc(QByteArray b)
{
    const uint16_t crc = wire::crc16(reinterpret_cast<const uint8_t*>(b.constData()), b.size());
    b.append(char(crc & 0xFF));
    b.append(char(crc >> 8));
    return b;
}

#endif  // MORVATIC_HOST_TEST_BYTES_H
