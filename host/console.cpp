#include "console.h"

#include "station_stats.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace {
const auto kStart = std::chrono::steady_clock::now();
}

QString Console::timestamp() { return stationstats::isoTime(stationstats::WallClock::now(), 6); }

int64_t Console::uptimeMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kStart).count();
}

namespace table {

Columns columnsFor(int width)
{
    Columns c{};
    c.label = std::max(16, std::min(32, width / 6));
    c.station = 3;
    c.area = 13;  // "inreg-holding"
    c.address = 8;
    c.age = 7;
    const int rest = std::max(0, width - (c.label + c.station + c.area + c.address + c.age + 6));
    c.failure = std::max(12, rest * 2 / 5);  // "last failure"
    c.value = std::max(6, rest - c.failure);
    return c;
}

QString fit(const QString& text, int width, bool alignRight)
{
    if (width <= 0) return QString();
    if (text.size() > width) return text.left(width - 1) + QChar(0x2026);
    return alignRight ? text.rightJustified(width) : text.leftJustified(width);
}

QString cut(const QString& text, int width)
{
    return text.size() > width ? fit(text, width) : text;
}

int stationRows(int height, int stations)
{
    const int room = std::max(2, height / 3 - 1);  // the head takes a line
    return stations <= room ? stations : room - 1;
}

int tagRows(int height, int tags, int messages, int stationLines)
{
    const int room = std::max(0, height - kFixedLines - stationLines - std::min(messages, kMessageLines));
    return tags <= room ? tags : std::max(0, room - 1);
}

}  // namespace table
