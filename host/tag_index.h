// From a read block (station, area, address range) to the tags it covers,
// built once from the tag list, so that a reply costs in proportion to the
// tags it brings and not to the whole list.
#ifndef MORVATIC_HOST_TAG_INDEX_H
#define MORVATIC_HOST_TAG_INDEX_H

#include "tags.h"

#include <cstdint>
#include <vector>

class TagIndex {
public:
    explicit TagIndex(const std::vector<tags::Tag>& tagList);

    // Every tag of the station (any station for -1) that the block overlaps,
    // in the order of the tag list. The block is the driver's request: a bit
    // number and a count of bytes in a bit area, a word number and a count of
    // words in a word area (see tags::blockOverlaps).
    std::vector<size_t> covered(int station, int area, int blockAddress, int blockCount) const;
    // The same tags handed to f one by one, in no set order, without a list.
    template <typename F>
    void forEachCovered(int station, int area, int blockAddress, int blockCount, F f) const;

private:
    // One station's tags of one area, by first unit.
    struct Group {
        int station = 0, area = 0;
        std::vector<int64_t> starts, ends;  // units [start, end) of each tag, by start
        std::vector<int64_t> reach;         // the highest end among the tags up to each
        std::vector<size_t> tags;           // the tag's place in the list
    };
    // The range of g's tags that may overlap units [start, end).
    struct Range {
        size_t first, last;
    };
    static Range candidates(const Group& g, int64_t start, int64_t end);
    static int64_t blockEnd(int area, int blockAddress, int blockCount);
    std::vector<Group>::const_iterator firstGroup(int station) const;

    std::vector<Group> groups_;  // by station, then area
};

template <typename F>
void TagIndex::forEachCovered(int station, int area, int blockAddress, int blockCount, F f) const
{
    if (blockCount <= 0) return;
    const int64_t start = blockAddress;
    const int64_t end = blockEnd(area, blockAddress, blockCount);
    for (auto g = firstGroup(station); g != groups_.end() && (station < 0 || g->station == station); ++g) {
        if (g->area != area) continue;
        const Range r = candidates(*g, start, end);
        for (size_t k = r.first; k < r.last; ++k)
            if (g->ends[k] > start) f(g->tags[k]);
    }
}

#endif
