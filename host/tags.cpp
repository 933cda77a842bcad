/*
 * Reads tag definitions from text and converts between register bytes and shown values.
 * parseTagText splits a file into lines, and parseTagLine fills a Tag in a fixed order: area,
 * address, count, station, type, scaling, then validate, since later steps use earlier fields.
 * formatValues and encodeValues go opposite ways through shared helpers for word order and type.
 * Two constant tables, one of areas and one of display types, drive the parsing, the limits and
 * the messages, so a new area or type starts with a row there. The file parsers return false and
 * leave the reason in error.
 */
#include "tags.h"

#include "failure.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tags {

// A count is of values, not registers: 3 floats take 6 units. A string's count is already in
// registers, as its row in kTypes has 1 word.
int Tag::units() const { return isBitArea(area) ? count : count * wordsPerValue(type); }

namespace {

// The areas by number. readBase and writeBase: the register or coil number
// that unit 0 goes out at, as the read and write frames add them; -1 where
// the area is never written. The standard ones: the same under the modbus
// device map, which takes each table's own base off (areas 2 and 5 start 64
// bits and 16 registers into their tables). pollerTable: mbpoll's -t
// number of the table, -1 for the split areas; manualPrefix: the digit of
// the table in a manual's 5-digit notation (4 in 40001).
struct AreaRow {
    int area;
    const char* name;
    const char* alias;
    bool bits;
    int readBase;
    int writeBase;
    int standardReadBase;
    int standardWriteBase;
    bool readsOtherTable;
    int pollerTable;
    int manualPrefix;
};
// Areas 2 and 5 are read from the input tables and written to the coil and
// holding tables, so their names join the two.
constexpr AreaRow kAreas[] = {
    {0, "input", "di", true, 10001, -1, 0, -1, false, 1, 1},
    {1, "coil", "co", true, 1, 1, 0, 0, false, 0, 0},
    {2, "input-coil", "ic", true, 10065, 65, 64, 64, true, -1, 1},
    {3, "inreg", "ir", false, 30001, -1, 0, -1, false, 3, 3},
    {4, "holding", "hr", false, 40001, 40001, 0, 0, false, 4, 4},
    {5, "inreg-holding", "ih", false, 30017, 40017, 16, 16, true, -1, 3},
};

// The pointer leads into the constant table and needs no release. An unknown area gives nullptr,
// which callers turn into false, -1 or a made-up name.
const AreaRow* areaRow(int area)
{
    for (const AreaRow& row : kAreas)
        if (row.area == area) return &row;
    return nullptr;
}

// The buffer holds a register low byte first: bytes 34 12 read as 0x1234. A register past the end
// reads as 0, so a short buffer gives zeros instead of an error.
uint16_t wordAt(const QByteArray& bytes, int word)
{
    const int i = 2 * word;
    if (i + 1 >= bytes.size()) return 0;
    // The uint8_t casts matter where char is signed: a byte of 0x80 or more would otherwise spread
    // its sign over the high byte.
    return uint16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8));
}

// Must keep the byte order that wordAt reads, or written values would not read back the same.
void appendWord(QByteArray* bytes, uint16_t w)
{
    bytes->append(char(w & 0xFF));
    bytes->append(char(w >> 8));
}

// The four orders are two independent choices, word order and byte order. For 0x11223344 the
// registers are 1122 3344 in Abcd, 3344 1122 in Cdab, 2211 4433 in Badc and 4433 2211 in Dcba.
bool lowWordFirst(ByteOrder order) { return order == ByteOrder::Cdab || order == ByteOrder::Dcba; }
bool bytesSwapped(ByteOrder order) { return order == ByteOrder::Badc || order == ByteOrder::Dcba; }
uint16_t swapBytes(uint16_t w) { return uint16_t((w << 8) | (w >> 8)); }

// How far up the value the word at register k of `words` lies, in words.
int wordRank(int k, int words, ByteOrder order) { return lowWordFirst(order) ? k : words - 1 - k; }

// The value of `words` registers from register `first` on.
uint64_t rawAt(const QByteArray& bytes, int first, int words, ByteOrder order)
{
    uint64_t v = 0;
    for (int k = 0; k < words; ++k) {
        const uint16_t w = wordAt(bytes, first + k);
        // Widened to 64 bits before the shift, which reaches 48 for a 4-word value. In Cdab,
        // registers 3344 1122 have ranks 0 and 1 and give 0x11223344.
        v |= uint64_t(bytesSwapped(order) ? swapBytes(w) : w) << (16 * wordRank(k, words, order));
    }
    return v;
}

// The inverse of rawAt. Bits above the given words are dropped, so a negative s16 may come
// sign-extended to 64 bits: -1 goes out as the single register 0xFFFF.
void appendRaw(QByteArray* bytes, uint64_t v, int words, ByteOrder order)
{
    for (int k = 0; k < words; ++k) {
        const uint16_t w = uint16_t(v >> (16 * wordRank(k, words, order)));
        appendWord(bytes, bytesSwapped(order) ? swapBytes(w) : w);
    }
}

