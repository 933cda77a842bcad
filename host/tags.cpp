#include "tags.h"

#include "failure.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tags {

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

const AreaRow* areaRow(int area)
{
    for (const AreaRow& row : kAreas)
        if (row.area == area) return &row;
    return nullptr;
}

uint16_t wordAt(const QByteArray& bytes, int word)
{
    const int i = 2 * word;
    if (i + 1 >= bytes.size()) return 0;
    return uint16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8));
}

void appendWord(QByteArray* bytes, uint16_t w)
{
    bytes->append(char(w & 0xFF));
    bytes->append(char(w >> 8));
}

void appendWords(QByteArray* bytes, uint32_t v, WordOrder order)
{
    const uint16_t high = uint16_t(v >> 16);
    const uint16_t low = uint16_t(v & 0xFFFF);
    appendWord(bytes, order == WordOrder::LowFirst ? low : high);
    appendWord(bytes, order == WordOrder::LowFirst ? high : low);
}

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

// Value `i` of a tag from GetRegisterData's bytes: a byte per bit, or the
// value's word (16-bit types) or words (32-bit types) in the word order.
bool bitAt(const QByteArray& bytes, int i) { return i < bytes.size() && bytes[i]; }
uint16_t word16At(const QByteArray& bytes, int i) { return wordAt(bytes, i); }
uint32_t word32At(const QByteArray& bytes, int i, WordOrder order)
{
    const int w = 2 * i;
    const bool lowFirst = order == WordOrder::LowFirst;
    return (uint32_t(wordAt(bytes, lowFirst ? w + 1 : w)) << 16) | wordAt(bytes, lowFirst ? w : w + 1);
}

QString formatBit(const QByteArray& b, int i, WordOrder) { return bitAt(b, i) ? "1" : "0"; }
QString formatS16(const QByteArray& b, int i, WordOrder) { return QString::number(int16_t(word16At(b, i))); }
QString formatU16(const QByteArray& b, int i, WordOrder) { return QString::number(word16At(b, i)); }
QString formatHex(const QByteArray& b, int i, WordOrder)
{
    return QString::asprintf("0x%04X", unsigned(word16At(b, i)));
}
QString formatS32(const QByteArray& b, int i, WordOrder o) { return QString::number(int32_t(word32At(b, i, o))); }
QString formatU32(const QByteArray& b, int i, WordOrder o) { return QString::number(word32At(b, i, o)); }
QString formatFloat(const QByteArray& b, int i, WordOrder o)
{
    const uint32_t v = word32At(b, i, o);
    float f;
    std::memcpy(&f, &v, sizeof f);
    return QString::number(double(f), 'g', 7);
}

// A value text, trimmed and in lower case, appended as SetRegisterData takes
// it; false when it does not fit the type.
bool encodeBit(const QString& t, WordOrder, QByteArray* bytes)
{
    if (t == "1" || t == "on" || t == "true")
        bytes->append(char(1));
    else if (t == "0" || t == "off" || t == "false")
        bytes->append(char(0));
    else
        return false;
    return true;
}

bool encode16(const QString& t, int64_t lo, int64_t hi, QByteArray* bytes)
{
    int64_t v = 0;
    if (!parseInteger(t, lo, hi, &v)) return false;
    appendWord(bytes, uint16_t(v));
    return true;
}
bool encodeS16(const QString& t, WordOrder, QByteArray* bytes) { return encode16(t, -32768, 32767, bytes); }
bool encodeU16(const QString& t, WordOrder, QByteArray* bytes) { return encode16(t, 0, 65535, bytes); }

bool encode32(const QString& t, int64_t lo, int64_t hi, WordOrder order, QByteArray* bytes)
{
    int64_t v = 0;
    if (!parseInteger(t, lo, hi, &v)) return false;
    appendWords(bytes, uint32_t(v), order);
    return true;
}
bool encodeS32(const QString& t, WordOrder o, QByteArray* bytes)
{
    return encode32(t, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), o, bytes);
}
bool encodeU32(const QString& t, WordOrder o, QByteArray* bytes)
{
    return encode32(t, 0, std::numeric_limits<uint32_t>::max(), o, bytes);
}
bool encodeFloat(const QString& t, WordOrder order, QByteArray* bytes)
{
    bool ok = false;
    const double d = t.toDouble(&ok);
    if (!ok || !std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) return false;
    const float f = float(d);
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    appendWords(bytes, u, order);
    return true;
}

// The display types, in the order the messages list them.
struct TypeRow {
    DisplayType type;
    const char* name;
    int words;  // per value in a word area
    QString (*format)(const QByteArray& bytes, int value, WordOrder order);
    bool (*encode)(const QString& text, WordOrder order, QByteArray* bytes);
    const char* values;  // what encode takes, for messages
};
const TypeRow kTypes[] = {
    {DisplayType::Bit, "bit", 1, formatBit, encodeBit, "0, 1, on, off, true or false"},
    {DisplayType::S16, "s16", 1, formatS16, encodeS16, "-32768..32767"},
    {DisplayType::U16, "u16", 1, formatU16, encodeU16, "0..65535 or 0x0..0xFFFF"},
    {DisplayType::Hex, "hex", 1, formatHex, encodeU16, "0..65535 or 0x0..0xFFFF"},
    {DisplayType::S32, "s32", 2, formatS32, encodeS32, "-2147483648..2147483647"},
    {DisplayType::U32, "u32", 2, formatU32, encodeU32, "0..4294967295"},
    {DisplayType::Float, "float", 2, formatFloat, encodeFloat, "a finite number within a float's range"},
};

