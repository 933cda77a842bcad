// The device map: where the driver's start addresses go on the wire, and the
// echo that comes back to the driver.
#include "device_map.h"
#include "wire.h"

#include <gtest/gtest.h>

namespace {

// A frame from its bytes before the CRC, the CRC appended.
QByteArray framed(std::initializer_list<int> head)
{
    QByteArray f;
    for (int b : head) f.append(char(b));
    const uint16_t crc = wire::crc16(reinterpret_cast<const uint8_t*>(f.constData()), int(f.size()));
    f.append(char(crc & 0xFF));
    f.append(char(crc >> 8));
    return f;
}

TEST(DeviceMap, EachTablesBaseIsTakenOffOnTheWayOutAndAddedToTheEcho)
{
    struct Case {
        const char* what;
        QByteArray driver;
        int device;
    };
    const Case cases[] = {
        {"coil 1 read", framed({1, 1, 0x00, 0x01, 0, 8}), 0},
        {"discrete input 1 read", framed({1, 2, 0x27, 0x11, 0, 8}), 0},
        {"area 2: discrete input 65", framed({1, 2, 0x27, 0x51, 0, 8}), 64},
        {"input register 1", framed({1, 4, 0x75, 0x31, 0, 2}), 0},
        {"area 5: input register 17", framed({1, 4, 0x75, 0x41, 0, 1}), 16},
        {"holding register 1", framed({1, 3, 0x9C, 0x41, 0, 10}), 0},
        {"holding register 25536, past 65535 in the driver's 16 bits", framed({1, 3, 0x00, 0x00, 0, 1}), 25535},
        {"holding register 65536", framed({1, 3, 0x9C, 0x40, 0, 1}), 65535},
        {"coil write", framed({1, 5, 0x00, 0x41, 0xFF, 0x00}), 64},
        {"register write", framed({2, 6, 0x9C, 0x41, 0x12, 0x34}), 0},
        {"coils write", framed({1, 15, 0x00, 0x01, 0, 9, 2, 0xFF, 0x01}), 0},
        {"registers write", framed({1, 16, 0x9C, 0x51, 0, 1, 2, 0, 7}), 16},
    };
    for (const Case& c : cases) {
        const QByteArray out = devicemap::toDevice(devicemap::Map::Modbus, c.driver);
        EXPECT_EQ(devicemap::startAddress(out), c.device) << c.what;
        EXPECT_TRUE(wire::crcMatches(out)) << c.what;
        EXPECT_EQ(out.mid(4, out.size() - 6), c.driver.mid(4, c.driver.size() - 6))
            << c.what << ": only the address moves";
        EXPECT_EQ(devicemap::toDevice(devicemap::Map::Plc, c.driver), c.driver) << c.what;
        const int function = uint8_t(c.driver[1]);
        if (function < 5) continue;
        // The device echoes what it got; the driver gets its own request's start back.
        const QByteArray echo = wire::writeEcho(out);
        const QByteArray reply = framed({uint8_t(echo[0]), uint8_t(echo[1]), uint8_t(echo[2]), uint8_t(echo[3]),
                                         uint8_t(echo[4]), uint8_t(echo[5])});
        EXPECT_EQ(devicemap::toDriver(devicemap::Map::Modbus, reply).left(6), c.driver.left(6)) << c.what;
        EXPECT_NE(devicemap::describeMove(c.driver, out), QString()) << c.what;
    }
}

TEST(DeviceMap, ReadRepliesExceptionsAndDamagedEchoesReachTheDriverAsTheyCame)
{
    const QByteArray replies[] = {
        framed({1, 3, 2, 0x00, 0x07}),                             // a read reply has no address
        framed({1, 0x86, 2}),                                      // an exception
        framed({1, 6, 0x00, 0x00, 0x12, 0x34}).left(7) + char(0),  // an echo with a bad CRC
        framed({1, 6, 0x00, 0x00}),                                // too short to be an echo
    };
    for (const QByteArray& r : replies)
        EXPECT_EQ(devicemap::toDriver(devicemap::Map::Modbus, r), r) << r.toHex().toStdString();
    // Functions the map does not know go out unchanged.
    const QByteArray diagnostics = framed({1, 8, 0, 0, 0x12, 0x34});
    EXPECT_EQ(devicemap::toDevice(devicemap::Map::Modbus, diagnostics), diagnostics);
}

TEST(DeviceMap, Names)
{
    devicemap::Map map = devicemap::Map::Plc;
    EXPECT_TRUE(devicemap::parse("modbus", &map));
    EXPECT_EQ(map, devicemap::Map::Modbus);
    EXPECT_TRUE(devicemap::parse("plc", &map));
    EXPECT_EQ(map, devicemap::Map::Plc);
    EXPECT_FALSE(devicemap::parse("Modbus", &map));
    EXPECT_EQ(devicemap::name(devicemap::Map::Modbus), "modbus");
}

// The trace names the register a request starts at as the command line
// numbers it, from the driver's own address.
TEST(DeviceMap, TheTraceNamesTheRegisterAsTheCommandLineDoes)
{
    struct Case {
        QByteArray driver;
        const char* name;
    };
    const Case cases[] = {
        {framed({1, 3, 0x9C, 0x41, 0, 2}), "holding 1"},
        {framed({1, 3, 0x9C, 0xA5, 0, 1}), "holding 101"},
        {framed({1, 3, 0x00, 0x00, 0, 1}), "holding 25536"},  // past 65535, wrapped
        {framed({1, 4, 0x75, 0x31, 0, 1}), "inreg 1"},
        {framed({1, 2, 0x27, 0x51, 0, 1}), "input 65"},
        {framed({1, 1, 0x00, 0x01, 0, 8}), "coil 1"},
        {framed({1, 5, 0x00, 0x0A, 0xFF, 0}), "coil 10"},
        {framed({1, 16, 0x9C, 0x51, 0, 1, 2, 0, 7}), "holding 17"},
        {framed({1, 8, 0, 0, 0, 0}), ""},  // diagnostics: no table
    };
    for (const Case& c : cases) EXPECT_EQ(devicemap::registerName(c.driver), QString(c.name)) << c.name;
}

}  // namespace