// Takes decimal or hex with an optional minus, so "-0x10" is -16. The bounds are inclusive, and
// *out keeps its old value on failure.
bool parseInteger(const QString& text, int64_t lo, int64_t hi, int64_t* out)
{
    bool ok = false;
    const QString t = text.trimmed();
    int64_t v = 0;
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ||
        t.startsWith(QLatin1String("-0x"), Qt::CaseInsensitive)) {
        const bool neg = t.startsWith('-');
        v = t.mid(neg ? 3 : 2).toLongLong(&ok, 16);
        if (neg) v = -v;
    } else {
        v = t.toLongLong(&ok, 10);
    }
    if (!ok || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parseUnsigned(const QString& text, uint64_t hi, uint64_t* out)
{
    bool ok = false;
    const QString t = text.trimmed();
    const bool hex = t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    // toULongLong takes "-1" as its two's complement.
    const uint64_t v = t.startsWith('-') ? 0 : t.mid(hex ? 2 : 0).toULongLong(&ok, hex ? 16 : 10);
    // For text with a minus the conversion above is skipped, so ok is still false and the text is
    // refused here, not read as 0.
    if (!ok || v > hi) return false;
    *out = v;
    return true;
}

// How a type's raw value reads: a bit, an integer (signed or not, hex shown
// in hex), an IEEE 754 number or text.
enum class Kind { Bit, Signed, Unsigned, Hex, Real, Text };

// The display types, in the order the messages list them. words: per value
// in a word area (per count of a string, which is one value).
struct TypeRow {
    DisplayType type;
    const char* name;
    const char* alias;
    // The kind picks the branch in formatting, in encoding and in the check of scale and offset;
    // words gives the size.
    Kind kind;
    int words;
    const char* values;  // what encode takes, for messages
};
const TypeRow kTypes[] = {
    {DisplayType::Bit, "bit", nullptr, Kind::Bit, 1, "0, 1, on, off, true or false"},
    {DisplayType::S16, "s16", nullptr, Kind::Signed, 1, "-32768..32767"},
    {DisplayType::U16, "u16", nullptr, Kind::Unsigned, 1, "0..65535 or 0x0..0xFFFF"},
    {DisplayType::Hex, "hex", nullptr, Kind::Hex, 1, "0..65535 or 0x0..0xFFFF"},
    {DisplayType::S32, "s32", nullptr, Kind::Signed, 2, "-2147483648..2147483647"},
    {DisplayType::U32, "u32", nullptr, Kind::Unsigned, 2, "0..4294967295"},
    {DisplayType::Float, "float", nullptr, Kind::Real, 2, "a finite number within a float's range"},
    {DisplayType::S64, "s64", nullptr, Kind::Signed, 4, "-9223372036854775808..9223372036854775807"},
    {DisplayType::U64, "u64", nullptr, Kind::Unsigned, 4, "0..18446744073709551615"},
    {DisplayType::F64, "f64", "double", Kind::Real, 4, "a finite number"},
    {DisplayType::String, "string", nullptr, Kind::Text, 1, "Latin-1 text of at most two characters a register"},
};

// A type without a row is treated as the first one, bit, with no error. A new DisplayType
// therefore needs its row in kTypes before tags can use it.
const TypeRow& typeRow(DisplayType type)
{
    for (const TypeRow& row : kTypes)
        if (row.type == type) return row;
    return kTypes[0];
}

// Comparing doubles exactly is fine here: an empty scale or offset field gives exactly 1 or 0. A
// true result sends integers down the paths that avoid double, which cannot hold every integer
// above 2^53.
bool identityScale(const Tag& tag) { return tag.scale == 1 && tag.offset == 0; }

// Decimals that show x exactly, at most 6: 1 for 0.1 or 2.5, 0 for 10.
int decimalsOf(double x)
{
    // For 0.25 the tries are 0.25, 2.5 and 25, and the third is whole, so the result is 2. The
    // tolerance absorbs the binary rounding of such products and grows with their size; a third
    // never comes out whole and gets 6.
    for (int d = 0; d < 6; ++d) {
        const double shifted = x * std::pow(10.0, d);
        if (std::fabs(shifted - std::round(shifted)) < 1e-9 * std::max(1.0, std::fabs(shifted))) return d;
    }
    return 6;
}

// The precision the tag's scale implies, for its integer types.
int decimalsOf(const Tag& tag) { return std::max(decimalsOf(tag.scale), decimalsOf(tag.offset)); }

QString formatReal(double v, int words)
{
    // Seven digits hide the noise of a float widened to double: 0.1 would otherwise show as
    // 0.10000000149. A 4-word value gets the shortest text that reads back as the same double.
    return words == 2 ? QString::number(v, 'g', 7) : QString::number(v, 'g', QLocale::FloatingPointShortest);
}

// Copies the bits instead of converting the number, as raw is an IEEE 754 pattern. Two words use
// the low 32 bits; any other count is taken as a 64-bit double, so callers pass 2 or 4.
double realOf(uint64_t raw, int words)
{
    if (words == 2) {
        const uint32_t u = uint32_t(raw);
        float f;
        std::memcpy(&f, &u, sizeof f);
        return double(f);
    }
    double d;
    std::memcpy(&d, &raw, sizeof d);
    return d;
}

int64_t signExtended(uint64_t raw, int words)
{
    // Moves the value's sign bit to bit 63 and back down: for one word the shift is 48, and 0xFFFF
    // becomes -1. For four words it is 0 and nothing moves.
    const int shift = 64 - 16 * words;
    return int64_t(raw << shift) >> shift;
}

QString formatNumber(const Tag& tag, const TypeRow& row, uint64_t raw)
{
    // Four digits a register with leading zeros, so 255 shows as 0x00FF. Scale is not applied:
    // parseEngineering refuses one on this type.
    if (row.kind == Kind::Hex)
        return QString::asprintf("0x%0*llX", 4 * row.words, static_cast<unsigned long long>(raw));
    if (row.kind == Kind::Real) return formatReal(realOf(raw, row.words) * tag.scale + tag.offset, row.words);
    const bool isSigned = row.kind == Kind::Signed;
    // Without a scale the integer is printed directly, which keeps the last digits of large s64
    // and u64 values.
    if (identityScale(tag)) return isSigned ? QString::number(signExtended(raw, row.words)) : QString::number(raw);
    const double v = isSigned ? double(signExtended(raw, row.words)) : double(raw);
    // Raw 235 with scale 0.1 and offset -40 gives -16.5. The decimals come from the scale and
    // offset, not from the value, so they stay the same from one reading to the next.
    return QString::number(v * tag.scale + tag.offset, 'f', decimalsOf(tag));
}

// The register that holds a string's characters 2j and 2j + 1: the byte
// order's word order applied to the whole string.
int textRegister(const Tag& tag, int j) { return lowWordFirst(tag.byteOrder) ? tag.count - 1 - j : j; }

// A string's characters, high byte first in each register unless the byte
// order swaps them; trailing NULs and spaces trimmed, control characters as "?".
QString formatText(const Tag& tag, const QByteArray& bytes)
{
    QByteArray chars;
    for (int j = 0; j < tag.count; ++j) {
        // With a count of 3 and the low word first, characters 0 and 1 come from register 2, and 4
        // and 5 from register 0.
        const uint16_t w = wordAt(bytes, textRegister(tag, j));
        const uint16_t ordered = bytesSwapped(tag.byteOrder) ? swapBytes(w) : w;
        chars.append(char(ordered >> 8));
        chars.append(char(ordered & 0xFF));
    }
    while (!chars.isEmpty() && (chars.back() == '\0' || chars.back() == ' ')) chars.chop(1);
    // Done after the trimming, so a trailing NUL disappears while one inside the text shows as
    // "?". The cast keeps Latin-1 letters above 0x7F from comparing as negative numbers and being
    // replaced too.
    for (char& c : chars)
        if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) c = '?';
    return QString::fromLatin1(chars);
}

