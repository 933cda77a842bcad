// The six areas of the PLC that a request names by its area number, and what
// each of them allows. Areas 0 to 2 hold bits, 3 to 5 words; 0 and 3 are only
// read, 1 and 4 are read and written in place, 2 and 5 are read through the
// input tables and written through the coil and holding-register tables. Any
// other number names no area. Private to the library and self-contained.
#ifndef FUNC_AREAS_H
#define FUNC_AREAS_H

constexpr int kAreaInputBits = 0;              // discrete inputs
constexpr int kAreaCoils = 1;                  // coils
constexpr int kAreaInputCoilBits = 2;          // read as discrete inputs, written as coils
constexpr int kAreaInputRegisters = 3;         // input registers
constexpr int kAreaHoldingRegisters = 4;       // holding registers
constexpr int kAreaInputHoldingRegisters = 5;  // read as input, written as holding registers
constexpr int kAreaCount = 6;

constexpr bool IsBitArea(int area) { return area >= kAreaInputBits && area <= kAreaInputCoilBits; }

constexpr bool IsWordArea(int area) { return area >= kAreaInputRegisters && area <= kAreaInputHoldingRegisters; }

constexpr bool IsKnownArea(int area) { return IsBitArea(area) || IsWordArea(area); }

// Modbus function codes of the reads.
constexpr int kReadCoils = 1;
constexpr int kReadDiscreteInputs = 2;
constexpr int kReadHoldingRegisters = 3;
constexpr int kReadInputRegisters = 4;

// What the frames of an area's requests carry: the read's function and the
// number added to a request's address in a read, and whether the area is
// written and the number added in a write.
struct AreaFrames {
    int readFunction;
    unsigned readBase;
    bool writable;
    unsigned writeBase;
};

constexpr AreaFrames kAreaFrames[kAreaCount] = {
    {kReadDiscreteInputs, 10001, false, 0},       // input bits
    {kReadCoils, 1, true, 1},                     // coils
    {kReadDiscreteInputs, 10065, true, 65},       // input/coil bits
    {kReadInputRegisters, 30001, false, 0},       // input registers
    {kReadHoldingRegisters, 40001, true, 40001},  // holding registers
    {kReadInputRegisters, 30017, true, 40017},    // input/holding registers
};

// Whether a write to the area can be sent to the PLC.
constexpr bool IsWritable(int area) { return IsKnownArea(area) && kAreaFrames[area].writable; }

// The word rule, as the address parsing, the read shaping and splitting and
// the remote read's reply length apply it: every number that is not a bit
// area, negative ones and those above 5 included, is taken as a word area.
// (The area is tested as an unsigned number against 2.)
constexpr bool TakesWordRule(int area) { return !IsBitArea(area); }

// Modbus function code of the area's read; -1 for a number that names no area.
constexpr int ReadFunction(int area) { return IsKnownArea(area) ? kAreaFrames[area].readFunction : -1; }

// Position of a word area's array in the word image.
constexpr int WordAreaIndex(int area) { return area - kAreaInputRegisters; }

#endif  // FUNC_AREAS_H
