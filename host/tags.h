// Tags: the variables the host polls, read from a CSV file, and the
// conversions between their values and the driver's byte strings.
#ifndef MORVATIC_HOST_TAGS_H
#define MORVATIC_HOST_TAGS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <stdexcept>
#include <vector>

namespace tags {

enum class DisplayType { Bit, S16, U16, S32, U32, Float, Hex };

constexpr int kMaxBitNumber = 65535;   // bit areas: bit numbers 0..65535
constexpr int kMaxWordNumber = 65535;  // word areas: word numbers 0..65535
constexpr int kMaxStation = 247;       // highest Modbus slave address

struct Tag {
    QString label;
    int area = 0;            // 0..2 bit areas, 3..5 word areas
    QString addressText;     // as the driver takes it
    int address = 0;         // bit number or word number
    int count = 1;           // values of the display type
    int station = 1;
    DisplayType type = DisplayType::U16;
    int line = 0;            // line in the tag file, 0 for tags made from options

    // Bits in a bit area, words in a word area.
    int units() const;
};

class TagFileError : public std::runtime_error {
public:
    TagFileError(const QString& file, int line, const QString& reason);
    QString file;
    int line;
    QString reason;
};

bool isBitArea(int area);
// Area by number 0..5 or by name (see areaName); -1 when unknown.
int parseArea(const QString& text);
QString areaName(int area);
// Display type by name, false when unknown.
bool parseDisplayType(const QString& text, DisplayType* type);
QString displayTypeName(DisplayType type);
// Words per value: 2 for the 32-bit types, 1 otherwise.
int wordsPerValue(DisplayType type);

// Checks an address text for the area and converts it as the driver does:
// "byte.bit" to byte * 8 + bit in a bit area, a number to number / 2 in a
// word area. Returns -1 and sets reason when the text is not a valid address.
int parseAddress(int area, const QString& text, QString* reason);

// Checks the fields of one tag; an empty result means it is valid.
QString validate(const Tag& tag);

// Parses a tag file. Throws TagFileError naming the file and line.
std::vector<Tag> parseTagText(const QString& text, const QString& fileName);
std::vector<Tag> readTagFile(const QString& fileName);

// Values from the bytes GetRegisterData gives: a byte per bit, two bytes
// per word low byte first. 32-bit values hold their high word at the lower
// word number.
QStringList formatValues(const Tag& tag, const QByteArray& bytes);

// Bytes for SetRegisterData from value texts, at most tag.count of them.
// Returns false and sets error when a value does not fit the display type.
bool encodeValues(const Tag& tag, const QStringList& values, QByteArray* bytes, QString* error);

// Whether a read block (the driver's request: a bit number that is a
// multiple of 8 and a count of bytes in a bit area, a word number and a
// count of words in a word area) overlaps the tag's units.
bool blockOverlaps(int area, int blockAddress, int blockCount, const Tag& tag);

}  // namespace tags

#endif
