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

private:
    // One station's tags of one area, by first unit.
    struct Group {
        int station = 0, area = 0;
        std::vector<int64_t> starts, ends;  // units [start, end) of each tag, by start
        std::vector<int64_t> reach;         // the highest end among the tags up to each
        std::vector<size_t> tags;           // the tag's place in the list
    };
    void addCovered(const Group& g, int64_t start, int64_t end, std::vector<size_t>* out) const;

    std::vector<Group> groups_;  // by station, then area
};

#endif