// The text padded with NULs to the tag's registers.
bool encodeText(const Tag& tag, const QString& text, QByteArray* bytes)
{
    // The size has to be tested before the padding below, whose length is the difference. A count
    // of 2 holds 4 characters.
    if (text.size() > 2 * tag.count) return false;
    for (QChar c : text)
        if (c.unicode() > 0xFF) return false;
    // The test above has left no character outside Latin-1, so this conversion loses nothing.
    QByteArray chars = text.toLatin1();
    chars.append(QByteArray(2 * tag.count - chars.size(), '\0'));
    for (int k = 0; k < tag.count; ++k) {
        // textRegister is its own inverse, so it also leads from register k to its character pair.
        // "ABC" in 2 registers of Abcd gives 0x4142 and 0x4300, appended low byte first.
        const int j = textRegister(tag, k);
        const uint16_t w = uint16_t((uint8_t(chars[2 * j]) << 8) | uint8_t(chars[2 * j + 1]));
        appendWord(bytes, bytesSwapped(tag.byteOrder) ? swapBytes(w) : w);
    }
    return true;
}

// Expects text already trimmed and in lower case, as encodeOne passes it. A bit becomes one whole
// byte, the form in which formatValues reads it; on failure nothing is appended.
bool encodeBit(const QString& t, QByteArray* bytes)
{
    if (t == "1" || t == "on" || t == "true")
        bytes->append(char(1));
    else if (t == "0" || t == "off" || t == "false")
        bytes->append(char(0));
    else
        return false;
    return true;
}

// The raw range of an integer type.
void integerRange(const TypeRow& row, double* lo, double* hi)
{
    // One signed word gives -32768..32767. For 64 bits the top is not a double and rounds up to
    // 2^63 or 2^64, so a caller must not test for values up to and including *hi.
    const int bits = 16 * row.words;
    const bool isSigned = row.kind == Kind::Signed;
    *lo = isSigned ? -std::ldexp(1.0, bits - 1) : 0.0;
    *hi = isSigned ? std::ldexp(1.0, bits - 1) - 1 : std::ldexp(1.0, bits) - 1;
}

// An integer as typed, exact to 64 bits.
bool parseRawInteger(const QString& t, const TypeRow& row, uint64_t* raw)
{
    const int bits = 16 * row.words;
    // 64 bits need their own case because shifting a 64-bit one by 64 is undefined. For one word
    // the limit is 65536 - 1.
    if (row.kind != Kind::Signed) return parseUnsigned(t, bits == 64 ? UINT64_MAX : (uint64_t(1) << bits) - 1, raw);
    int64_t v = 0;
    const int64_t hi = bits == 64 ? INT64_MAX : (int64_t(1) << (bits - 1)) - 1;
    // The low bound is formed as -hi - 1 because the positive counterpart of the lowest 64-bit
    // number does not exist.
    if (!parseInteger(t, -hi - 1, hi, &v)) return false;
    *raw = uint64_t(v);
    return true;
}

// A value in the tag's units to its raw value: the inverse of the scale,
// rounded to the nearest raw integer.
bool parseScaled(const QString& t, const Tag& tag, const TypeRow& row, uint64_t* raw)
{
    bool ok = false;
    const double v = t.toDouble(&ok);
    if (!ok || !std::isfinite(v)) return false;
    // The division relies on a scale other than 0, which parseFactor ensures for tags from a file.
    // With scale 0.1 and offset -40, -16.5 gives 235.
    const double r = (v - tag.offset) / tag.scale;
    if (row.kind == Kind::Real) {
        // Tested again after the division, since a small scale can push a finite input out of
        // range. A double beyond the largest float must not reach the cast below.
        if (!std::isfinite(r) || (row.words == 2 && std::fabs(r) > std::numeric_limits<float>::max())) return false;
        if (row.words == 2) {
            const float f = float(r);
            uint32_t u;
            std::memcpy(&u, &f, sizeof u);
            *raw = u;
        } else {
            std::memcpy(raw, &r, sizeof r);
        }
        return true;
    }
    double lo = 0;
    double hi = 0;
    integerRange(row, &lo, &hi);
    // Input finer than the scale is accepted and lands on the nearest step: 12.34 at scale 0.1 is
    // stored as 123, which reads back as 12.3.
    const double rounded = std::round(r);
    // hi + 1 is exact where hi itself may round up (64 bits).
    if (rounded < lo || rounded >= hi + 1) return false;
    *raw = row.kind == Kind::Signed ? uint64_t(int64_t(rounded)) : uint64_t(rounded);
    return true;
}

bool encodeOne(const Tag& tag, const TypeRow& row, const QString& text, QByteArray* bytes)
{
    const QString t = text.trimmed().toLower();
    if (row.kind == Kind::Bit) return encodeBit(t, bytes);
    // Text gets the original string, not t: its capitals and its outer spaces are part of the
    // value.
    if (row.kind == Kind::Text) return encodeText(tag, text, bytes);
    uint64_t raw = 0;
    // An unscaled integer is parsed as an integer, which allows hex and keeps 64 bits exact. Reals
    // and scaled tags go through double.
    const bool exact = identityScale(tag) && row.kind != Kind::Real;
    if (!(exact ? parseRawInteger(t, row, &raw) : parseScaled(t, tag, row, &raw))) return false;
    // Reached after a successful parse, so a refused value adds no bytes to the buffer.
    appendRaw(bytes, raw, row.words, tag.byteOrder);
    return true;
}

// What a scaled tag takes, in its units: "-3276.8..3276.7 bar".
QString scaledRange(const Tag& tag, const TypeRow& row)
{
    if (row.kind == Kind::Real) return QStringLiteral("a finite number");
    double lo = 0;
    double hi = 0;
    integerRange(row, &lo, &hi);
    double a = lo * tag.scale + tag.offset;
    double b = hi * tag.scale + tag.offset;
    // A negative scale turns the range round: u16 with scale -0.1 runs from -6553.5 to 0.
    if (a > b) std::swap(a, b);
    const QString range = QStringLiteral("%1..%2").arg(a, 0, 'f', decimalsOf(tag)).arg(b, 0, 'f', decimalsOf(tag));
    return tag.unit.isEmpty() ? range : range + QLatin1Char(' ') + tag.unit;
}

}  // namespace

