/*
 * Sorts the tags into groups by station and area once, then answers block lookups by bisecting a
 * group's arrays. candidates narrows a group to an index range, and forEachCovered drops those in
 * it that end too early. The results are positions in the tag list given to the constructor, so a
 * changed list needs a new index.
 */
#include "tag_index.h"

#include <algorithm>
#include <numeric>

TagIndex::TagIndex(const std::vector<tags::Tag>& tagList)
{
    std::vector<size_t> order(tagList.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const tags::Tag& x = tagList[a];
        const tags::Tag& y = tagList[b];
        if (x.station != y.station) return x.station < y.station;
        if (x.area != y.area) return x.area < y.area;
        return x.address != y.address ? x.address < y.address : a < b;
    });
    for (size_t i : order) {
        const tags::Tag& tag = tagList[i];
        if (groups_.empty() || groups_.back().station != tag.station || groups_.back().area != tag.area)
            groups_.push_back({tag.station, tag.area, {}, {}, {}, {}});
        Group& g = groups_.back();
        const int64_t end = int64_t(tag.address) + tag.units();
        g.starts.push_back(tag.address);
        g.ends.push_back(end);
        g.reach.push_back(g.reach.empty() ? end : std::max(g.reach.back(), end));
        g.tags.push_back(i);
    }
}

// The tags that start before the block's end, from the first one whose
// reach passes the block's start: reach never falls, so both ends are found
// by bisection and only the tags between them are looked at.
TagIndex::Range TagIndex::candidates(const Group& g, int64_t start, int64_t end)
{
    // Tags over units 0..99 and 10..11 have reach 100 and 100, so a block from 50 keeps both as
    // candidates though the second ends at 12; the caller's test of ends removes it.
    return {size_t(std::upper_bound(g.reach.begin(), g.reach.end(), start) - g.reach.begin()),
            size_t(std::lower_bound(g.starts.begin(), g.starts.end(), end) - g.starts.begin())};
}

int64_t TagIndex::blockEnd(int area, int blockAddress, int blockCount)
{
    // A block of 2 bytes at bit 16 ends before bit 32.
    return tags::isBitArea(area) ? blockAddress + 8 * int64_t(blockCount) : blockAddress + int64_t(blockCount);
}

std::vector<TagIndex::Group>::const_iterator TagIndex::firstGroup(int station) const
{
    if (station < 0) return groups_.begin();
    return std::lower_bound(groups_.begin(), groups_.end(), station,
                            [](const Group& x, int s) { return x.station < s; });
}

std::vector<size_t> TagIndex::covered(int station, int area, int blockAddress, int blockCount) const
{
    std::vector<size_t> out;
    forEachCovered(station, area, blockAddress, blockCount, [&out](size_t i) { out.push_back(i); });
    // Groups deliver tags by address, station after station; this restores list order.
    std::sort(out.begin(), out.end());
    return out;
}
