/*
 * Measures, checks, translates and builds the frames of two protocols, Modbus RTU and a remote
 * frame with a length byte and an 8-bit sum. A remote frame is sized by remoteFrameLength,
 * unpacked by parseRemoteFrame and turned by modbusEquivalent into a Modbus request, whose tables
 * and addresses requestRanges can then tell. Other functions derive wrong or damaged replies from
 * good ones and compute line times. The functions keep no state between calls, but the area bases
 * appear both in the translation maps and in areaAddresses and must agree.
 */
#include "frames.h"

#include <modbus.h>

#include <cstring>

namespace sim {

uint16_t crc16(const uint8_t* p, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

bool crcMatches(const uint8_t* p, size_t n)
{
    // At least one byte must precede the CRC. The CRC of no bytes is 0xFFFF, so without this check
    // a bare FF FF would match, and a shorter input would make n - 2 wrap around.
    if (n < 3) return false;
    const uint16_t crc = crc16(p, n - 2);
    return p[n - 2] == (crc & 0xFF) && p[n - 1] == (crc >> 8);
}

void appendCrc(std::vector<uint8_t>& frame)
{
    const uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(uint8_t(crc & 0xFF));
    frame.push_back(uint8_t(crc >> 8));
}

uint8_t sum8(const uint8_t* p, size_t n)
{
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += p[i];
    return sum & 0xFF;
}

// Total length including the CRC, told from the first bytes of a request. kNeedMore asks for more
// input, while kUnknown means the function code gives no length.
int modbusRequestLength(const uint8_t* p, size_t n)
{
    if (n < 2) return kNeedMore;
    switch (p[1]) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER: return 8;  // station, function, address, quantity or value, CRC
    case MODBUS_FC_READ_EXCEPTION_STATUS:
    case 0x0B:                                 // get comm event counter
    case 0x0C:                                 // get comm event log
    case MODBUS_FC_REPORT_SLAVE_ID: return 4;  // station, function, CRC
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        // station, function, address, quantity, byte count, values, CRC
        return n < 7 ? kNeedMore : 9 + p[6];
    case MODBUS_FC_MASK_WRITE_REGISTER: return 10;
    case MODBUS_FC_WRITE_AND_READ_REGISTERS: return n < 11 ? kNeedMore : 13 + p[10];
    default: return kUnknown;
    }
}

namespace {

constexpr size_t kRemoteHeader = 21;  // bytes before the value bytes

uint32_t be(const uint8_t* p, int width)
{
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

bool isBitArea(unsigned area) { return area <= 2; }

}  // namespace

int remoteFrameLength(const uint8_t* p, size_t n)
{
    // The count field ends at byte 12, so the size cannot be worked out from fewer than 13 bytes.
    if (n < 13) return kNeedMore;
    const unsigned operation = p[2];
    const unsigned area = be(p + 5, 2);
    const unsigned count = be(p + 11, 2);
    const size_t values = operation == 1 ? (isBitArea(area) ? count : 2 * count) : 0;
    // The length byte holds only the low 8 bits of the size, so the fields supply the rest. A
    // write of 120 words takes 21 + 240 + 1 = 262 bytes and carries 6 in its first byte.
    const size_t expected = kRemoteHeader + values + 1;
    if ((expected & 0xFF) == p[0]) return static_cast<int>(expected);
    // When the fields and the length byte disagree, the length byte is believed if it allows at
    // least the header and the sum, 22 bytes.
    return p[0] > kRemoteHeader ? p[0] : kUnknown;
}

// Expects exactly one whole frame in n bytes and leaves out untouched on failure. Whether the data
// fits the count is not checked here but in modbusEquivalent.
bool parseRemoteFrame(const uint8_t* p, size_t n, RemoteFrame& out)
{
    if (n < kRemoteHeader + 1 || (n & 0xFF) != p[0] || sum8(p, n - 1) != p[n - 1]) return false;
    out.channel = p[1];
    out.operation = p[2];
    out.linkId = p[3];
    out.station = p[4];
    out.area = uint16_t(be(p + 5, 2));
    out.address = be(p + 7, 4);
    out.count = uint16_t(be(p + 11, 2));
    out.extra1 = be(p + 13, 4);
    out.extra2 = be(p + 17, 4);
    out.data.assign(p + kRemoteHeader, p + n - 1);
    return true;
}

namespace {

struct AreaMap {
    int function;
    int base;
};
// Reads: discrete inputs for areas 0 and 2, coils for 1, input registers for 3 and 5,
// holding registers for 4.
constexpr AreaMap kReadMap[6] = {{2, 10001}, {1, 1}, {2, 10065}, {4, 30001}, {3, 40001}, {4, 30017}};
// Writes: coils for areas 1 and 2, holding registers for 4 and 5; 0 and 3 are read only.
constexpr int kWriteBase[6] = {-1, 1, 65, -1, 40001, 40017};

void put16(std::vector<uint8_t>& f, unsigned v)
{
    f.push_back((v >> 8) & 0xFF);
    f.push_back(v & 0xFF);
}

// A refused frame carries only station and function, with no CRC, beside the exception code. At
// two bytes it is too short for requestRanges, which returns no ranges for it.
ModbusEquivalent refuse(uint8_t station, int function, int exception)
{
    ModbusEquivalent e;
    e.request = {station, static_cast<uint8_t>(function)};
    e.exception = exception;
    return e;
}

}  // namespace

// Area and operation select the function and the base address. For reads of bit areas the count is
// in bytes, but for writes it is in bits, with one data byte per bit: count 2 in area 1 reads 16
// coils but writes 2.
ModbusEquivalent modbusEquivalent(const RemoteFrame& f)
{
    ModbusEquivalent e;
    std::vector<uint8_t>& r = e.request;
    const bool bits = isBitArea(f.area);

    if (f.operation == 0) {
        if (f.area > 5)
            return refuse(f.station, MODBUS_FC_READ_HOLDING_REGISTERS, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        const AreaMap& m = kReadMap[f.area];
        r = {f.station, static_cast<uint8_t>(m.function)};
        // put16 keeps the low 16 bits, so large addresses wrap: area 4, address 30000 gives 70001,
        // sent as 4465. areaAddresses wraps the same way, which keeps address rules in step with
        // the request.
        put16(r, m.base + f.address);
        put16(r, bits ? f.count * 8u : f.count);  // bit areas count bytes of 8 bits
        appendCrc(r);
        return e;
    }
    if (f.operation != 1) return refuse(f.station, MODBUS_FC_READ_HOLDING_REGISTERS, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);

    const bool single = f.count == 1;
    // Chosen before the checks below so that a refusal names the write function the frame would
    // have used.
    const int function = bits ? (single ? MODBUS_FC_WRITE_SINGLE_COIL : MODBUS_FC_WRITE_MULTIPLE_COILS)
                              : (single ? MODBUS_FC_WRITE_SINGLE_REGISTER : MODBUS_FC_WRITE_MULTIPLE_REGISTERS);
    // Must come before the lookup in kWriteBase, which has entries for areas 0 to 5 only.
    if (f.area > 5) return refuse(f.station, function, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    if (kWriteBase[f.area] < 0) return refuse(f.station, function, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    const size_t values = bits ? f.count : 2u * f.count;
    // The code below indexes the data by count and relies on this match. A count of 0 with no data
    // passes and becomes a multiple write of quantity 0.
    if (f.data.size() != values) return refuse(f.station, function, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);

    r = {f.station, static_cast<uint8_t>(function)};
    put16(r, kWriteBase[f.area] + f.address);
    if (bits && single) {
        put16(r, f.data[0] == 1 ? 0xFF00 : 0x0000);  // only 1 means on
    } else if (bits) {
        put16(r, f.count);
        // Packs eight values to a byte, lowest bit first, with unused bits left 0. Ten values with
        // only the first and the last on take two bytes, 01 02.
        const size_t bytes = (f.count + 7u) / 8u;
        r.push_back(bytes & 0xFF);
        const size_t first = r.size();
        r.resize(first + bytes, 0);
        for (size_t i = 0; i < f.count; ++i)
            if (f.data[i] == 1) r[first + i / 8] = uint8_t(r[first + i / 8] | (1u << (i % 8)));
    } else if (single) {
        put16(r, f.data[0] | (f.data[1] << 8));  // value bytes come low byte first
    } else {
        put16(r, f.count);
        r.push_back((2u * f.count) & 0xFF);
        for (size_t i = 0; i < f.count; ++i) put16(r, f.data[2 * i] | (f.data[2 * i + 1] << 8));
    }
    appendCrc(r);
    return e;
}

const char* tableName(Table t)
{
    switch (t) {
    case Table::Coil: return "coil";
    case Table::Input: return "input";
    case Table::Holding: return "holding";
    case Table::InputRegister: return "inreg";
    }
    return "?";
}

// Compares against tableName, so both directions share one set of names. The match is
// case-sensitive, and out is left alone when nothing matches.
bool tableFromName(const char* name, Table& out)
{
    for (Table t : {Table::Coil, Table::Input, Table::Holding, Table::InputRegister})
        if (std::strcmp(name, tableName(t)) == 0) {
            out = t;
            return true;
        }
    return false;
}

// Length of the normal reply to a request, not of an exception. Reads add the data to five bytes
// of station, function, byte count and CRC: 10 coils give 5 + 2 = 7, 10 registers 25. Functions
// without a case here give 0.
int modbusReplyLength(const uint8_t* req, size_t n)
{
    if (n < 8) return 0;
    const int quantity = static_cast<int>(be(req + 4, 2));
    switch (req[1]) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS: return 5 + (quantity + 7) / 8;
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS: return 5 + 2 * quantity;
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: return 8;
    default: return 0;
    }
}

namespace {

// Replies of these functions carry a byte count after the function code.
bool modbusReplyHasByteCount(uint8_t function)
{
    return function == MODBUS_FC_READ_COILS || function == MODBUS_FC_READ_DISCRETE_INPUTS ||
           function == MODBUS_FC_READ_HOLDING_REGISTERS || function == MODBUS_FC_READ_INPUT_REGISTERS ||
           function == MODBUS_FC_WRITE_AND_READ_REGISTERS;
}

}  // namespace

// Swaps functions in pairs whose replies have the same layout, so applying it twice gives the
// first function back. 0 means there is no partner.
uint8_t otherFunction(uint8_t function)
{
    switch (function) {
    case MODBUS_FC_READ_COILS: return MODBUS_FC_READ_DISCRETE_INPUTS;
    case MODBUS_FC_READ_DISCRETE_INPUTS: return MODBUS_FC_READ_COILS;
    case MODBUS_FC_READ_HOLDING_REGISTERS: return MODBUS_FC_READ_INPUT_REGISTERS;
    case MODBUS_FC_READ_INPUT_REGISTERS: return MODBUS_FC_READ_HOLDING_REGISTERS;
    case MODBUS_FC_WRITE_SINGLE_COIL: return MODBUS_FC_WRITE_SINGLE_REGISTER;
    case MODBUS_FC_WRITE_SINGLE_REGISTER: return MODBUS_FC_WRITE_SINGLE_COIL;
    case MODBUS_FC_WRITE_MULTIPLE_COILS: return MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: return MODBUS_FC_WRITE_MULTIPLE_COILS;
    default: return 0;
    }
}

// The length includes the CRC. The old CRC is cut off, filler added and a new CRC computed, so a
// 5-byte exception padded to 9 keeps 3 bytes and gains 4 of filler. Frames already that long stay
// as they are.
void padFrame(std::vector<uint8_t>& frame, size_t length, uint8_t fill)
{
    if (frame.size() < 2 || frame.size() >= length) return;
    frame.resize(frame.size() - 2);
    frame.resize(length - 2, fill);
    appendCrc(frame);
}

// Builds a frame with a good CRC, the same station and function, but other contents and two more
// bytes. A 7-byte read reply with byte count 2 becomes 9 bytes with byte count 4.
std::vector<uint8_t> otherLengthFrame(const std::vector<uint8_t>& reply)
{
    if (reply.size() < 4) return {};
    std::vector<uint8_t> frame(reply.begin(), reply.end() - 2);
    for (size_t i = 2; i < frame.size(); ++i) frame[i] = uint8_t(~frame[i]);
    // Set after the inversion, and from the original reply, so that the byte count covers the two
    // bytes added below.
    if (modbusReplyHasByteCount(frame[1])) frame[2] = uint8_t(reply[2] + 2);
    frame.insert(frame.end(), {0xA5, 0xA5});
    appendCrc(frame);
    return frame;
}

std::vector<uint8_t> corruptException(uint8_t station, uint8_t function, uint8_t code)
{
    std::vector<uint8_t> frame = {station, uint8_t(function | 0x80), code};
    appendCrc(frame);
    // Inverting both CRC bytes guarantees a mismatch, while station, function and code stay
    // readable.
    frame[3] = uint8_t(~frame[3]);
    frame[4] = uint8_t(~frame[4]);
    return frame;
}

// Rounds up to a whole microsecond: one 11-bit character at 19200 baud takes 572.9, returned as
// 573. The widening comes before the multiplication, so long byte counts do not overflow an int.
long long LineTiming::charsUs(size_t n) const { return (static_cast<long long>(n) * bits * 1000000 + baud - 1) / baud; }

long long LineTiming::frameGapUs() const
{
    // 3.5 characters are written as 7/2 to stay in integers and round up once: 11 bits at 9600
    // baud give 4011.
    return baud > 19200 ? 1750 : (7LL * bits * 1000000 + 2LL * baud - 1) / (2LL * baud);
}

std::vector<TableRange> requestRanges(const uint8_t* req, size_t n)
{
    if (n < 8) return {};
    const int address = int(be(req + 2, 2));
    const int quantity = int(be(req + 4, 2));
    switch (req[1]) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_COILS: return {{Table::Coil, address, quantity}};
    case MODBUS_FC_READ_DISCRETE_INPUTS: return {{Table::Input, address, quantity}};
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: return {{Table::Holding, address, quantity}};
    case MODBUS_FC_READ_INPUT_REGISTERS: return {{Table::InputRegister, address, quantity}};
    // In single writes bytes 4 and 5 hold the value, and in a mask write the AND mask, so the
    // range is always one item.
    case MODBUS_FC_WRITE_SINGLE_COIL: return {{Table::Coil, address, 1}};
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_MASK_WRITE_REGISTER: return {{Table::Holding, address, 1}};
    case MODBUS_FC_WRITE_AND_READ_REGISTERS:
        if (n < 11) return {};
        // The read range comes first and the written one second; writtenRanges depends on this
        // order.
        return {{Table::Holding, address, quantity},
                {Table::Holding, static_cast<int>(be(req + 6, 2)), static_cast<int>(be(req + 8, 2))}};
    default: return {};
    }
}

std::vector<TableRange> writtenRanges(const uint8_t* req, size_t n)
{
    if (n < 2) return {};
    switch (req[1]) {
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
    case MODBUS_FC_MASK_WRITE_REGISTER: return requestRanges(req, n);
    case MODBUS_FC_WRITE_AND_READ_REGISTERS: {
        auto ranges = requestRanges(req, n);
        // A request too short for both ranges comes back empty, and there is then nothing to
        // erase.
        if (ranges.size() == 2) ranges.erase(ranges.begin());
        return ranges;
    }
    default: return {};
    }
}

// Areas 2 and 5 are read from one table and written to another, so both places are returned and a
// rule on such an address matches reads and writes alike.
std::vector<std::pair<Table, int>> areaAddresses(int area, long address)
{
    auto at = [address](int base) { return static_cast<int>((base + address) & 0xFFFF); };
    switch (area) {
    case 0: return {{Table::Input, at(10001)}};
    case 1: return {{Table::Coil, at(1)}};
    case 2: return {{Table::Input, at(10065)}, {Table::Coil, at(65)}};
    case 3: return {{Table::InputRegister, at(30001)}};
    case 4: return {{Table::Holding, at(40001)}};
    case 5: return {{Table::InputRegister, at(30017)}, {Table::Holding, at(40017)}};
    default: return {};
    }
}

}  // namespace sim