// An unknown area gives false and so passes for a word area. Code that must tell the two apart
// checks the area first, as validate does.
bool isBitArea(int area)
{
    const AreaRow* row = areaRow(area);
    return row && row->bits;
}

// Either device map would give the same answer: the two write-base columns hold -1 for the same
// areas.
bool isWritable(int area) { return writeBase(area, devicemap::Map::Plc) >= 0; }

bool readsOtherTable(int area)
{
    const AreaRow* row = areaRow(area);
    return row && row->readsOtherTable;
}

int areaOfPollerTable(int table)
{
    // The test for table >= 0 keeps an argument of -1 from matching the split areas, whose rows
    // hold -1 as a mark and not as a number.
    for (const AreaRow& row : kAreas)
        if (row.pollerTable == table && table >= 0) return row.area;
    return -1;
}

bool startsItsTable(int area)
{
    const AreaRow* row = areaRow(area);
    return row && row->pollerTable >= 0;
}

int manualPrefix(int area)
{
    const AreaRow* row = areaRow(area);
    return row ? row->manualPrefix : -1;
}

int parseArea(const QString& text)
{
    const QString t = text.trimmed().toLower();
    bool ok = false;
    const int n = t.toInt(&ok);
    // Text that is a number is settled here: an unknown number gives -1 without a try at the
    // names.
    if (ok) return areaRow(n) ? n : -1;
    for (const AreaRow& row : kAreas)
        if (t == QLatin1String(row.name) || t == QLatin1String(row.alias)) return row.area;
    return -1;
}

QString areaName(int area)
{
    if (const AreaRow* row = areaRow(area)) return QLatin1String(row->name);
    return QStringLiteral("area%1").arg(area);
}

bool parseDisplayType(const QString& text, DisplayType* type)
{
    const QString t = text.trimmed().toLower();
    for (const TypeRow& row : kTypes) {
        // The alias is tested for null first, as most rows have none and a null must not be
        // compared as text. *type is written on a match and otherwise left alone.
        if (t == QLatin1String(row.name) || (row.alias && t == QLatin1String(row.alias))) {
            *type = row.type;
            return true;
        }
    }
    return false;
}

QString displayTypeName(DisplayType type) { return QLatin1String(typeRow(type).name); }

QString displayTypeNames()
{
    QStringList names;
    for (const TypeRow& row : kTypes)
        names << (row.alias ? QStringLiteral("%1 (%2)").arg(row.name, row.alias) : QLatin1String(row.name));
    return names.join(QStringLiteral(", "));
}

bool parseWordOrder(const QString& text, WordOrder* order)
{
    const QString t = text.trimmed().toLower();
    if (t != QLatin1String("high") && t != QLatin1String("low")) return false;
    *order = t == QLatin1String("low") ? WordOrder::LowFirst : WordOrder::HighFirst;
    return true;
}

ByteOrder byteOrderOf(WordOrder order) { return order == WordOrder::LowFirst ? ByteOrder::Cdab : ByteOrder::Abcd; }

namespace {

// The byte-order suffixes, the two older ones last.
struct OrderName {
    const char* suffix;
    ByteOrder order;
};
// byteOrderName returns the first suffix with the order it looks for, so "abcd" and "cdab" have to
// stand before "hi" and "lo" to be the names shown.
constexpr OrderName kOrderNames[] = {
    {"abcd", ByteOrder::Abcd}, {"cdab", ByteOrder::Cdab}, {"badc", ByteOrder::Badc},
    {"dcba", ByteOrder::Dcba}, {"hi", ByteOrder::Abcd},   {"lo", ByteOrder::Cdab},
};

}  // namespace

QString byteOrderName(ByteOrder order)
{
    for (const OrderName& n : kOrderNames)
        if (n.order == order) return QLatin1String(n.suffix);
    return QString();
}

// Splits at the last dash, but just when a known suffix follows it: "f64-cdab" is f64 with Cdab,
// while "s16-xyz" is looked up whole and refused. The outputs are written after the checks pass.
bool parseTypeName(const QString& text, DisplayType* type, ByteOrder* order, bool* orderGiven)
{
    const QString t = text.trimmed().toLower();
    const int dash = t.lastIndexOf('-');
    const OrderName* suffix = nullptr;
    for (const OrderName& n : kOrderNames)
        if (dash >= 0 && t.mid(dash + 1) == QLatin1String(n.suffix)) suffix = &n;
    DisplayType parsed;
    if (!parseDisplayType(suffix ? t.left(dash) : t, &parsed)) return false;
    // A bit is a single unit with no bytes to order, so a suffix on it is refused instead of
    // ignored.
    if (suffix && parsed == DisplayType::Bit) return false;
    *type = parsed;
    *orderGiven = suffix || parsed == DisplayType::String;
    // A string without a suffix counts as given, with Abcd, so the run's word order does not
    // rearrange its text. For other types *order keeps what the caller had, to be filled in later.
    if (*orderGiven) *order = suffix ? suffix->order : ByteOrder::Abcd;
    return true;
}

bool isStringType(DisplayType type) { return type == DisplayType::String; }

int wordsPerValue(DisplayType type) { return typeRow(type).words; }

namespace {

// The first register of the area's table in a manual's notation ("40001"
// holding, "00001" coils), for hints.
QString manualFirst(int area)
{
    // The prefix 4 gives 40001; padding to five digits turns the coils' 1 into 00001.
    return QStringLiteral("%1").arg(manualPrefix(area) * 10000 + 1, 5, 10, QLatin1Char('0'));
}

}  // namespace

QString driverAddressText(int area, int unit)
{
    // The inverse of parseAddress: bit 27 is "3.3" and word 100 is "200". Doubling in 64 bits
    // keeps a large word number from overflowing int.
    return isBitArea(area) ? QStringLiteral("%1.%2").arg(unit / 8).arg(unit % 8) : QString::number(2 * qint64(unit));
}

QString referenceText(const Tag& tag) { return QString::number(qint64(tag.address) + 1); }

