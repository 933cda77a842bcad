// Tags: the variables the host polls, read from a CSV file, and the
// conversions between their values and the driver's byte strings.
#ifndef MORVATIC_HOST_TAGS_H
#define MORVATIC_HOST_TAGS_H

#include "device_map.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace tags {

enum class DisplayType { Bit, S16, U16, S32, U32, Float, Hex, S64, U64, F64, String };
// Where the bytes of a value lie in its registers, A being its highest
// byte: Abcd highest word first, high byte first in each word; Cdab lowest
// word first; Badc and Dcba the same with the two bytes of each word
// swapped. A string's registers follow the same rule, A its first character.
enum class ByteOrder { Abcd, Cdab, Badc, Dcba };
// Which word of a value lies at the lower word number, for the tags whose
// type names no byte order (--word-order, -B).
enum class WordOrder { HighFirst, LowFirst };

constexpr int kMaxBitNumber = 65535;   // bit areas: bit numbers 0..65535
constexpr int kMaxWordNumber = 65535;  // word areas: word numbers 0..65535
constexpr int kMaxStation = 247;       // highest Modbus slave address
constexpr qint64 kMaxTagFileBytes = 16 << 20;

// Shown, and written to the --values file, for a tag that no good reply has
// brought yet, instead of the image's zeros.
inline const QString kMissingValue = QStringLiteral("-");

struct Tag {
    QString label;
    int area = 0;         // 0..2 bit areas, 3..5 word areas
    QString addressText;  // as the driver takes it
    int address = 0;      // bit number or word number
    int count = 1;        // values of the display type
    int station = 1;
    DisplayType type = DisplayType::U16;
    ByteOrder byteOrder = ByteOrder::Abcd;
    bool byteOrderGiven = false;  // by the type's suffix; otherwise --word-order sets it
    // The value shown is raw * scale + offset, in unit (empty: none).
    double scale = 1;
    double offset = 0;
    QString unit;
    int line = 0;  // line in the tag file, 0 for tags made from options
    // The number the user gave for unit 0 (-r, 1-based unless -0) of a tag
    // made from options; -1 for a tag file's.
    qint64 reference = -1;

    // Bits in a bit area, words in a word area.
    int units() const;
};

bool isBitArea(int area);
// Whether the host may write to the area: all but the input tables (0 and 3).
bool isWritable(int area);
// Whether the area is read from another table than the one it is written
// to (2 and 5: read from the inputs, written to the coils and holdings), so
// that a write cannot be read back.
bool readsOtherTable(int area);
// Area by number 0..5 or by name (see areaName); -1 when unknown.
int parseArea(const QString& text);
QString areaName(int area);
// Display type by name, false when unknown.
bool parseDisplayType(const QString& text, DisplayType* type);
QString displayTypeName(DisplayType type);
// Every display type's name, as the messages list them: "bit, s16, ...".
QString displayTypeNames();
// A display type ("double" for f64) with an optional byte order after a
// type wider than a byte: "u64-badc", "float-cdab", or the older "-hi"
// (abcd) and "-lo" (cdab); orderGiven tells whether one was given. A string
// without one is abcd, whatever --word-order says.
bool parseTypeName(const QString& text, DisplayType* type, ByteOrder* order, bool* orderGiven);
// "high" or "low": the word at the lower word number.
bool parseWordOrder(const QString& text, WordOrder* order);
// The byte order of a value whose words lie in that order.
ByteOrder byteOrderOf(WordOrder order);
QString byteOrderName(ByteOrder order);
// Words per value: 4 for the 64-bit types, 2 for the 32-bit ones, 1
// otherwise. A string tag's count is its registers, and it holds one value.
int wordsPerValue(DisplayType type);
bool isStringType(DisplayType type);

// A run of at most 18 decimal digits as a number lo..hi; false for anything
// else, never a number taken as 0.
bool parseDecimal(const QString& digits, qint64 lo, qint64 hi, qint64* out);

