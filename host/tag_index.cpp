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
void TagIndex::addCovered(const Group& g, int64_t start, int64_t end, std::vector<size_t>* out) const
{
    const size_t first = size_t(std::upper_bound(g.reach.begin(), g.reach.end(), start) - g.reach.begin());
    const size_t last = size_t(std::lower_bound(g.starts.begin(), g.starts.end(), end) - g.starts.begin());
    for (size_t k = first; k < last; ++k)
        if (g.ends[k] > start) out->push_back(g.tags[k]);
}

std::vector<size_t> TagIndex::covered(int station, int area, int blockAddress, int blockCount) const
{
    std::vector<size_t> out;
    if (blockCount <= 0) return out;
    const int64_t start = blockAddress;
    const int64_t end = tags::isBitArea(area) ? start + 8 * int64_t(blockCount) : start + blockCount;
    auto g = station < 0 ? groups_.begin()
                         : std::lower_bound(groups_.begin(), groups_.end(), station,
                                            [](const Group& x, int s) { return x.station < s; });
    for (; g != groups_.end() && (station < 0 || g->station == station); ++g)
        if (g->area == area) addCovered(*g, start, end, &out);
    std::sort(out.begin(), out.end());
    return out;
}
