// Fitting a table to a terminal: column widths from their rules, cells cut
// or padded to them, and how many rows of each block fit.
#ifndef MORVATIC_HOST_TABLE_LAYOUT_H
#define MORVATIC_HOST_TABLE_LAYOUT_H

#include <QString>
#include <QStringList>

#include <vector>

// The live table's layout for a terminal of a given size: the header line,
// the status line, the station block and the column heads stay at the top,
// the last messages at the bottom, and the tag rows get what is left.
namespace table {

constexpr int kFixedLines = 3;  // header, status, column heads
constexpr int kMessageLines = 3;

// How wide a column is in a window `width` characters wide. Fixed: `min`
// characters. Window: width * part / whole, kept within min..max. The rest
// is what those columns and the spaces between columns leave; Share: rest *
// part / whole, at least min; Rest: what the Share columns leave of it, at
// least min.
struct Width {
    enum class Rule { Fixed, Window, Share, Rest };
    Rule rule;
    int min;
    int max;
    int part;
    int whole;
};
constexpr Width fixedWidth(int n) { return {Width::Rule::Fixed, n, n, 1, 1}; }
constexpr Width windowShare(int part, int whole, int min, int max)
{
    return {Width::Rule::Window, min, max, part, whole};
}
constexpr Width restShare(int part, int whole, int min) { return {Width::Rule::Share, min, 0, part, whole}; }
constexpr Width restOfRest(int min) { return {Width::Rule::Rest, min, 0, 1, 1}; }

// One column of a table: its head, its width and its alignment, which the
// head shares with the cells.
struct Column {
    const char* head;
    Width width;
    bool alignRight;
};

// The widths of the columns in a window `width` characters wide.
std::vector<int> widthsFor(const std::vector<Column>& columns, int width);
// The cells fitted to their columns, one space between them.
QString tableLine(const QStringList& cells, const std::vector<Column>& columns, const std::vector<int>& widths);
// The columns' heads as a line.
QString headLine(const std::vector<Column>& columns, const std::vector<int>& widths);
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
