// Tag files, addresses and value conversions of the host.
#include "read_list.h"
#include "tags.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>

#include <sys/stat.h>

namespace {

using tags::DisplayType;
using tags::Tag;

// The list holds ints because a value such as 0xFF doesn't fit a signed char, and braces would
// refuse the narrowing. The cast in the loop keeps the low eight bits, so 0xFF and 0x80 go in as
// those byte values.
QByteArray bytes(std::initializer_list<int> list)
{
    QByteArray b;
    for (int v : list) b.append(char(v));
    return b;
}

// Parses text that the test expects to be good. It uses EXPECT rather than ASSERT because the
// ASSERT macros return without a value and so can't stand in a function that returns one. After a
// failed parse the caller still gets whatever is in the vector, so a test that indexes several
// entries checks the size first.
std::vector<Tag> parsedTags(const QString& text)
{
    std::vector<Tag> t;
    QString error;
    EXPECT_TRUE(tags::parseTagText(text, "t.csv", &t, &error)) << error.toStdString();
    return t;
}

TEST(TagFile, ParsesHeaderCommentsNamesAndNumbers)
{
    // The header ends in CRLF and the other lines in LF, so both line ends occur in one text. The
    // spaces after the commas in the "start" line must be trimmed, or its label, area and type
    // would not match.
    const QString text = "label,area,address,count,station,type\r\n"
                         "# inputs\n"
                         "\n"
                         "start, input, 0.3, 1, 1, bit\n"
                         "lamps,1,2.0,8,1,bit\n"
                         "level,inreg,20,1,2,s16\n"
                         "flow,holding,200,2,2,float\n"
                         "mode,ih,0,1,1,hex\n";
    const std::vector<Tag> t = parsedTags(text);
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0].label, "start");
    EXPECT_EQ(t[0].area, 0);
    // A bit address is byte.bit, numbered through as byte * 8 + bit: 0.3 gives 3, and 2.0 below
    // gives 16.
    EXPECT_EQ(t[0].address, 3);
    EXPECT_EQ(t[0].line, 4);
    EXPECT_EQ(t[1].address, 16);
    EXPECT_EQ(t[1].units(), 8);
    // A word area's address is written in bytes and kept as a word number, so 20 becomes word 10
    // and 200 becomes word 100.
    EXPECT_EQ(t[2].address, 10);
    EXPECT_EQ(t[2].station, 2);
    EXPECT_EQ(t[3].area, 4);
    EXPECT_EQ(t[3].address, 100);
    EXPECT_EQ(t[3].units(), 4);  // two floats of two words
    EXPECT_EQ(t[4].area, 5);
    EXPECT_EQ(t[4].type, DisplayType::Hex);
}

TEST(TagFile, BadLineNamesFileLineAndReason)
{
    // Each line breaks one rule, and the reason is a part of the message that must come back, not
    // the whole of it.
    struct Case {
        const char* line;
        const char* reason;
    };
    // The address limits are in bytes for a word area: 131072 / 2 is word 65536, one past the
    // last. 131070 is word 65535 and fine by itself, so with count 2 it is the run of words that
    // fails, with a different message. The last lines cover byte order suffixes: an unknown order,
    // an empty one, and any suffix on a bit, even one a number type would take.
    const Case cases[] = {
        {"a,4,100,1,1", "expected 6 to 9 fields"},
        {"a,7,100,1,1,u16", "unknown area \"7\""},
        {"a,registers,100,1,1,u16", "unknown area"},
        {"a,0,12,1,1,bit", "must be byte.bit"},
        {"a,1,1.8,1,1,bit", "bit 8 in address"},
        {"a,4,1.5,1,1,u16", "must be a number"},
        {"a,4,-2,1,1,u16", "must be a number"},
        {"a,4,131072,1,1,u16", "beyond word 65535"},
        {"a,4,131070,2,1,u16", "run past the end"},
        {"a,4,100,0,1,u16", "count \"0\""},
        {"a,4,100,x,1,u16", "count \"x\""},
        {"a,4,100,1,0,u16", "station 0 is not 1..247"},
        {"a,4,100,1,248,u16", "station 248"},
        {"a,4,100,1,1,int", "unknown display type"},
        {"a,4,100,1,1,bit", "needs a bit area"},
        {"a,1,0.0,1,1,u16", "takes display type bit"},
        {",4,100,1,1,u16", "empty label"},
        {"tank level,4,100,1,1,u16", "holds a space"},
        {"a=b,4,100,1,1,u16", "holds a space or \"=\""},
        {"a,4,100,1,1,u16-xy", "unknown display type"},
        {"a,4,100,1,1,u64-", "unknown display type"},
        {"a,1,0.0,1,1,bit-hi", "unknown display type"},
        {"a,1,0.0,1,1,bit-abcd", "unknown display type"},
    };
    for (const Case& c : cases) {
        const QString text = QString("ok,4,0,1,1,u16\n%1\n").arg(c.line);
        std::vector<Tag> t;
        QString error;
        EXPECT_FALSE(tags::parseTagText(text, "plant.csv", &t, &error)) << "accepted: " << c.line;
        EXPECT_TRUE(error.startsWith("plant.csv:2: ")) << error.toStdString();
        EXPECT_TRUE(error.contains(c.reason)) << c.line << " -> " << error.toStdString();
    }
}

// The two tags differ in address, so only the label can be what clashes, and the message names the
// line of the second use. A text with nothing but a comment is an error too, not an empty list.
TEST(TagFile, DuplicateLabelsAndEmptyFilesAreRefused)
{
    std::vector<Tag> t;
    QString error;
    EXPECT_FALSE(tags::parseTagText("a,4,0,1,1,u16\na,4,2,1,1,u16\n", "f", &t, &error));
    EXPECT_TRUE(error.contains("f:2: label \"a\" is used twice")) << error.toStdString();
    EXPECT_FALSE(tags::parseTagText("# nothing\n", "f", &t, &error));
    EXPECT_TRUE(error.contains("no tags")) << error.toStdString();
}