// Checks an address text for the area and converts it as the driver does:
// "byte.bit" to byte * 8 + bit in a bit area, an even number to number / 2
// in a word area (an odd one is refused: it is a register number in another
// notation). Returns -1 and sets reason when the text is not a valid address.
int parseAddress(int area, const QString& text, QString* reason);
// A tag file's 1-based reference "rN" (the N-th bit or register of the
// area's table) as the unit number N - 1; -1 with the reason otherwise.
int parseReference(int area, const QString& text, QString* reason);
// The driver's address text of a bit or word number.
QString driverAddressText(int area, int unit);
// The tag's first bit or register as the command line numbers it, 1-based
// in its area's table ("101" for word 100), and with the area's name
// before it ("holding 101"), for the table, the event lines and messages.
QString referenceText(const Tag& tag);
QString placeText(const Tag& tag);

// Checks the fields of one tag; false with the reason in error.
bool validate(const Tag& tag, QString* error);

// The address that unit 0 of an area goes out at on the wire under the map
// (area 4 word 0 as 40001 under plc, as 0 under modbus); -1 where the area
// is never written.
int readBase(int area, devicemap::Map map);
// The area of mbpoll's table number (-t 0 coils, 1 discrete inputs, 3 input
// registers, 4 holding registers); -1 for any other number.
int areaOfPollerTable(int table);
// The digit of the area's table in a manual's 5-digit notation: 4 for
// holding (40001), 3 input registers, 1 discrete inputs, 0 coils.
int manualPrefix(int area);
int writeBase(int area, devicemap::Map map);
// Whether unit 0 of the area is its table's first bit or register (all but
// the split areas 2 and 5, which start inside theirs).
bool startsItsTable(int area);
// The highest unit the tag's last unit may be at for its reads to stay at
// 65535 or below (a bit area's reads take whole bytes).
int highestReadUnit(const Tag& tag, devicemap::Map map);
// Whether every address that the tag's reads, or a write of its first
// `units` units, touch lies at 65535 or below; otherwise false, with a
// message naming the tag, the area's base and the highest number the area
// can reach in error. Bit areas are read in whole bytes, one byte more when
// a tag ends on a byte boundary. With wrap, addresses go out modulo 65536,
// and only a request that would run across 65535 to 0 is refused.
bool readReachable(const Tag& tag, devicemap::Map map, bool wrap, QString* error);
bool writeReachable(const Tag& tag, int units, devicemap::Map map, bool wrap, QString* error);

// Parses a tag file; false with "file:line: reason" in error. Lines end in
// LF, CRLF or CR; a UTF-8 byte order mark is skipped; a control character
// is an error at its line. readTagFile takes regular files of at most
// kMaxTagFileBytes.
bool parseTagText(const QString& text, const QString& fileName, std::vector<Tag>* out, QString* error);
bool readTagFile(const QString& fileName, std::vector<Tag>* out, QString* error);

// Values from the bytes GetRegisterData gives: a byte per bit, two bytes
// per word low byte first, each value's words and bytes in the tag's byte
// order, scaled and offset; a string tag gives one value, its trailing NULs
// and spaces trimmed.
QStringList formatValues(const Tag& tag, const QByteArray& bytes);
// The values as shown, with the tag's unit after them.
QString withUnit(const Tag& tag, const QString& values);

// Bytes for SetRegisterData from value texts in the tag's units, at most
// tag.count of them (a string tag takes one text, commas included): the
// inverse of formatValues, rounded to the nearest raw value. Returns false
// and sets error when a value does not fit the display type, naming the
// range in the tag's units.
bool encodeValues(const Tag& tag, const QStringList& values, QByteArray* bytes, QString* error);

// The registers of one value: a string's count, else wordsPerValue; 0 in
// a bit area.
int valueWords(const Tag& tag);

// Whether a read block (the driver's request: a bit number that is a
// multiple of 8 and a count of bytes in a bit area, a word number and a
// count of words in a word area) overlaps the tag's units.
bool blockOverlaps(int area, int blockAddress, int blockCount, const Tag& tag);

}  // namespace tags

#endif
