// Frame arithmetic of the simulator: checksums, request framing, remote frames
// and the table ranges a request touches. Pure functions over byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// Modbus CRC-16 (initial 0xFFFF, reflected polynomial 0xA001); on the wire low byte first.
uint16_t crc16(const uint8_t* p, size_t n);
// True when the last two bytes of p[0..n) are the CRC of the bytes before them.
bool crcMatches(const uint8_t* p, size_t n);
void appendCrc(std::vector<uint8_t>& frame);
// Low 8 bits of the byte sum: the checksum that closes a remote frame.
uint8_t sum8(const uint8_t* p, size_t n);

// Results of the length functions besides a length.
constexpr int kNeedMore = -1;  // more bytes are needed to tell
constexpr int kUnknown = 0;    // the header does not tell the length

// Full length (CRC included) of the Modbus RTU request that starts p[0..n), from
// its function code and, for the variable-length functions, its byte count.
int modbusRequestLength(const uint8_t* p, size_t n);

// Length of the remote frame that starts p[0..n). Byte 0 holds only the low
// 8 bits of the length, so the length is derived from the header (a read is
// 22 bytes, a write 22 plus its value bytes) and byte 0 must agree with it;
// otherwise byte 0 is taken as it stands when it can be a length.
int remoteFrameLength(const uint8_t* p, size_t n);

// The fields of a remote request frame.
struct RemoteFrame {
    uint8_t channel = 0;
    uint8_t operation = 0;  // 0 read, 1 write
    uint8_t linkId = 0;
    uint8_t station = 0;
    uint16_t area = 0;     // 0..2 bit areas, 3..5 word areas
    uint32_t address = 0;  // bit or word number, no base added
    uint16_t count = 0;    // reads of bit areas: bytes of 8 bits; otherwise bits or words
    uint32_t extra1 = 0;
    uint32_t extra2 = 0;
    std::vector<uint8_t> data;  // writes: one byte a bit, or two bytes a word low byte first
};

// Full length (CRC included) of the good reply to a complete Modbus request:
// 5 + byte count for reads, 8 for the writes' echo; 0 for other functions.
int modbusReplyLength(const uint8_t* req, size_t n);

// The function of the same reply length that reads the other table of the
// same addresses (coils and discrete inputs, holding and input registers), or
// that writes the other way (single and multiple coils and registers, 5 and 6,
// 15 and 16); 0 for every other function.
uint8_t otherFunction(uint8_t function);

// frame (CRC included) filled with `fill` bytes to `length` and given a new CRC;
// a frame already that long keeps its bytes.
void padFrame(std::vector<uint8_t>& frame, size_t length, uint8_t fill);

// A frame of the reply's station and function, two bytes longer, with a good
// CRC: the reply's bytes after the function code inverted (so that none of its
// values is the reply's), two 0xA5 bytes added and, in a read's reply, the
// byte count raised by two to match. Empty for a reply shorter than 4 bytes.
std::vector<uint8_t> otherLengthFrame(const std::vector<uint8_t>& reply);

// An exception reply (station, function with bit 7 set, code) whose two CRC
// bytes are the good ones inverted.
std::vector<uint8_t> corruptException(uint8_t station, uint8_t function, uint8_t code);

// Time on the wire at the line's framing: `bits` bits a character (start, data,
// parity and stop bits) at `baud`.
struct LineTiming {
    int baud = 19200;
    int bits = 11;

    // Microseconds that n characters take, rounded up.
    long long charsUs(size_t n) const;
    // The silence that ends a frame: 3.5 characters, 1750 us above 19200 baud.
    long long frameGapUs() const;
};

// Parses a complete remote frame of n bytes; false when byte 0 does not match
// n or the checksum is wrong.
bool parseRemoteFrame(const uint8_t* p, size_t n, RemoteFrame& out);

// The Modbus request that stands for a remote frame. When there is none (an
// area that cannot be read or written so, value bytes that do not match the
// count), `exception` holds the Modbus exception code to answer with and
// `request` only the station and the function code of that answer.
struct ModbusEquivalent {
    std::vector<uint8_t> request;  // complete RTU frame, CRC included
    int exception = 0;
};
ModbusEquivalent modbusEquivalent(const RemoteFrame& f);

enum class Table { Coil, Input, Holding, InputRegister };
const char* tableName(Table t);
bool tableFromName(const char* name, Table& out);

struct TableRange {
    Table table;
    int start;
    int count;
};
// The table ranges that a Modbus request reads or writes, as sent (no bases removed).
std::vector<TableRange> requestRanges(const uint8_t* req, size_t n);
// The part of those ranges that a write request sets (the write range of
// function 23); none for a read.
std::vector<TableRange> writtenRanges(const uint8_t* req, size_t n);

// The table addresses that stand for bit or word `address` of the driver's
// `area`: the read address, and for areas 2 and 5, which are written through
// other tables, the write address too.
std::vector<std::pair<Table, int>> areaAddresses(int area, long address);

}  // namespace sim