TEST(TagFile, ShippedExampleCoversAllAreasAndTwoStations)
{
    std::vector<Tag> t;
    QString error;
    ASSERT_TRUE(tags::readTagFile(MORVATIC_EXAMPLE_TAGS, &t, &error)) << error.toStdString();
    // Sets drop repeats, so their sizes are the numbers of distinct areas and stations. The parser
    // takes areas 0..5 only, so a size of 6 means that each area occurs at least once.
    QSet<int> areas, stations;
    for (const Tag& tag : t) {
        areas.insert(tag.area);
        stations.insert(tag.station);
    }
    EXPECT_EQ(areas.size(), 6);
    EXPECT_GE(stations.size(), 2);
}

TEST(Addresses, ConvertAsTheDriverDoes)
{
    struct Case {
        int area;
        const char* text;
        int address;
    };
    // Bit areas (0..2) work out as byte * 8 + bit: 12.3 is 12 * 8 + 3 = 99 and 8191.7 is 65535.
    // Word areas (3..5) halve the byte address: 100 is word 50 and 131070 is word 65535, so both
    // kinds end at the same highest number.
    const Case cases[] = {
        {0, "12.3", 99}, {2, "0.0", 0}, {1, "8191.7", 65535}, {3, "100", 50}, {5, "0", 0}, {4, "131070", 65535},
    };
    for (const Case& c : cases) {
        QString reason;
        EXPECT_EQ(tags::parseAddress(c.area, c.text, &reason), c.address) << c.area << " " << c.text;
    }
    // Failure is -1, since 0 is a valid address. A bit address without its ".bit" part is refused
    // rather than read as bit 0, and 8192.0 would be bit 65536, one past the end.
    QString reason;
    EXPECT_EQ(tags::parseAddress(1, "12", &reason), -1);
    EXPECT_EQ(tags::parseAddress(0, "8192.0", &reason), -1);
}

// Texts the driver would take for another address (an odd half-word count,
// a number past 64 bits taken as 0) are refused with what they should be.
TEST(Addresses, TextsThatWouldReachAnotherRegisterAreRefused)
{
    struct Case {
        int area;
        const char* text;
        const char* reason;
    };
    // 18446744073709551616 is 2^64 and would wrap to 0 in 64 bits. 2305843009213693952 is 2^61: it
    // fits, but times 8 it is 2^64 as well, so the range has to be checked before the
    // multiplication. The bit part needs the same care as the byte part. For texts that look like
    // a manual's register number, the message also gives the r form to write instead.
    const Case cases[] = {
        {4, "40001", "is odd: a word area's address is twice the word number (a manual's 40001 is r1)"},
        {3, "30001", "a manual's 30001 is r1"},
        {4, "101", "is odd"},
        {4, "99999999999999999999", "beyond word 65535"},
        {4, "18446744073709551616", "beyond word 65535"},
        {4, "131072", "beyond word 65535"},
        {1, "99999999999999999999.0", "beyond bit 65535"},
        {1, "0.99999999999999999999", "is not 0..7"},
        {1, "2305843009213693952.0", "beyond bit 65535"},
        {0, "10001", "a manual's 10001 is r1"},
        {1, "00001", "a manual's 00001 is r1"},
    };
    for (const Case& c : cases) {
        QString reason;
        EXPECT_EQ(tags::parseAddress(c.area, c.text, &reason), -1) << c.text;
        EXPECT_TRUE(reason.contains(c.reason)) << c.text << " -> " << reason.toStdString();
    }
}

TEST(TagFile, AnAddressMayBeTheOneBasedReference)
{
    // An "r" reference counts from 1 in units of the area, bits or words, not bytes. So r17 on a
    // coil is bit 16, written 2.0, and R65536 is the last word. The letter may be in either case.
    const std::vector<Tag> t = parsedTags("a,holding,r1,1,1,u16\nb,coil,r17,1,1,bit\nc,inreg,R65536,1,1,u16\n");
    EXPECT_EQ(t[0].address, 0);
    // The reference is rewritten into byte form, so code that passes addressText on needs to know
    // only one notation.
    EXPECT_EQ(t[0].addressText, "0") << "kept as the driver's text";
    EXPECT_EQ(t[1].address, 16);
    EXPECT_EQ(t[1].addressText, "2.0");
    EXPECT_EQ(t[2].address, 65535);
    // r0 and r65537 lie just outside 1..65536. The others have no number, one too long for 64
    // bits, a sign or a fraction. These texts have no line end, so the last line of a file counts
    // without one.
    for (const char* bad : {"a,4,r0,1,1,u16", "a,4,r65537,1,1,u16", "a,4,r,1,1,u16",
                            "a,4,r99999999999999999999,1,1,u16", "a,4,r-1,1,1,u16", "a,4,r1.5,1,1,u16"}) {
        std::vector<Tag> out;
        QString error;
        EXPECT_FALSE(tags::parseTagText(bad, "f", &out, &error)) << bad;
        EXPECT_TRUE(error.contains("f:1: reference")) << bad << " -> " << error.toStdString();
    }
}

