/*
 * Matches two tag lists by label and then compares the other fields, so a renamed or edited tag
 * counts as new. carriedOver yields the old index for each tag, and changeOf counts from that
 * vector.
 */
#include "tag_reload.h"

#include <QHash>

namespace tagreload {

bool sameTag(const tags::Tag& a, const tags::Tag& b)
{
    return a.label == b.label && a.area == b.area && a.addressText == b.addressText && a.address == b.address &&
           a.count == b.count && a.station == b.station && a.type == b.type && a.byteOrder == b.byteOrder &&
           a.scale == b.scale && a.offset == b.offset && a.unit == b.unit && a.reference == b.reference;
}

std::vector<int> carriedOver(const std::vector<tags::Tag>& before, const std::vector<tags::Tag>& now)
{
    QHash<QString, int> byLabel;
    for (size_t i = 0; i < before.size(); ++i) byLabel.insert(before[i].label, int(i));
    std::vector<int> carried(now.size(), -1);
    for (size_t i = 0; i < now.size(); ++i) {
        const auto it = byLabel.constFind(now[i].label);
        if (it != byLabel.constEnd() && sameTag(before[size_t(*it)], now[i])) carried[i] = *it;
    }
    return carried;
}

Change changeOf(const std::vector<int>& carried, size_t before)
{
    Change c;
    for (int from : carried) (from >= 0 ? c.kept : c.added)++;
    // With 5 tags before and 3 kept, 2 were removed; an edited tag counts both here and as added.
    c.removed = int(before) - c.kept;
    return c;
}

}  // namespace tagreload