const TypeRow& typeRow(DisplayType type)
{
    for (const TypeRow& row : kTypes)
        if (row.type == type) return row;
    return kTypes[0];
}

}  // namespace

bool isBitArea(int area)
{
    const AreaRow* row = areaRow(area);
    return row && row->bits;
}

bool isWritable(int area) { return writeBase(area, devicemap::Map::Plc) >= 0; }

bool readsOtherTable(int area)
{
    const AreaRow* row = areaRow(area);
    return row && row->readsOtherTable;
}

int areaOfPollerTable(int table)
{
    for (const AreaRow& row : kAreas)
        if (row.pollerTable == table && table >= 0) return row.area;
    return -1;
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
        if (t == QLatin1String(row.name)) {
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
    for (const TypeRow& row : kTypes) names << QLatin1String(row.name);
    return names.join(QStringLiteral(", "));
}

bool parseWordOrder(const QString& text, WordOrder* order)
{
    const QString t = text.trimmed().toLower();
    if (t != QLatin1String("high") && t != QLatin1String("low")) return false;
    *order = t == QLatin1String("low") ? WordOrder::LowFirst : WordOrder::HighFirst;
    return true;
}

bool parseTypeName(const QString& text, DisplayType* type, WordOrder* order, bool* orderGiven)
{
    const QString t = text.trimmed().toLower();
    const bool suffixed = t.endsWith(QLatin1String("-lo")) || t.endsWith(QLatin1String("-hi"));
    DisplayType parsed;
    if (!parseDisplayType(suffixed ? t.chopped(3) : t, &parsed)) return false;
    if (suffixed && wordsPerValue(parsed) != 2) return false;
    *type = parsed;
    *orderGiven = suffixed;
    if (suffixed) *order = t.endsWith(QLatin1String("-lo")) ? WordOrder::LowFirst : WordOrder::HighFirst;
    return true;
}

int wordsPerValue(DisplayType type) { return typeRow(type).words; }

namespace {

// The first register of the area's table in a manual's notation ("40001"
// holding, "00001" coils), for hints.
QString manualFirst(int area)
{
    return QStringLiteral("%1").arg(manualPrefix(area) * 10000 + 1, 5, 10, QLatin1Char('0'));
}

}  // namespace

QString driverAddressText(int area, int unit)
{
    return isBitArea(area) ? QStringLiteral("%1.%2").arg(unit / 8).arg(unit % 8) : QString::number(2 * qint64(unit));
}

bool parseDecimal(const QString& digits, qint64 lo, qint64 hi, qint64* out)
{
    static const QRegularExpression decimal(QStringLiteral("^\\d{1,18}$"));
    if (!decimal.match(digits).hasMatch()) return false;
    const qint64 v = digits.toLongLong();
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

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

bool validate(const Tag& tag, QString* error)
{
    if (tag.label.isEmpty()) return failWith(error, QStringLiteral("empty label"));
    // The --values file separates its fields by spaces, and --write takes LABEL=VALUES.
    static const QRegularExpression unfit(QStringLiteral("[\\s=]"));
    if (tag.label.contains(unfit))
        return failWith(error, QStringLiteral("label \"%1\" holds a space or \"=\"").arg(tag.label));
    if (tag.area < 0 || tag.area > 5) return failWith(error, QStringLiteral("area %1 is not 0..5").arg(tag.area));
    if (tag.count < 1) return failWith(error, QStringLiteral("count %1 is not 1 or more").arg(tag.count));
    if (tag.station < 1 || tag.station > kMaxStation)
        return failWith(error, QStringLiteral("station %1 is not 1..%2").arg(tag.station).arg(kMaxStation));
    if (isBitArea(tag.area) != (tag.type == DisplayType::Bit))
        return failWith(error,
                        isBitArea(tag.area)
                            ? QStringLiteral("a bit area (%1) takes display type bit").arg(areaName(tag.area))
                            : QStringLiteral("display type bit needs a bit area, not %1").arg(areaName(tag.area)));
    const int address = parseAddress(tag.area, tag.addressText, error);
    if (address < 0) return false;
    const int limit = isBitArea(tag.area) ? kMaxBitNumber : kMaxWordNumber;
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
    const int64_t from = base + int64_t(first);
    const int64_t to = base + int64_t(last);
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
    const int bytes = (tag.address % 8 + tag.count) / 8 + 1;
    *last = *first + 8 * bytes - 1;
}

}  // namespace

int readBase(int area, devicemap::Map map)
{
    const AreaRow* row = areaRow(area);
    if (!row) return -1;
    return map == devicemap::Map::Plc ? row->readBase : row->standardReadBase;
}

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
    return std::min(limit, kHighestRegister - readBase(tag.area, map) - beyond);
}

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
    if (writeBase(tag.area, map) < 0 || units < 1) return true;
    return reachable(tag, writeBase(tag.area, map), tag.address, tag.address + units - 1, "are written at", wrap,
                     error);
}