// Files from a hostile or careless source: each refused at its line, or read
// as meant; /dev/zero, a FIFO and a directory are refused before any read.
TEST(TagFile, HostileFilesAreRefusedAndLineEndsAreRead)
{
    struct Case {
        QByteArray text;
        const char* error;
        size_t tags;
    };
    const Case cases[] = {
        {QByteArray("a,4,0,1,1,u16\n\0b,4,2,1,1,u16\nbad\n", 33), "t.csv:2: a control character", 0},
        {QByteArray("a,4,0,1,1,u16\x01\n"), "t.csv:1: a control character", 0},
        {QByteArray("a,4,0,1,1,u16\n\x1b[2Jb,4,2,1,1,u16\n"), "t.csv:2: a control character", 0},
        {QByteArray("\xEF\xBB\xBFlabel,area,address,count,station,type\na,4,0,1,1,u16\n"), "", 1},
        {QByteArray("a,4,0,1,1,u16\r\nb,4,2,1,1,u16\r\n"), "", 2},
        {QByteArray("a,4,0,1,1,u16\rb,4,2,1,1,u16\rc,4,x,1,1,u16\r"), "t.csv:3: address \"x\"", 0},
        {QByteArray("a,4,0,1,1,u16\tb"), "t.csv:1: unknown display type", 0},
    };
    // The process id in the name keeps test runs at the same time from writing each other's file.
    const QString path =
        QStringLiteral("%1/hostile-%2.csv").arg(QDir::tempPath()).arg(QCoreApplication::applicationPid());
    for (const Case& c : cases) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.text);
        // Closing flushes the buffered bytes; without it the reader below could find a short or
        // empty file.
        f.close();
        std::vector<Tag> t;
        QString error;
        const bool ok = tags::readTagFile(path, &t, &error);
        // Messages start with the path, which changes from run to run, so it is swapped for a
        // fixed name before the comparison.
        error.replace(path, "t.csv");
        // An empty expected error stands for a file that must be accepted; only then does the
        // case's tag count mean anything.
        EXPECT_EQ(ok, *c.error == 0) << c.text.toStdString() << " -> " << error.toStdString();
        if (ok)
            EXPECT_EQ(t.size(), c.tags) << c.text.toStdString();
        else
            EXPECT_TRUE(error.startsWith(c.error)) << c.text.toStdString() << " -> " << error.toStdString();
    }
    QFile::remove(path);
    // Opening a FIFO for reading blocks until some process opens it for writing. A reader that
    // opened first and looked at the file type later would hang this test instead of failing it.
    const QString fifo = path + ".fifo";
    ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    struct Refused {
        QString path;
        const char* error;
    };
    const Refused refused[] = {
        {"/dev/zero", "/dev/zero:0: not a regular file"},
        {fifo, ":0: not a regular file"},
        {QDir::tempPath(), ":0: not a regular file"},
        {"/nonexistent/tags.csv", "/nonexistent/tags.csv:0: no such file"},
    };
    for (const Refused& r : refused) {
        std::vector<Tag> t;
        QString error;
        EXPECT_FALSE(tags::readTagFile(r.path, &t, &error)) << r.path.toStdString();
        EXPECT_TRUE(error.contains(r.error)) << r.path.toStdString() << " -> " << error.toStdString();
    }
    // mkfifo fails if the name exists, so a leftover would break a later run that got the same
    // process id.
    QFile::remove(fifo);
    // Past the cap: a sparse file, so nothing of its size is written.
    QFile big(path);
    ASSERT_TRUE(big.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // One byte over the cap is the smallest size that must be refused.
    ASSERT_TRUE(big.resize(tags::kMaxTagFileBytes + 1));
    big.close();
    std::vector<Tag> t;
    QString error;
    EXPECT_FALSE(tags::readTagFile(path, &t, &error));
    EXPECT_TRUE(error.contains(":0: larger than 16 MB")) << error.toStdString();
    QFile::remove(path);
}

TEST(Areas, NamesAndNumbers)
{
    struct Case {
        const char* text;
        int area;
    };
    // Names are matched without regard to case, and short forms such as "hr" work as well. Digits
    // are checked against the range, so "6" is unknown. A result of -1 means unknown, and the text
    // "-1" gives it for that reason too.
    const Case cases[] = {{"0", 0},     {"input", 0},   {"coil", 1},          {"input-coil", 2},
                          {"inreg", 3}, {"HOLDING", 4}, {"inreg-holding", 5}, {"hr", 4},
                          {"6", -1},    {"-1", -1},     {"register", -1}};
    for (const Case& c : cases) EXPECT_EQ(tags::parseArea(c.text), c.area) << c.text;
    // The names written out must be names the parser takes back, for each area from 0 to 5.
    for (int a = 0; a < 6; ++a) EXPECT_EQ(tags::parseArea(tags::areaName(a)), a);
}

// Builds a tag without a file for the tests of values and blocks. Address, station, byte order and
// scaling keep the defaults of Tag, so a test that depends on one of them sets it itself.
Tag tagOf(int area, DisplayType type, int count)
{
    Tag t;
    t.label = "t";
    t.area = area;
    t.type = type;
    t.count = count;
    return t;
}

