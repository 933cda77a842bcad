#ifndef MORVATIC_HOST_TABLE_LAYOUT_H
#define MORVATIC_HOST_TABLE_LAYOUT_H

#include <QString>

// The live table's layout for a terminal of a given size: the header line,
// the status line, the station block and the column heads stay at the top,
// the last messages at the bottom, and the tag rows get what is left.
namespace table {

constexpr int kFixedLines = 3;  // header, status, column heads
constexpr int kMessageLines = 3;

struct Columns {
    int label, station, area, address, value, age, failure;
};
// Widths of the columns for a terminal `width` characters wide; the value
// and last-failure columns share what the others leave.
Columns columnsFor(int width);
// text padded or cut to width characters; a cut one ends in the mark "…".
// Right-aligned with alignRight.
QString fit(const QString& text, int width, bool alignRight = false);
// text cut to width characters the same way, never padded.
QString cut(const QString& text, int width);
// How many station lines the station block shows under its head, in about a
// third of the window: all, or at least one and a line for "… N more stations".
int stationRows(int height, int stations);
// How many tag rows fit beside the station block's lines: all, or as many as
// leave a line for "… N more".
int tagRows(int height, int tags, int messages, int stationLines);

}  // namespace table

#endif