QString placeText(const Tag& tag) { return areaName(tag.area) + QLatin1Char(' ') + referenceText(tag); }

bool parseDecimal(const QString& digits, qint64 lo, qint64 hi, qint64* out)
{
    // At most 18 digits fit a qint64, so toLongLong cannot overflow once the pattern matches. The
    // pattern also refuses signs, spaces and hex, which toLongLong or parseInteger would let
    // through in part.
    static const QRegularExpression decimal(QStringLiteral("^\\d{1,18}$"));
    if (!decimal.match(digits).hasMatch()) return false;
    const qint64 v = digits.toLongLong();
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Drops the first character without looking at it, so the caller must have seen the "r". Returns
// the 0-based unit, r1 being 0, or -1 with *reason set.
int parseReference(int area, const QString& text, QString* reason)
{
    const int limit = isBitArea(area) ? kMaxBitNumber : kMaxWordNumber;
    qint64 n = 0;
    if (!parseDecimal(text.trimmed().mid(1), 1, limit + 1, &n)) {
        *reason = QStringLiteral("reference \"%1\" is not r1..r%2 (the %3's 1-based number)")
                      .arg(text.trimmed())
                      .arg(limit + 1)
                      .arg(isBitArea(area) ? QStringLiteral("bit") : QStringLiteral("register"));
        return -1;
    }
    return int(n - 1);
}

// Returns the 0-based unit, or -1 with *reason set. In a bit area "12.3" is 12 * 8 + 3 = 99; in a
// word area "200" is word 100. The area must be known first, as it decides which form is read.
int parseAddress(int area, const QString& text, QString* reason)
{
    const QString t = text.trimmed();
    if (isBitArea(area)) {
        static const QRegularExpression bitForm(QStringLiteral("^(\\d+)\\.(\\d+)$"));
        const auto m = bitForm.match(t);
        if (!m.hasMatch()) {
            *reason = QStringLiteral("address \"%1\" of a bit area must be byte.bit, e.g. 12.3 (a manual's %2 is r1)")
                          .arg(text, manualFirst(area));
            return -1;
        }
        qint64 byte = 0;
        qint64 bit = 0;
        if (!parseDecimal(m.captured(2), 0, 7, &bit)) {
            *reason = QStringLiteral("bit %1 in address \"%2\" is not 0..7").arg(m.captured(2), text);
            return -1;
        }
        if (!parseDecimal(m.captured(1), 0, kMaxBitNumber / 8, &byte)) {
            *reason = QStringLiteral("address \"%1\" is beyond bit %2 (byte %3)")
                          .arg(text)
                          .arg(kMaxBitNumber)
                          .arg(kMaxBitNumber / 8);
            return -1;
        }
        return int(byte * 8 + bit);
    }
    static const QRegularExpression wordForm(QStringLiteral("^\\d+$"));
    // The form is tested apart from the range, so that text which is no number and a number too
    // large get different messages.
    if (!wordForm.match(t).hasMatch()) {
        *reason = QStringLiteral("address \"%1\" of a word area must be a number (twice the word number)").arg(text);
        return -1;
    }
    qint64 n = 0;
    if (!parseDecimal(t, 0, 2 * qint64(kMaxWordNumber), &n)) {
        *reason = QStringLiteral("address \"%1\" is beyond word %2 (text %3)")
                      .arg(text)
                      .arg(kMaxWordNumber)
                      .arg(2 * kMaxWordNumber);
        return -1;
    }
    // The driver's text counts half-words, so an odd one is a register
    // number written in another notation, most often a manual's 4xxxx.
    if (n % 2 != 0) {
        *reason = QStringLiteral("address \"%1\" is odd: a word area's address is twice the word number "
                                 "(a manual's %2 is r1)")
                      .arg(text, manualFirst(area));
        return -1;
    }
    return int(n / 2);
}

// Checks a tag but does not store its unit number: the address is worked out here from
// addressText, and the caller sets tag.address itself. The checks go from the area on, since the
// later ones ask what kind of area it is.
bool validate(const Tag& tag, QString* error)
{
    if (tag.label.isEmpty()) return failWith(error, QStringLiteral("empty label"));
    // The --values file separates its fields by spaces, and --write takes LABEL=VALUES.
    static const QRegularExpression unfit(QStringLiteral("[\\s=]"));
    if (tag.label.contains(unfit))
        return failWith(error, QStringLiteral("label \"%1\" holds a space or \"=\"").arg(tag.label));
    // These bounds follow the rows of kAreas; a further area needs both changed together.
    if (tag.area < 0 || tag.area > 5) return failWith(error, QStringLiteral("area %1 is not 0..5").arg(tag.area));
    if (tag.count < 1) return failWith(error, QStringLiteral("count %1 is not 1 or more").arg(tag.count));
    if (tag.station < 1 || tag.station > kMaxStation)
        return failWith(error, QStringLiteral("station %1 is not 1..%2").arg(tag.station).arg(kMaxStation));
    // Bit areas and the bit type go together in both directions. units() relies on it: it counts
    // by type in a word area and ignores the type in a bit area.
    if (isBitArea(tag.area) != (tag.type == DisplayType::Bit))
        return failWith(error,
                        isBitArea(tag.area)
                            ? QStringLiteral("a bit area (%1) takes display type bit").arg(areaName(tag.area))
                            : QStringLiteral("display type bit needs a bit area, not %1").arg(areaName(tag.area)));
    const int address = parseAddress(tag.area, tag.addressText, error);
    if (address < 0) return false;
    const int limit = isBitArea(tag.area) ? kMaxBitNumber : kMaxWordNumber;
    // Subtracts 1 because the limit is the last valid unit: 3 values of u32 from word 10 take 6
    // words and end at word 15. The sum is made in 64 bits so that a large count cannot overflow
    // it.
    if (int64_t(address) + tag.units() - 1 > limit)
        return failWith(error, QStringLiteral("%1 %2 from address \"%3\" run past the end of the area")
                                   .arg(tag.units())
                                   .arg(isBitArea(tag.area) ? "bits" : "words")
                                   .arg(tag.addressText));
    return true;
}

namespace {

constexpr int kHighestRegister = 65535;

QString unitName(int area) { return isBitArea(area) ? QStringLiteral("bit") : QStringLiteral("word"); }

bool reachable(const Tag& tag, int base, int first, int last, const char* what, bool wrap, QString* error)
{
    // The sums are 64-bit for the same reason as the message's arithmetic is not: first and last
    // may lie far beyond the register range, while the base is small.
    const int64_t from = base + int64_t(first);
    const int64_t to = base + int64_t(last);
    // With base 40001, word 25534 goes out at 65535, the last one reached without wrap. With wrap,
    // word 25535 alone is accepted, at 65536, which is register 0, but a tag over both words is
    // refused: its ends fall in different spans of 65536, and one request would have to cross the
    // edge.
    if (wrap ? from / (kHighestRegister + 1) == to / (kHighestRegister + 1) : to <= kHighestRegister) return true;
    *error = QStringLiteral("tag %1: %2 %3s %4..%5 %6 registers %7..%8 (base %9 + %3), past %10%11; "
                            "%2 reaches %3 %12 at most (reference r%13)")
                 .arg(tag.label, areaName(tag.area), unitName(tag.area))
                 .arg(first)
                 .arg(last)
                 .arg(QLatin1String(what))
                 .arg(from)
                 .arg(to)
                 .arg(base)
                 .arg(kHighestRegister)
                 .arg(wrap ? QStringLiteral(" and back to 0") : QString())
                 .arg(kHighestRegister - base)
                 .arg(kHighestRegister - base + 1);
    return false;
}

// The units a read of the tag covers: whole bytes in a bit area, one byte
// more when the tag ends on a byte boundary.
void readSpan(const Tag& tag, int* first, int* last)
{
    if (!isBitArea(tag.area)) {
        *first = tag.address;
        *last = tag.address + tag.units() - 1;
        return;
    }
    *first = tag.address & ~7;
    // Address 10 with 5 bits starts at bit 8 and takes (2 + 5) / 8 + 1 = 1 byte, up to bit 15.
    // With 6 bits it ends on the boundary and takes 2, up to bit 23.
    const int bytes = (tag.address % 8 + tag.count) / 8 + 1;
    *last = *first + 8 * bytes - 1;
}

}  // namespace

// Plc selects the numbers with the table's base in them, and another map the standard ones: 40001
// against 0 for the holding area. An unknown area gives -1.
int readBase(int area, devicemap::Map map)
{
    const AreaRow* row = areaRow(area);
    if (!row) return -1;
    return map == devicemap::Map::Plc ? row->readBase : row->standardReadBase;
}

// Here -1 has two meanings, an unknown area or one that is not written; isWritable reads both as
// no.
int writeBase(int area, devicemap::Map map)
{
    const AreaRow* row = areaRow(area);
    if (!row) return -1;
    return map == devicemap::Map::Plc ? row->writeBase : row->standardWriteBase;
}

int highestReadUnit(const Tag& tag, devicemap::Map map)
{
    int first = 0;
    int last = 0;
    readSpan(tag, &first, &last);
    // The units the read takes past the tag's own last unit.
    const int beyond = last - (tag.address + tag.units() - 1);
    const int limit = isBitArea(tag.area) ? kMaxBitNumber : kMaxWordNumber;
    // In a word area beyond is 0, so the holding area under Plc allows word 65535 - 40001 = 25534,
    // if the area itself goes that far. A bit tag of 5 bits at address 10 reads one bit past its
    // end, and its highest unit is one lower for it.
    return std::min(limit, kHighestRegister - readBase(tag.area, map) - beyond);
}

// Tests what the request covers, not just the tag: a bit tag can fail because the rest of its last
// byte lies past the highest register.
bool readReachable(const Tag& tag, devicemap::Map map, bool wrap, QString* error)
{
    int first = 0;
    int last = 0;
    readSpan(tag, &first, &last);
    return reachable(tag, readBase(tag.area, map), first, last,
                     isBitArea(tag.area) ? "are read (in whole bytes) at" : "are read at", wrap, error);
}

bool writeReachable(const Tag& tag, int units, devicemap::Map map, bool wrap, QString* error)
{
    // A read-only area or an empty write passes here, as there is no register to be out of reach.
    // True therefore does not mean that the area can be written; isWritable answers that.
    if (writeBase(tag.area, map) < 0 || units < 1) return true;
    // Tests the units being written, which may be fewer than the tag holds, and without the
    // rounding to bytes that reads need.
    return reachable(tag, writeBase(tag.area, map), tag.address, tag.address + units - 1, "are written at", wrap,
                     error);
}

namespace {

// The tag file's columns, in the order of a file without a header line;
// the first six must be there, the others may be left out or empty.
enum Column { kLabel, kArea, kAddress, kCount, kStation, kType, kScale, kOffset, kUnit, kColumnCount };
// Must stay in the order of enum Column: parseHeader turns a name's position here straight into
// the column.
constexpr const char* kColumnNames[kColumnCount] = {"label", "area",  "address", "count", "station",
                                                    "type",  "scale", "offset",  "unit"};
// Counts the enumerators from kLabel to kType, so an optional column has to be added after them.
constexpr int kRequiredColumns = 6;

// Which field of a line holds each column; -1: none.
struct Layout {
    int field[kColumnCount];
    int fields;  // the most a line may have
};

Layout defaultLayout()
{
    Layout layout{};
    for (int c = 0; c < kColumnCount; ++c) layout.field[c] = c;
    layout.fields = kColumnCount;
    return layout;
}

// The columns a line takes, in their order: "label,area,...".
QString columnList(const Layout& layout)
{
    QStringList names;
    // Layout maps columns to fields and this goes the other way, so the message lists the names in
    // the order of the user's own file.
    for (int i = 0; i < layout.fields; ++i)
        for (int c = 0; c < kColumnCount; ++c)
            if (layout.field[c] == i) names << QLatin1String(kColumnNames[c]);
    return names.join(QLatin1Char(','));
}

// A header line's columns in its order; false with the reason.
bool parseHeader(const QStringList& fields, Layout* layout, QString* error)
{
    // The -1 marks are what the tests below for a repeated and for a missing column go by. The
    // layout is changed even when the header is refused.
    std::fill(std::begin(layout->field), std::end(layout->field), -1);
    layout->fields = int(fields.size());
    for (int i = 0; i < fields.size(); ++i) {
        const QString name = fields[i].trimmed().toLower();
        const auto* known = std::find_if(std::begin(kColumnNames), std::end(kColumnNames),
                                         [&](const char* n) { return name == QLatin1String(n); });
        if (known == std::end(kColumnNames))
            return failWith(
                error,
                QStringLiteral("unknown column \"%1\" in the header (%2)").arg(name, columnList(defaultLayout())));
        const int column = int(known - std::begin(kColumnNames));
        if (layout->field[column] >= 0)
            return failWith(error, QStringLiteral("column \"%1\" named twice in the header").arg(name));
        // With "label,type,area,address,count,station" the type column gets field 1 and the area
        // field 2; the optional columns stay at -1 and later read as empty.
        layout->field[column] = i;
    }
    for (int c = 0; c < kRequiredColumns; ++c)
        if (layout->field[c] < 0)
            return failWith(error, QStringLiteral("the header names no column \"%1\"").arg(kColumnNames[c]));
    return true;
}

bool parseFactor(const QString& text, double fallback, bool zeroAllowed, double* out)
{
    const QString t = text.trimmed();
    // An empty field and a column that is not there look the same here, and both take the
    // fallback.
    if (t.isEmpty()) {
        *out = fallback;
        return true;
    }
    bool ok = false;
    const double v = t.toDouble(&ok);
    // Zero is refused for a scale because parseScaled divides by it; an offset may be 0.
    if (!ok || !std::isfinite(v) || (!zeroAllowed && v == 0)) return false;
    *out = v;
    return true;
}

// Scale, offset and unit; scale and offset only on a number type.
bool parseEngineering(const QString& scale, const QString& offset, const QString& unit, Tag* tag, QString* error)
{
    if (!parseFactor(scale, 1, false, &tag->scale))
        return failWith(error, QStringLiteral("scale \"%1\" is not a number other than 0").arg(scale.trimmed()));
    if (!parseFactor(offset, 0, true, &tag->offset))
        return failWith(error, QStringLiteral("offset \"%1\" is not a number").arg(offset.trimmed()));
    tag->unit = unit.trimmed();
    // Reads tag->type, so the type has to be parsed before this is called. The unit is kept for
    // types that take no scale as well.
    const Kind kind = typeRow(tag->type).kind;
    if ((tag->scale != 1 || tag->offset != 0) && kind != Kind::Signed && kind != Kind::Unsigned && kind != Kind::Real)
        return failWith(error,
                        QStringLiteral("scale and offset need a number type, not %1").arg(displayTypeName(tag->type)));
    return true;
}

// One line of a tag file as a tag; false with the reason when it is not one.
bool parseTagLine(const QStringList& fields, const Layout& layout, Tag* tag, QString* error)
{
    int needed = 0;
    // The last position of a required column sets how short a line may be. Without a header that
    // is 6 of 9, so a line may stop after the type; a header that puts scale first and type last
    // makes scale's field compulsory too, though it may be empty.
    for (int c = 0; c < kRequiredColumns; ++c) needed = std::max(needed, layout.field[c] + 1);
    if (fields.size() < needed || fields.size() > layout.fields) {
        const QString counts = needed == layout.fields ? QString::number(needed)
                                                       : QStringLiteral("%1 to %2").arg(needed).arg(layout.fields);
        return failWith(
            error,
            QStringLiteral("expected %1 fields (%2), found %3").arg(counts, columnList(layout)).arg(fields.size()));
    }
    // value() gives an empty string past the end of the list, so optional fields left off a line
    // count as empty.
    const auto field = [&](Column c) { return layout.field[c] >= 0 ? fields.value(layout.field[c]) : QString(); };
    tag->label = field(kLabel).trimmed();
    tag->area = parseArea(field(kArea));
    if (tag->area < 0) return failWith(error, QStringLiteral("unknown area \"%1\"").arg(field(kArea).trimmed()));
    tag->addressText = field(kAddress).trimmed();
    if (tag->addressText.startsWith('r', Qt::CaseInsensitive)) {
        const int unit = parseReference(tag->area, tag->addressText, error);
        if (unit < 0) return false;
        // Turns the reference into the driver's notation, so that validate and parseAddress deal
        // with one form: r101 in the holding area is unit 100 and becomes "200".
        tag->addressText = driverAddressText(tag->area, unit);
    }
    int64_t n = 0;
    if (!parseInteger(field(kCount), 1, 65536, &n))
        return failWith(error, QStringLiteral("count \"%1\" is not a number 1..65536").arg(field(kCount).trimmed()));
    tag->count = int(n);
    // Wider than the valid range on purpose of order: validate narrows it to 1..kMaxStation with a
    // message that names the limits.
    if (!parseInteger(field(kStation), 0, 255, &n))
        return failWith(error, QStringLiteral("station \"%1\" is not a number").arg(field(kStation).trimmed()));
    tag->station = int(n);
    if (!parseTypeName(field(kType), &tag->type, &tag->byteOrder, &tag->byteOrderGiven))
        return failWith(error, QStringLiteral("unknown display type \"%1\" (%2; "
                                              "-abcd, -cdab, -badc or -dcba after any but bit for its byte order)")
                                   .arg(field(kType).trimmed(), displayTypeNames()));
    if (!parseEngineering(field(kScale), field(kOffset), field(kUnit), tag, error)) return false;
    if (!validate(*tag, error)) return false;
    // Cannot fail here, as validate has just parsed the same text for the same area.
    tag->address = parseAddress(tag->area, tag->addressText, error);
    return true;
}

}  // namespace

namespace {

// Lines split at LF, CRLF or a lone CR.
QStringList linesOf(const QString& text)
{
    QString unified = text;
    // CRLF goes first: the next step would turn its CR into a line end of its own, and the line
    // numbers in messages would double.
    unified.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    unified.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return unified.split(QLatin1Char('\n'));
}

bool hasControlCharacter(const QString& line)
{
    for (QChar c : line)
        if ((c.unicode() < 0x20 && c != QLatin1Char('\t')) || c.unicode() == 0x7F) return true;
    return false;
}

}  // namespace

bool parseTagText(const QString& text, const QString& fileName, std::vector<Tag>* out, QString* error)
{
    out->clear();
    QSet<QString> labels;
    Layout layout = defaultLayout();
    bool headerSeen = false;
    // A byte order mark at the start would stick to the first field, and a header would no longer
    // be recognised by its "label".
    const QStringList lines = linesOf(text.startsWith(QChar(0xFEFF)) ? text.mid(1) : text);
    auto fail = [&](int lineNo, const QString& reason) {
        *error = QStringLiteral("%1:%2: %3").arg(fileName).arg(lineNo).arg(reason);
        return false;
    };
    for (int i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        // Tested before comments are skipped, so a control character in a comment fails the file
        // as well.
        if (hasControlCharacter(line))
            return fail(i + 1, QStringLiteral("a control character (a NUL or another code below 32, not a tab)"));
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith('#')) continue;
        // Splits at every comma, with no quoting, so a field such as the unit cannot contain one.
        const QStringList fields = line.split(',');
        QString reason;
        // A header counts just before the first tag and once. After that, a line whose first field
        // is "label" is read as a tag of that name.
        if (out->empty() && !headerSeen && fields.value(0).trimmed().toLower() == QLatin1String("label")) {
            if (!parseHeader(fields, &layout, &reason)) return fail(i + 1, reason);
            headerSeen = true;
            continue;
        }
        Tag tag;
        tag.line = i + 1;
        if (!parseTagLine(fields, layout, &tag, &reason)) return fail(tag.line, reason);
        // Labels are compared with their case, so "Pump" and "pump" are two tags. They must be
        // unique because a reload matches tags by label.
        if (labels.contains(tag.label))
            return fail(tag.line, QStringLiteral("label \"%1\" is used twice").arg(tag.label));
        labels.insert(tag.label);
        out->push_back(tag);
    }
    // A file with nothing but comments or a header is an error, reported at its last line. After a
    // failure *out may hold the tags read before it.
    if (out->empty()) return fail(int(lines.size()), QStringLiteral("no tags in the file"));
    return true;
}