TEST(Values, RoundTripThroughTheDriversByteOrder)
{
    // Words low byte first; 32-bit values with the high word first.
    struct Case {
        DisplayType type;
        const char* text;
        QByteArray bytes;
        const char* shown;
    };
    // 305419896 is 0x12345678: the high word 0x1234 comes first as 34 12, then 0x5678 as 78 56.
    // The float 1.5 is 0x3FC00000, which gives C0 3F 00 00. The hex type also takes decimal input
    // but shows four digits, so "16" comes back as 0x0010.
    const Case cases[] = {
        {DisplayType::S16, "-1", bytes({0xFF, 0xFF}), "-1"},
        {DisplayType::S16, "4660", bytes({0x34, 0x12}), "4660"},
        {DisplayType::U16, "65535", bytes({0xFF, 0xFF}), "65535"},
        {DisplayType::Hex, "0x1234", bytes({0x34, 0x12}), "0x1234"},
        {DisplayType::Hex, "16", bytes({0x10, 0x00}), "0x0010"},
        {DisplayType::S32, "-2", bytes({0xFF, 0xFF, 0xFE, 0xFF}), "-2"},
        {DisplayType::U32, "305419896", bytes({0x34, 0x12, 0x78, 0x56}), "305419896"},
        {DisplayType::Float, "1.5", bytes({0xC0, 0x3F, 0x00, 0x00}), "1.5"},
        {DisplayType::Float, "-0.25", bytes({0x80, 0xBE, 0x00, 0x00}), "-0.25"},
    };
    for (const Case& c : cases) {
        const Tag tag = tagOf(4, c.type, 1);
        QByteArray b;
        QString error;
        ASSERT_TRUE(tags::encodeValues(tag, {c.text}, &b, &error)) << c.text << error.toStdString();
        EXPECT_EQ(b, c.bytes) << c.text;
        // Decodes the expected bytes and not the encoder's output, so a mistake made alike in both
        // directions can't cancel out.
        EXPECT_EQ(tags::formatValues(tag, c.bytes), QStringList{c.shown}) << c.text;
    }
    // Each bit takes a whole byte of 0 or 1 in the data. The words "on" and "off" are accepted as
    // input, but the value is shown as a digit.
    const Tag bits = tagOf(1, DisplayType::Bit, 3);
    QByteArray b;
    QString error;
    ASSERT_TRUE(tags::encodeValues(bits, {"1", "off", "on"}, &b, &error));
    EXPECT_EQ(b, bytes({1, 0, 1}));
    EXPECT_EQ(tags::formatValues(bits, b), (QStringList{"1", "0", "1"}));
}

TEST(Values, ByteOrderSuffixesAndAliasesFromTheFile)
{
    // Covers the short suffixes, where "lo" means Cdab and "hi" means Abcd, the four-letter ones
    // in either case, and the alias "double" for F64.
    const std::vector<Tag> t = parsedTags("a,4,0,1,1,float-lo\nb,4,4,1,1,u32-hi\nc,4,8,1,1,s32\n"
                                          "d,4,12,1,1,u64-badc\ne,4,20,3,1,string\nf,4,30,2,1,double\n"
                                          "g,4,40,1,1,S16-DCBA\n");
    struct Case {
        DisplayType type;
        bool given;
        tags::ByteOrder order;
        int units;
    };
    // A type without a suffix leaves the order as not given. A string is the exception: it counts
    // as given, with Abcd. For numbers the units are count times words per value, so two doubles
    // make 8; for a string the count is already in registers, so 3 stays 3.
    const Case cases[] = {
        {DisplayType::Float, true, tags::ByteOrder::Cdab, 2},  {DisplayType::U32, true, tags::ByteOrder::Abcd, 2},
        {DisplayType::S32, false, tags::ByteOrder::Abcd, 2},   {DisplayType::U64, true, tags::ByteOrder::Badc, 4},
        {DisplayType::String, true, tags::ByteOrder::Abcd, 3}, {DisplayType::F64, false, tags::ByteOrder::Abcd, 8},
        {DisplayType::S16, true, tags::ByteOrder::Dcba, 1},
    };
    // Must be an ASSERT: the loop uses one index for both lists and would run past the end of the
    // shorter one.
    ASSERT_EQ(t.size(), std::size(cases));
    for (size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(t[i].type, cases[i].type) << t[i].label.toStdString();
        EXPECT_EQ(t[i].byteOrderGiven, cases[i].given) << t[i].label.toStdString();
        // Where no order was given, the one in the table is only a filler and is not compared.
        if (cases[i].given) {
            EXPECT_EQ(t[i].byteOrder, cases[i].order) << t[i].label.toStdString();
        }
        EXPECT_EQ(t[i].units(), cases[i].units) << t[i].label.toStdString();
    }
}

// Registers as the device holds them, low byte first as GetRegisterData gives them.
QByteArray registers(std::initializer_list<int> words)
{
    QByteArray b;
    for (int w : words) {
        b.append(char(w & 0xFF));
        b.append(char(w >> 8));
    }
    return b;
}

