// Address texts to bit and word numbers, inside the driver and through the host's export.
#include "driver_fixture.h"

#include <climits>

namespace {

struct AddressCase {
    int area;
    const char* text;
    int expected;
};

void PrintTo(const AddressCase& c, std::ostream* os)
{
    *os << "area " << c.area << " '" << c.text << "'";
}

const AddressCase kAddressCases[] = {
    // Bit areas: byte.bit.
    {0, "12.3", 99},
    {2, "0.0", 0},
    {1, "12", -1},   // no full stop
    {1, "", -1},
    {0, "12.", 96},  // empty parts count as 0
    {0, ".5", 5},
    {0, ".", 0},
    {0, "1.9", 17},     // bit part not limited to 0..7
    {0, "1.2.3", 10},   // only the first two parts
    {0, "a.b", 0},
    {0, "-1.0", -8},
    {0, "0.-3", -3},
    {1, "268435455.7", INT_MAX},    // largest bit number an int holds
    {1, "-268435456.0", INT_MIN},
    {1, "268435456.0", -1},         // beyond int: no valid address
    {1, "-268435456.-1", -1},
    {2, "2147483647.2147483647", -1},
    // Word areas: half-words.
    {3, "100", 50},
    {3, "101", 50},
    {3, "1", 0},
    {3, "abc", 0},
    {3, "-3", -1},
    {4, "12.3", 0},  // the full stop makes the text fail to convert
    {5, "2147483647", 1073741823},
    {5, "2147483648", 0},  // does not fit an int: fails to convert
    {4, "-2147483648", -1073741824},
    // Areas outside 0..5 take the word rule, negative ones too.
    {6, "100", 50},
    {-1, "100", 50},
    {-1, "12.3", 0},
    {INT_MIN, "7", 3},
};

class AddressTable : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressTable, ConvertsAndTheExportAgrees)
{
    const AddressCase& c = GetParam();
    QString text = QString::fromLatin1(c.text);
    EXPECT_EQ(StringAddressToInt(c.area, text), c.expected);
    EXPECT_EQ(PLCAddressChangeIntef(c.area, &text), c.expected);
    EXPECT_EQ(text, QString::fromLatin1(c.text));  // the host's text is left alone
}

INSTANTIATE_TEST_SUITE_P(Texts, AddressTable, ::testing::ValuesIn(kAddressCases));

}  // namespace