bool readTagFile(const QString& fileName, std::vector<Tag>* out, QString* error)
{
    auto fail = [&](const QString& reason) {
        return failWith(error, QStringLiteral("%1:0: %2").arg(fileName, reason));
    };
    // Checked before the file is opened, so that a FIFO or a device never blocks or streams.
    const QFileInfo info(fileName);
    if (!info.exists()) return fail(QStringLiteral("no such file"));
    if (!info.isFile()) return fail(QStringLiteral("not a regular file"));
    if (info.size() > kMaxTagFileBytes) return fail(QStringLiteral("larger than %1 MB").arg(kMaxTagFileBytes >> 20));
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) return fail(QStringLiteral("cannot open: %1").arg(file.errorString()));
    // Asks for one byte more than allowed, so that a file which has grown since its size was
    // checked is noticed and not cut off.
    const QByteArray bytes = file.read(kMaxTagFileBytes + 1);
    if (bytes.size() > kMaxTagFileBytes) return fail(QStringLiteral("larger than %1 MB").arg(kMaxTagFileBytes >> 20));
    // The QByteArray overload would stop at a NUL byte.
    return parseTagText(QString::fromUtf8(bytes.constData(), bytes.size()), fileName, out, error);
}

QStringList formatValues(const Tag& tag, const QByteArray& bytes)
{
    const TypeRow& row = typeRow(tag.type);
    // A string is one entry however many registers it takes, so the list's length is not the tag's
    // count here.
    if (row.kind == Kind::Text) return {formatText(tag, bytes)};
    QStringList out;
    // The list gets count entries even from short bytes, with missing bits and registers read as
    // 0. For floats, value 2 starts at register 2 * 2 = 4.
    for (int i = 0; i < tag.count; ++i) {
        if (row.kind == Kind::Bit)
            out << QLatin1String(i < bytes.size() && bytes[i] ? "1" : "0");
        else
            out << formatNumber(tag, row, rawAt(bytes, i * row.words, row.words, tag.byteOrder));
    }
    return out;
}