// Every type in every byte order: the write's bytes and the value read back.
TEST(Values, TypesInEveryByteOrderReadAndWrite)
{
    using tags::ByteOrder;
    // When shown is null, the value must read back exactly as the text that was written.
    struct Case {
        DisplayType type;
        ByteOrder order;
        int count;
        const char* text;
        QByteArray registers;
        const char* shown;
    };
    // In 1, 2, 3, 4 as a 64-bit value, Abcd reads 0x0001000200030004. Cdab reverses the words,
    // Badc swaps the bytes in each word, and Dcba does both. A one-word type has no words to
    // reverse, so Cdab equals Abcd there and Dcba equals Badc: -2 is 0xFFFE in the first pair and
    // 0xFEFF in the second. Strings put the first character in the high byte and fill up with NUL.
    // Their leading spaces and commas survive, while a trailing space is written but not shown.
    const Case cases[] = {
        // Holding 1..4 = 1, 2, 3, 4 in the four orders.
        {DisplayType::U64, ByteOrder::Abcd, 1, "281483566841860", registers({1, 2, 3, 4}), nullptr},
        {DisplayType::U64, ByteOrder::Cdab, 1, "1125912791875585", registers({1, 2, 3, 4}), nullptr},
        {DisplayType::U64, ByteOrder::Badc, 1, "72059793111516160", registers({1, 2, 3, 4}), nullptr},
        {DisplayType::U64, ByteOrder::Dcba, 1, "288233674720149760", registers({1, 2, 3, 4}), nullptr},
        {DisplayType::U64, ByteOrder::Abcd, 1, "18446744073709551615", registers({0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}),
         nullptr},
        {DisplayType::U64, ByteOrder::Abcd, 1, "0xFF", registers({0, 0, 0, 0xFF}), "255"},
        {DisplayType::S64, ByteOrder::Cdab, 1, "-2", registers({0xFFFE, 0xFFFF, 0xFFFF, 0xFFFF}), nullptr},
        {DisplayType::S64, ByteOrder::Abcd, 1, "-9223372036854775808", registers({0x8000, 0, 0, 0}), nullptr},
        {DisplayType::S64, ByteOrder::Dcba, 1, "9223372036854775807", registers({0xFFFF, 0xFFFF, 0xFFFF, 0xFF7F}),
         nullptr},
        {DisplayType::U32, ByteOrder::Abcd, 1, "65538", registers({1, 2}), nullptr},
        {DisplayType::U32, ByteOrder::Cdab, 1, "131073", registers({1, 2}), nullptr},
        {DisplayType::U32, ByteOrder::Badc, 1, "16777728", registers({1, 2}), nullptr},
        {DisplayType::U32, ByteOrder::Dcba, 1, "33554688", registers({1, 2}), nullptr},
        {DisplayType::S32, ByteOrder::Badc, 1, "-2", registers({0xFFFF, 0xFEFF}), nullptr},
        {DisplayType::S16, ByteOrder::Abcd, 1, "-2", registers({0xFFFE}), nullptr},
        {DisplayType::S16, ByteOrder::Cdab, 1, "-2", registers({0xFFFE}), nullptr},
        {DisplayType::S16, ByteOrder::Badc, 1, "-2", registers({0xFEFF}), nullptr},
        {DisplayType::U16, ByteOrder::Dcba, 1, "1", registers({0x0100}), nullptr},
        {DisplayType::Hex, ByteOrder::Badc, 1, "0x1234", registers({0x3412}), nullptr},
        {DisplayType::Float, ByteOrder::Abcd, 1, "1.5", registers({0x3FC0, 0}), nullptr},
        {DisplayType::Float, ByteOrder::Cdab, 1, "1.5", registers({0, 0x3FC0}), nullptr},
        {DisplayType::Float, ByteOrder::Badc, 1, "1.5", registers({0xC03F, 0}), nullptr},
        {DisplayType::Float, ByteOrder::Dcba, 1, "1.5", registers({0, 0xC03F}), nullptr},
        {DisplayType::F64, ByteOrder::Abcd, 1, "1.5", registers({0x3FF8, 0, 0, 0}), nullptr},
        {DisplayType::F64, ByteOrder::Cdab, 1, "-2", registers({0, 0, 0, 0xC000}), nullptr},
        {DisplayType::F64, ByteOrder::Badc, 1, "1.5", registers({0xF83F, 0, 0, 0}), nullptr},
        {DisplayType::F64, ByteOrder::Dcba, 1, "0.1", registers({0x9A99, 0x9999, 0x9999, 0xB93F}), nullptr},
        {DisplayType::String, ByteOrder::Abcd, 2, "ABC", registers({0x4142, 0x4300}), nullptr},
        {DisplayType::String, ByteOrder::Badc, 2, "ABC", registers({0x4241, 0x0043}), nullptr},
        {DisplayType::String, ByteOrder::Cdab, 2, "ABCD", registers({0x4344, 0x4142}), nullptr},
        {DisplayType::String, ByteOrder::Dcba, 2, "ABCD", registers({0x4443, 0x4241}), nullptr},
        {DisplayType::String, ByteOrder::Abcd, 3, " a,b ", registers({0x2061, 0x2C62, 0x2000}), " a,b"},
        {DisplayType::String, ByteOrder::Abcd, 2, "", registers({0, 0}), nullptr},
    };
    for (const Case& c : cases) {
        Tag tag = tagOf(4, c.type, c.count);
        tag.byteOrder = c.order;
        const std::string what = tags::displayTypeName(c.type).toStdString() + "-" +
                                 tags::byteOrderName(c.order).toStdString() + " " + c.text;
        QByteArray b;
        QString error;
        // ASSERT ends the whole test at the first text that can't be encoded, since there would be
        // no bytes to compare.
        ASSERT_TRUE(tags::encodeValues(tag, {c.text}, &b, &error)) << what << ": " << error.toStdString();
        // Compared as hex, so a failure prints readable digits rather than raw bytes.
        EXPECT_EQ(b.toHex(), c.registers.toHex()) << what;
        const QStringList shown = tags::formatValues(tag, c.registers);
        // value(0) gives an empty string for an empty list where an index would be out of range,
        // so the case fails in the normal way.
        EXPECT_EQ(shown.value(0), QString(c.shown ? c.shown : c.text)) << what;
        // A string tag is one value however many registers its count covers; the other types give
        // one text per count.
        EXPECT_EQ(shown.size(), tags::isStringType(c.type) ? 1 : c.count) << what;
    }
    // A string's trailing NULs and spaces go; control characters show as "?".
    Tag text = tagOf(4, DisplayType::String, 3);
    // The bytes are A, B, line feed, two spaces and a NUL. The spaces and the NUL go because they
    // are at the end. The line feed stays, as it is neither, and becomes the "?".
    EXPECT_EQ(tags::formatValues(text, registers({0x4142, 0x0A20, 0x2000})), QStringList{"AB?"});
}