namespace {

// One line of a tag file as a tag; false with the reason when it is not one.
bool parseTagLine(const QStringList& fields, Tag* tag, QString* error)
{
    if (fields.size() != 6)
        return failWith(
            error,
            QStringLiteral("expected 6 fields (label,area,address,count,station,type), found %1").arg(fields.size()));
    tag->label = fields[0].trimmed();
    tag->area = parseArea(fields[1]);
    if (tag->area < 0) return failWith(error, QStringLiteral("unknown area \"%1\"").arg(fields[1].trimmed()));
    tag->addressText = fields[2].trimmed();
    if (tag->addressText.startsWith('r', Qt::CaseInsensitive)) {
        const int unit = parseReference(tag->area, tag->addressText, error);
        if (unit < 0) return false;
        tag->addressText = driverAddressText(tag->area, unit);
    }
    int64_t n = 0;
    if (!parseInteger(fields[3], 1, 65536, &n))
        return failWith(error, QStringLiteral("count \"%1\" is not a number 1..65536").arg(fields[3].trimmed()));
    tag->count = int(n);
    if (!parseInteger(fields[4], 0, 255, &n))
        return failWith(error, QStringLiteral("station \"%1\" is not a number").arg(fields[4].trimmed()));
    tag->station = int(n);
    if (!parseTypeName(fields[5], &tag->type, &tag->wordOrder, &tag->wordOrderGiven))
        return failWith(error, QStringLiteral("unknown display type \"%1\" (%2; "
                                              "-lo or -hi after a 32-bit type for its word order)")
                                   .arg(fields[5].trimmed(), displayTypeNames()));
    if (!validate(*tag, error)) return false;
    tag->address = parseAddress(tag->area, tag->addressText, error);
    return true;
}

}  // namespace

namespace {

// Lines split at LF, CRLF or a lone CR.
QStringList linesOf(const QString& text)
{
    QString unified = text;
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
    const QStringList lines = linesOf(text.startsWith(QChar(0xFEFF)) ? text.mid(1) : text);
    auto fail = [&](int lineNo, const QString& reason) {
        *error = QStringLiteral("%1:%2: %3").arg(fileName).arg(lineNo).arg(reason);
        return false;
    };
    for (int i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (hasControlCharacter(line))
            return fail(i + 1, QStringLiteral("a control character (a NUL or another code below 32, not a tab)"));
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith('#')) continue;
        const QStringList fields = line.split(',');
        if (out->empty() && fields.value(0).trimmed().toLower() == QLatin1String("label")) continue;  // header line
        Tag tag;
        tag.line = i + 1;
        QString reason;
        if (!parseTagLine(fields, &tag, &reason)) return fail(tag.line, reason);
        if (labels.contains(tag.label))
            return fail(tag.line, QStringLiteral("label \"%1\" is used twice").arg(tag.label));
        labels.insert(tag.label);
        out->push_back(tag);
    }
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
    const QByteArray bytes = file.read(kMaxTagFileBytes + 1);
    if (bytes.size() > kMaxTagFileBytes) return fail(QStringLiteral("larger than %1 MB").arg(kMaxTagFileBytes >> 20));
    // The QByteArray overload would stop at a NUL byte.
    return parseTagText(QString::fromUtf8(bytes.constData(), bytes.size()), fileName, out, error);
}

QStringList formatValues(const Tag& tag, const QByteArray& bytes)
{
    const TypeRow& row = typeRow(tag.type);
    QStringList out;
    for (int i = 0; i < tag.count; ++i) out << row.format(bytes, i, tag.wordOrder);
    return out;
}

bool encodeValues(const Tag& tag, const QStringList& values, QByteArray* bytes, QString* error)
{
    bytes->clear();
    if (values.isEmpty()) {
        *error = QStringLiteral("no value to write to %1").arg(tag.label);
        return false;
    }
    if (values.size() > tag.count) {
        *error = QStringLiteral("%1 values for %2, which holds %3").arg(values.size()).arg(tag.label).arg(tag.count);
        return false;
    }
    const TypeRow& row = typeRow(tag.type);
    for (const QString& text : values) {
        if (!row.encode(text.trimmed().toLower(), tag.wordOrder, bytes)) {
            *error = QStringLiteral("\"%1\" is not a %2 value (%3)")
                         .arg(text, displayTypeName(tag.type), QLatin1String(row.values));
            return false;
        }
    }
    return true;
}

bool blockOverlaps(int area, int blockAddress, int blockCount, const Tag& tag)
{
    if (blockCount <= 0) return false;
    const int64_t start = blockAddress;
    const int64_t end = isBitArea(area) ? start + 8 * int64_t(blockCount) : start + blockCount;
    const int64_t tagEnd = int64_t(tag.address) + tag.units();
    return area == tag.area && start < tagEnd && tag.address < end;
}

}  // namespace tags
