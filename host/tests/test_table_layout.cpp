// The live table's layout.
#include "table_layout.h"
#include "tag_columns.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Table, ColumnsFillTheWindowWithoutPassingIt)
{
    const std::vector<table::Column>& columns = tagtable::layout();
    for (int width : {80, 120, 200}) {
        const std::vector<int> widths = table::widthsFor(columns, width);
        int used = int(columns.size()) - 1;
        for (size_t i = 0; i < columns.size(); ++i) {
            used += widths[i];
            EXPECT_GE(widths[i], int(std::strlen(columns[i].head))) << columns[i].head << " at " << width;
        }
        EXPECT_EQ(used, width) << width;
    }
}

TEST(Table, LongTextIsCutWithAMark)
{
    EXPECT_EQ(table::fit("pump", 6), "pump  ");
    EXPECT_EQ(table::fit("42", 4, true), "  42");
    EXPECT_EQ(table::fit("pump_speed", 6), QStringLiteral("pump_…"));
    EXPECT_EQ(table::cut("pump", 6), "pump");
    EXPECT_EQ(table::cut("pump_speed", 6), QStringLiteral("pump_…"));
    EXPECT_EQ(table::fit("x", 0), "");
}

TEST(Table, StationBlockTakesAboutAThirdOfTheWindow)
{
    struct Case {
        int height, stations, rows;
    };
    const Case cases[] = {
        {24, 1, 1},   {24, 7, 7},                 // head and seven lines: a third of 24
        {24, 8, 6},                               // one line for "… N more stations"
        {60, 12, 12}, {60, 100, 18}, {5, 12, 1},  // a tiny window: still one station, and the count
        {5, 2, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(table::stationRows(c.height, c.stations), c.rows) << c.height << " " << c.stations;
}

TEST(Table, RowsLeaveTheHeadTheStationsAndTheMessagesTheirLines)
{
    struct Case {
        int height, tags, messages, stationLines, rows;
    };
    const Case cases[] = {
        {24, 10, 0, 1, 10},                                                // all fit
        {24, 20, 0, 1, 20},                                                // exactly
        {24, 21, 0, 1, 19},                                                // one line for "… N more"
        {24, 10000, 6, 1, 16},                                             // three message lines at most
        {24, 10000, 0, 8, 12},                                             // a full station block
        {24, 13, 0, 8, 13},                                                // exactly, beside it
        {60, 10000, 1, 1, 54}, {60, 10000, 3, 13, 40}, {5, 100, 0, 1, 0},  // a tiny window: the count alone
        {5, 100, 0, 3, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(table::tagRows(c.height, c.tags, c.messages, c.stationLines), c.rows)
            << c.height << " " << c.tags << " " << c.stationLines;
}

}  // namespace