// Area 4 word 0 goes out as 40001: the highest word is 25534, and nothing
// may wrap to register 0 unless asked to.
TEST(Reach, RegistersPast65535AreRefusedWithTheAreasBase)
{
    struct Case {
        const char* line;
        bool wrap;
        const char* problem;
    };
    // The register is the area's base plus the word, and the last one must not pass 65535: 51068
    // is word 25534, and 40001 + 25534 = 65535. Bits are judged by the bytes a read fetches.
    // 6940.7 is bit 55527, the last of its byte, so the read covers bits 55520..55535 as well, and
    // with base 10001 the final bit is register 65536. Bit 55526 needs only its own byte and
    // passes.
    const Case cases[] = {
        {"a,4,51068,1,1,u16", false, ""},  // word 25534: register 65535
        {"a,4,51070,1,1,u16", false, "base 40001 + word), past 65535; holding reaches word 25534"},
        {"a,holding,0,32768,1,float", false, "registers 40001..105536"},
        {"a,4,51066,1,1,float", false, ""},  // words 25533..25534
        {"a,4,51068,1,1,float", false, "registers 65535..65536"},
        {"a,3,71068,1,1,u16", false, ""},  // word 35534: register 65535
        {"a,3,71070,1,1,u16", false, "inreg reaches word 35534"},
        {"a,5,71034,1,1,u16", false, ""},  // read at 30017: word 35518
        {"a,5,71038,1,1,u16", false, "base 30017"},
        {"a,0,6940.6,1,1,bit", false, ""},                   // byte 6940: registers 65521..65528
        {"a,0,6940.7,1,1,bit", false, "bits 55520..55535"},  // ends its byte: the next is read too
        {"a,0,6941.0,1,1,bit", false, "(in whole bytes)"},
        {"a,1,8190.7,1,1,bit", false, "base 1 + bit"},  // bit 65527 ends a byte: one more is read
        {"a,1,8190.6,1,1,bit", false, ""},
        {"a,4,51070,1,1,u16", true, ""},                 // register 0, asked for
        {"a,4,51068,1,1,float", true, "and back to 0"},  // 65535 and 0 in one request
    };
    for (const Case& c : cases) {
        // Takes a copy, because the vector the tag sits in is a temporary that ends with this
        // statement.
        const Tag tag = parsedTags(c.line)[0];
        QString problem;
        const bool reachable = tags::readReachable(tag, devicemap::Map::Plc, c.wrap, &problem);
        EXPECT_EQ(reachable, *c.problem == 0) << c.line << " -> " << problem.toStdString();
        if (!reachable) {
            EXPECT_TRUE(problem.contains(c.problem) && problem.startsWith("tag a: "))
                << c.line << " -> " << problem.toStdString();
        }
    }
    // Area 5 is written 10000 registers higher than it is read.
    const Tag ih = parsedTags("a,5,51034,2,1,u16")[0];  // words 25517..25518
    QString problem;
    EXPECT_TRUE(tags::readReachable(ih, devicemap::Map::Plc, false, &problem));
    EXPECT_TRUE(tags::writeReachable(ih, 2, devicemap::Map::Plc, false, &problem));
    // One word further on, at 25519, the write would need register 65536 while the read has plenty
    // of room. Reading and writing therefore have to be checked separately, and a tag may pass one
    // and fail the other.
    const Tag ih2 = parsedTags("a,5,51038,1,1,u16")[0];
    EXPECT_FALSE(tags::writeReachable(ih2, 1, devicemap::Map::Plc, false, &problem));
    EXPECT_TRUE(problem.contains("base 40017")) << "read fine, written past 65535";
    EXPECT_TRUE(tags::readReachable(ih2, devicemap::Map::Plc, false, &problem));
}

// Two U16 values need four bytes and only two are there, so the second is 0. With no bytes at all
// both bits read as 0. Short data must not be read past its end, and the number of texts still
// matches the count.
TEST(Values, ShortByteStringsReadAsZero)
{
    EXPECT_EQ(tags::formatValues(tagOf(4, DisplayType::U16, 2), bytes({0x05, 0x00})), (QStringList{"5", "0"}));
    EXPECT_EQ(tags::formatValues(tagOf(0, DisplayType::Bit, 2), QByteArray()), (QStringList{"0", "0"}));
}

TEST(Values, OutOfRangeOrTooManyAreRefused)
{
    struct Case {
        DisplayType type;
        int count;
        QStringList values;
    };
    // Most numbers here sit one step outside their type's range; 1e39 is above the largest float,
    // about 3.4e38. The number of values must equal the count, so both two values and none are
    // refused for count 1. "ABC" needs three bytes where one register holds two. The euro sign
    // takes three bytes in UTF-8 and two registers hold four, so it is not refused for its length.
    const Case cases[] = {
        {DisplayType::S16, 1, {"32768"}},     {DisplayType::U16, 1, {"-1"}},
        {DisplayType::Hex, 1, {"0x10000"}},   {DisplayType::U32, 1, {"-1"}},
        {DisplayType::Float, 1, {"x"}},       {DisplayType::Float, 1, {"1e39"}},
        {DisplayType::U16, 1, {"1", "2"}},    {DisplayType::U16, 1, {}},
        {DisplayType::U64, 1, {"-1"}},        {DisplayType::S64, 1, {"9223372036854775808"}},
        {DisplayType::F64, 1, {"inf"}},       {DisplayType::String, 1, {"ABC"}},
        {DisplayType::String, 2, {"\u20ac"}},
    };
    for (const Case& c : cases) {
        QByteArray b;
        QString error;
        EXPECT_FALSE(tags::encodeValues(tagOf(4, c.type, c.count), c.values, &b, &error))
            << c.values.join(",").toStdString();
        EXPECT_FALSE(error.isEmpty());
    }
    QByteArray b;
    QString error;
    EXPECT_FALSE(tags::encodeValues(tagOf(1, DisplayType::Bit, 1), {"2"}, &b, &error));
    // Past 64 bits: refused with the type's range, never taken as 0.
    struct Limit {
        DisplayType type;
        const char* text;
        const char* range;
    };
    // 18446744073709551616 is 2^64, and 0x10000000000000000 is the same number in hex. Cut to
    // their low 32 bits both would be 0, a valid value, and the write would go out wrong without
    // an error.
    const Limit limits[] = {
        {DisplayType::U16, "99999999999999999999", "(0..65535 or 0x0..0xFFFF)"},
        {DisplayType::S16, "-99999999999999999999", "(-32768..32767)"},
        {DisplayType::U32, "18446744073709551616", "(0..4294967295)"},
        {DisplayType::S32, "0x10000000000000000", "(-2147483648..2147483647)"},
    };
    for (const Limit& l : limits) {
        EXPECT_FALSE(tags::encodeValues(tagOf(4, l.type, 1), {l.text}, &b, &error)) << l.text;
        EXPECT_TRUE(error.contains(l.range)) << l.text << " -> " << error.toStdString();
    }
}

