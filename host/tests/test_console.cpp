// The live table's layout.
#include "console.h"

#include <gtest/gtest.h>

namespace {

TEST(Table, ColumnsFillTheWindowWithoutPassingIt)
{
    for (int width : {80, 120, 200}) {
        const table::Columns c = table::columnsFor(width);
        // Seven columns have six gaps of one character between them, hence the 6.
        const int used = c.label + c.station + c.area + c.address + c.value + c.age + c.failure + 6;
        EXPECT_EQ(used, width) << width;
        EXPECT_GE(c.failure, 12) << "room for the column's head";
    }
}

TEST(Table, LongTextIsCutWithAMark)
{
    // fit pads to the width, on the left when its third argument is true, while cut only shortens.
    // The mark counts in the width: at 6, "pump_speed" keeps five characters and the mark.
    EXPECT_EQ(table::fit("pump", 6), "pump  ");
    EXPECT_EQ(table::fit("42", 4, true), "  42");
    EXPECT_EQ(table::fit("pump_speed", 6), QStringLiteral("pump_…"));
    EXPECT_EQ(table::cut("pump", 6), "pump");
    EXPECT_EQ(table::cut("pump_speed", 6), QStringLiteral("pump_…"));
    EXPECT_EQ(table::fit("x", 0), "");
}

TEST(Table, RowsLeaveTheHeadAndTheMessagesTheirLines)
{
    struct Case { int height, tags, messages, rows; };
    // Four lines are fixed, so 24 leave 20. With 10000 tags and 6 messages, 20 - 3 - 1 gives 16
    // rows.
    const Case cases[] = {
        {24, 10, 0, 10},     // all fit
        {24, 20, 0, 20},     // exactly
        {24, 21, 0, 19},     // one line for "… N more"
        {24, 10000, 6, 16},  // three message lines at most
        {60, 10000, 1, 54},
        {5, 100, 0, 0},      // a tiny window: the count alone
    };
    for (const Case& c : cases)
        EXPECT_EQ(table::tagRows(c.height, c.tags, c.messages), c.rows) << c.height << " " << c.tags;
}

}  // namespace
