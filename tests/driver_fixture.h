// Shared fixture of the unit suites: a driver object put back to its state at
// load, a settings record owned by the test, and small helpers for bytes.
#ifndef DRIVER_FIXTURE_H
#define DRIVER_FIXTURE_H

#include "driver_reset.h"
#include "morvatic.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

// True when every bit and word of the single image is 0.
inline bool ImageIsZero()
{
    for (const auto& a : PLC_driver.bitImage)
        for (unsigned char b : a)
            if (b) return false;
    for (const auto& a : PLC_driver.wordImage)
        for (unsigned short w : a)
            if (w) return false;
    return true;
}

inline QByteArray Bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values) out.append(static_cast<char>(v));
    return out;
}

// "01 03 9C 41": the bytes as upper-case hex pairs, for readable comparisons.
inline std::string Hex(const QByteArray& bytes)
{
    std::string out;
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < bytes.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (i) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline QByteArray FromHex(const std::string& text)
{
    return QByteArray::fromHex(QByteArray(text.c_str()));
}

// Appends the Modbus CRC, low byte first.
inline QByteArray WithCrc(QByteArray bytes)
{
    unsigned short crc = CalCRC(reinterpret_cast<unsigned char*>(bytes.data()),
                                static_cast<unsigned short>(bytes.size()));
    bytes.append(static_cast<char>(crc & 0xFF));
    bytes.append(static_cast<char>(crc >> 8));
    return bytes;
}

// A reply that passes every check for the frame: the expected length, the
// frame's station, function and byte count (a write's reply repeats the
// request's first six bytes), zero data, the Modbus CRC last. A remote frame
// names no function: its replies carry 3, read holding registers.
inline QByteArray GoodReply(const Protocol& frame)
{
    if (frame.replyLength <= 0) return {};
    QByteArray body(frame.replyLength - 2, '\0');
    const bool modbusFrame = PLC_driver.settings && PLC_driver.settings->remoteMode == 0;
    body[0] = char(frame.var.station);
    if (body.size() > 1) body[1] = modbusFrame && frame.frame.size() > 1 ? frame.frame[1] : char(3);
    if (frame.var.operation == 0 && body.size() > 2) body[2] = char(frame.replyDataLength);
    if (frame.var.operation == 1 && modbusFrame)
        for (int i = 0; i < 6 && i < body.size() && i < frame.frame.size(); ++i) body[i] = frame.frame[i];
    return WithCrc(body);
}

inline RW_VAR MakeVar(int area, int address, int count, int station = 1, int operation = 0)
{
    RW_VAR v;
    v.area = area;
    v.address = address;
    v.count = count;
    v.station = station;
    v.operation = operation;
    return v;
}

class DriverTest : public ::testing::Test {
protected:
    ComInfo info{};

    void SetUp() override
    {
        ResetDriver();
        std::memset(&info, 0, sizeof(info));
        info.blockSize = 64;
        info.defaultStation = 1;
        info.retryLimit = 2;
        SetComInfo(&info);
    }
    void TearDown() override { ResetDriver(); }
};

#endif  // DRIVER_FIXTURE_H