TEST(Blocks, OverlapOfReadBlocksAndTags)
{
    // The pointers in the cases refer to these two tags, so they must outlive the table.
    Tag word = tagOf(4, DisplayType::Float, 1);  // words 100 and 101
    word.address = 100;
    Tag bit = tagOf(0, DisplayType::Bit, 3);  // bits 13..15
    bit.address = 13;
    struct Case {
        int area, address, count;
        const Tag* tag;
        bool overlaps;
    };
    // Blocks are half-open: 10 words from 90 end at 99 and miss word 100, while 11 reach it. In a
    // bit area the address is a bit but the count is in bytes, so {0, 8, 1} covers bits 8..15 and
    // meets the tag at 13..15. A count of 0 covers nothing, and equal addresses in another area
    // don't overlap.
    const Case cases[] = {
        {4, 90, 10, &word, false}, {4, 90, 11, &word, true},  {4, 101, 1, &word, true}, {4, 102, 5, &word, false},
        {3, 100, 2, &word, false}, {4, 100, 0, &word, false}, {0, 8, 1, &bit, true},    {0, 0, 1, &bit, false},
        {0, 16, 1, &bit, false},   {1, 8, 1, &bit, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tags::blockOverlaps(c.area, c.address, c.count, *c.tag), c.overlaps)
            << c.area << " " << c.address << " " << c.count;
}

}  // namespace

// The driver cuts an entry longer than a request every blockSize words; the
// host gives it entries of whole values, so that no value comes from two
// replies, where a request can hold one.
TEST(ReadList, NoValueIsCutBetweenTwoRequests)
{
    struct Case {
        const char* line;
        int blockSize;
        std::vector<int> counts;  // of the entries, in units
        std::vector<int> starts;
    };
    // An entry takes as many whole values as fit in a request. With 30 words and four-word values
    // that is 7 values or 28 words, so 40 words split into 28 and 12. With 5 words and two-word
    // floats it is 4, then 2, and the second entry starts at word 10 + 4 = 14. When even one value
    // is wider than a request, the tag stays one entry.
    const Case cases[] = {
        {"a,4,0,10,1,u64", 30, {28, 12}, {0, 28}},
        {"a,4,20,3,1,float", 5, {4, 2}, {10, 14}},
        {"a,4,0,40,1,u16", 32, {32, 8}, {0, 32}},
        {"a,4,0,2,1,u64", 32, {8}, {0}},
        {"a,4,0,5,1,string", 5, {5}, {0}},
        {"a,1,0.0,300,1,bit", 4, {300}, {0}},  // the driver shapes bit reads itself
        {"a,4,0,9,1,string", 8, {9}, {0}},     // wider than a request: the driver's cuts
        {"a,4,0,2,1,u32", 1, {4}, {0}},
    };
    for (const Case& c : cases) {
        const std::vector<Tag> t = parsedTags(c.line);
        const QList<VarDesc> list = readListOf(t, c.blockSize);
        // The loop below indexes the expected lists by the entries found, so a wrong number of
        // entries has to stop the test here.
        ASSERT_EQ(list.size(), int(c.counts.size())) << c.line;
        for (int i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].count, c.counts[size_t(i)]) << c.line;
            QString reason;
            // An entry carries its address as text. Parsing it back checks that the text is in the
            // driver's form and also points at the right word.
            EXPECT_EQ(tags::parseAddress(t[0].area, list[i].addressText, &reason), c.starts[size_t(i)]) << c.line;
        }
    }
}

