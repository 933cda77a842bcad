/*
 * Turns column rules and a window size into whole-character widths, fitted lines and row counts.
 * The vector from widthsFor has to go to both headLine and tableLine for heads and cells to line
 * up; both end in fit, which pads or cuts a cell to its width.
 */
#include "table_layout.h"

#include <algorithm>

namespace table {

std::vector<int> widthsFor(const std::vector<Column>& columns, int width)
{
    std::vector<int> widths(columns.size(), 0);
    int used = int(columns.size()) - 1;  // the spaces between columns
    for (size_t i = 0; i < columns.size(); ++i) {
        const Width& w = columns[i].width;
        if (w.rule == Width::Rule::Fixed) widths[i] = w.min;
        if (w.rule == Width::Rule::Window) widths[i] = std::max(w.min, std::min(w.max, width * w.part / w.whole));
        used += widths[i];
    }
    // Fixed and Window widths are summed first, since the shares are taken of what they leave.
    // With the tag columns at width 80, 61 are used and rest is 19: the Share column gets its
    // minimum of 12 and the Rest column 7.
    const int rest = std::max(0, width - used);
    int shared = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
        const Width& w = columns[i].width;
        if (w.rule != Width::Rule::Share) continue;
        widths[i] = std::max(w.min, rest * w.part / w.whole);
        shared += widths[i];
    }
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].width.rule == Width::Rule::Rest) widths[i] = std::max(columns[i].width.min, rest - shared);
    return widths;
}

QString tableLine(const QStringList& cells, const std::vector<Column>& columns, const std::vector<int>& widths)
{
    QStringList fitted;
    for (size_t i = 0; i < columns.size(); ++i) fitted << fit(cells.value(int(i)), widths[i], columns[i].alignRight);
    return fitted.join(QLatin1Char(' '));
}

QString headLine(const std::vector<Column>& columns, const std::vector<int>& widths)
{
    QStringList heads;
    for (const Column& c : columns) heads << QLatin1String(c.head);
    return tableLine(heads, columns, widths);
}

QString fit(const QString& text, int width, bool alignRight)
{
    if (width <= 0) return QString();
    if (text.size() > width) return text.left(width - 1) + QChar(0x2026);
    return alignRight ? text.rightJustified(width) : text.leftJustified(width);
}

QString cut(const QString& text, int width) { return text.size() > width ? fit(text, width) : text; }

int stationRows(int height, int stations)
{
    // At height 24 the room is 7 lines: 7 stations show in full, 8 show as 6 and a line for the
    // others.
    const int room = std::max(2, height / 3 - 1);  // the head takes a line
    return stations <= room ? stations : room - 1;
}

int tagRows(int height, int tags, int messages, int stationLines)
{
    const int room = std::max(0, height - kFixedLines - stationLines - std::min(messages, kMessageLines));
    return tags <= room ? tags : std::max(0, room - 1);
}

}  // namespace table