QString withUnit(const Tag& tag, const QString& values)
{
    return tag.unit.isEmpty() ? values : values + QLatin1Char(' ') + tag.unit;
}

bool encodeValues(const Tag& tag, const QStringList& values, QByteArray* bytes, QString* error)
{
    // Cleared first, since the encoders append. When a later value is refused, the bytes of the
    // earlier ones stay, so the result is usable on true alone.
    bytes->clear();
    if (values.isEmpty()) {
        *error = QStringLiteral("no value to write to %1").arg(tag.label);
        return false;
    }
    const TypeRow& row = typeRow(tag.type);
    // --write splits at commas, which a string may hold.
    const QStringList texts = row.kind == Kind::Text ? QStringList{values.join(',')} : values;
    // Fewer values than the count are accepted and fill the tag's first places; the bytes then
    // cover just those.
    if (row.kind != Kind::Text && texts.size() > tag.count) {
        *error = QStringLiteral("%1 values for %2, which holds %3").arg(texts.size()).arg(tag.label).arg(tag.count);
        return false;
    }
    for (const QString& text : texts) {
        if (encodeOne(tag, row, text, bytes)) continue;
        if (row.kind == Kind::Text)
            *error = QStringLiteral("\"%1\" does not fit %2 (%3 Latin-1 characters at most)")
                         .arg(text, tag.label)
                         .arg(2 * tag.count);
        else if (!identityScale(tag))
            *error =
                QStringLiteral("\"%1\" is out of the range of %2 (%3)").arg(text, tag.label, scaledRange(tag, row));
        else
            *error = QStringLiteral("\"%1\" is not a %2 value (%3)")
                         .arg(text, displayTypeName(tag.type), QLatin1String(row.values));
        return false;
    }
    return true;
}

// How many registers one value takes: 2 for a float, the whole count for a string, and 0 for bits,
// which have no registers.
int valueWords(const Tag& tag)
{
    if (isBitArea(tag.area)) return 0;
    return isStringType(tag.type) ? tag.count : wordsPerValue(tag.type);
}

bool blockOverlaps(int area, int blockAddress, int blockCount, const Tag& tag)
{
    if (blockCount <= 0) return false;
    const int64_t start = blockAddress;
    // The end is exclusive: 5 words from 10 cover 10..14 and miss a tag at 15. The count is in
    // bytes in a bit area, the same rule as in TagIndex::blockEnd, and the two must agree.
    const int64_t end = isBitArea(area) ? start + 8 * int64_t(blockCount) : start + blockCount;
    const int64_t tagEnd = int64_t(tag.address) + tag.units();
    return area == tag.area && start < tagEnd && tag.address < end;
}

}  // namespace tags