TEST(TagFile, ScaleOffsetAndUnitFollowTheType)
{
    // Fields 7 to 9 are scale, offset and unit. They go by position when there is no header, so a
    // unit without scaling needs the empty fields before it. A bit tag may have a unit even though
    // it can't be scaled.
    const std::vector<Tag> t = parsedTags("a,4,r1,1,1,s16,0.1,,bar\n"
                                          "b,4,r2,1,1,u16,,,%\n"
                                          "c,4,r3,1,1,u16\n"
                                          "d,4,r4,1,1,float,2.5,-40\n"
                                          "e,1,r1,1,1,bit,,,on/off\n");
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0].scale, 0.1);
    EXPECT_EQ(t[0].offset, 0);
    EXPECT_EQ(t[0].unit, "bar");
    EXPECT_EQ(t[1].scale, 1) << "an empty field keeps its default";
    EXPECT_EQ(t[1].unit, "%");
    EXPECT_EQ(t[2].scale, 1);
    EXPECT_TRUE(t[2].unit.isEmpty());
    EXPECT_EQ(t[3].offset, -40);
    EXPECT_EQ(t[4].unit, "on/off");
    // A header names the columns, in any order, and the optional ones may be left out.
    const std::vector<Tag> h = parsedTags("Label,area,address,count,station,type,unit,scale\n"
                                          "f,4,r5,1,1,u16,degC,0.5\n");
    EXPECT_EQ(h[0].unit, "degC");
    EXPECT_EQ(h[0].scale, 0.5);
    EXPECT_EQ(h[0].offset, 0);
    struct Case {
        const char* text;
        const char* reason;
    };
    // The number in front of each reason is the line: 1 for a fault in the header, 2 for one in a
    // tag. Scale 0 is refused because a write divides by the scale. With a header, the number of
    // fields must match the columns it names, not the general 6 to 9.
    const Case cases[] = {
        {"a,4,0,1,1,u16,0", "2: scale \"0\" is not a number other than 0"},
        {"a,4,0,1,1,u16,x", "2: scale \"x\""},
        {"a,4,0,1,1,u16,1,nan", "2: offset \"nan\""},
        {"a,4,0,1,1,hex,2", "2: scale and offset need a number type, not hex"},
        {"a,1,0.0,1,1,bit,,1", "not bit"},
        {"a,4,0,1,1,string,0.1", "not string"},
        {"a,4,0,1,1,u16,1,0,bar,x", "2: expected 6 to 9 fields"},
        {"label,area,address,count,station,kind", "1: unknown column \"kind\""},
        {"label,area,address,count,station", "1: the header names no column \"type\""},
        {"label,area,address,count,station,type,unit,unit", "1: column \"unit\" named twice"},
        {"label,area,address,count,station,type\nb,4,0,1,1,u16,2",
         "2: expected 6 fields (label,area,address,count,station,type), found 7"},
    };
    for (const Case& c : cases) {
        const bool header = QString(c.text).startsWith("label");
        const QString text =
            header ? QString("%1\nok,4,0,1,1,u16\n").arg(c.text) : QString("ok,4,2,1,1,u16\n%1\n").arg(c.text);
        // This variable has the same name as the namespace. The calls below still work, because a
        // name in front of "::" is looked up among namespaces, types and templates only.
        std::vector<Tag> tags;
        QString error;
        EXPECT_FALSE(tags::parseTagText(text, "s.csv", &tags, &error)) << "accepted: " << c.text;
        EXPECT_TRUE(error.contains(c.reason)) << c.text << " -> " << error.toStdString();
    }
}

// Shown as raw * scale + offset with the decimals the scale implies; a
// write takes the inverse, rounded to the nearest raw value, and a value
// out of range is refused with the range in the tag's units.
TEST(Values, ScaledValuesShowAndWriteInTheTagsUnits)
{
    struct Case {
        DisplayType type;
        double scale, offset;
        QByteArray read;
        const char* shown;
        const char* written;  // in the tag's units
        QByteArray bytes;     // what the write puts there; empty: refused
        const char* refusal;  // the range the refusal names
    };
    // A write computes (value - offset) / scale and rounds: -23.46 / 0.1 is about -234.6, so raw
    // -235, or 0xFF15. The range check is on the raw value: -40.01 with offset -40 gives raw -1,
    // which U16 can't hold. A negative scale turns the range round, so the lower limit comes from
    // the highest raw value: 100 - 2147483647 = -2147483547. An offset can add decimals too, as
    // 0.5 does with scale 1.
    const Case cases[] = {
        {DisplayType::S16, 0.1, 0, registers({234}), "23.4", "23.44", registers({234}), nullptr},
        {DisplayType::S16, 0.1, 0, registers({0xFF16}), "-23.4", "-23.46", registers({0xFF15}), nullptr},
        {DisplayType::S16, 0.1, 0, registers({0}), "0.0", "3276.8", {}, "(-3276.8..3276.7 bar)"},
        {DisplayType::U16, 0.01, -40, registers({5000}), "10.00", "10", registers({5000}), nullptr},
        {DisplayType::U16, 0.01, -40, registers({0}), "-40.00", "-40.01", {}, "(-40.00..615.35 bar)"},
        {DisplayType::U16, 2, 0, registers({3}), "6", "7", registers({4}), nullptr},  // 3.5 rounds to 4
        {DisplayType::U16, 1, 0.5, registers({1}), "1.5", "65535.5", registers({0xFFFF}), nullptr},
        {DisplayType::S32, -1, 100, registers({0, 1}), "99", "100", registers({0, 0}), nullptr},
        {DisplayType::S32, -1, 100, registers({0, 0}), "100", "-2147483548", {}, "(-2147483547..2147483748 bar)"},
        {DisplayType::U64, 0.001, 0, registers({0, 0, 0x12, 0xD687}), "1234.567", "1234.5674",
         registers({0, 0, 0x12, 0xD687}), nullptr},
        {DisplayType::Float, 10, 0, registers({0x3FC0, 0}), "15", "15", registers({0x3FC0, 0}), nullptr},
        {DisplayType::F64, 0.5, 1, registers({0x4000, 0, 0, 0}), "2", "2", registers({0x4000, 0, 0, 0}), nullptr},
    };
    for (const Case& c : cases) {
        Tag tag = tagOf(4, c.type, 1);
        tag.label = "p";
        tag.scale = c.scale;
        tag.offset = c.offset;
        tag.unit = "bar";
        const std::string what =
            tags::displayTypeName(c.type).toStdString() + " x" + std::to_string(c.scale) + " " + c.written;
        // Read and write have their own bytes in the table, because a written value may be rounded
        // to a different raw value than the one read.
        EXPECT_EQ(tags::formatValues(tag, c.read), QStringList{c.shown}) << what;
        QByteArray b;
        QString error;
        const bool written = tags::encodeValues(tag, {c.written}, &b, &error);
        // Empty bytes mark a case that must be refused, so this one comparison covers both
        // outcomes.
        EXPECT_EQ(written, !c.bytes.isEmpty()) << what << ": " << error.toStdString();
        if (written) {
            EXPECT_EQ(b.toHex(), c.bytes.toHex()) << what;
        }
        // The limits in the message are scaled and carry the unit, so they can be compared
        // directly with the value that was typed in.
        if (c.refusal) {
            EXPECT_TRUE(error.contains(c.refusal)) << what << ": " << error.toStdString();
        }
    }
}
