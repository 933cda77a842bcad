// The index from a read block to the tags it covers, held against the
// plain overlap test over the whole list.
#include "tag_index.h"

#include <gtest/gtest.h>

namespace {

using tags::DisplayType;
using tags::Tag;

Tag tag(int station, int area, int address, int count, DisplayType type = DisplayType::U16)
{
    Tag t;
    t.station = station;
    t.area = area;
    t.address = address;
    t.count = count;
    t.type = tags::isBitArea(area) ? DisplayType::Bit : type;
    return t;
}

std::vector<size_t> byWalk(const std::vector<Tag>& list, int station, int area, int address, int count)
{
    std::vector<size_t> out;
    for (size_t i = 0; i < list.size(); ++i)
        if ((station < 0 || list[i].station == station) && tags::blockOverlaps(area, address, count, list[i]))
            out.push_back(i);
    return out;
}

// Overlapping tags, a long tag early in an area (its reach covers later
// blocks), 32-bit tags across a block's edge, bit tags in bytes, tags of
// other stations and areas at the same addresses, duplicates.
std::vector<Tag> fixture()
{
    return {
        tag(1, 4, 0, 1),     tag(1, 4, 1, 2, DisplayType::S32),
        tag(1, 4, 4, 100),   tag(1, 4, 63, 1),
        tag(1, 4, 64, 1),    tag(1, 4, 64, 1),
        tag(1, 4, 200, 1),   tag(1, 3, 0, 4),
        tag(2, 4, 0, 8),     tag(2, 4, 62, 2, DisplayType::Float),
        tag(1, 1, 0, 3),     tag(1, 1, 7, 2),
        tag(1, 1, 16, 1),    tag(1, 1, 15, 1),
        tag(5, 0, 65535, 1), tag(1, 4, 65535, 1),
    };
}

TEST(TagIndex, CoversWhatTheOverlapTestCovers)
{
    const std::vector<Tag> list = fixture();
    const TagIndex index(list);
    struct Case {
        int station, area, address, count;
    } cases[] = {
        {1, 4, 0, 1},     {1, 4, 0, 64},    {1, 4, 64, 64}, {1, 4, 2, 1},   {1, 4, 104, 10}, {1, 4, 105, 50},
        {1, 4, 150, 60},  {1, 4, 201, 5},   {1, 4, 0, 0},   {1, 3, 3, 1},   {1, 3, 4, 1},    {2, 4, 63, 1},
        {2, 4, 8, 54},    {3, 4, 0, 64},    {1, 1, 0, 1},   {1, 1, 8, 1},   {1, 1, 16, 2},   {1, 1, 8, 2},
        {5, 0, 65528, 1}, {1, 4, 65535, 1}, {-1, 4, 0, 64}, {-1, 4, 62, 2}, {-1, 1, 0, 8},   {-1, 2, 0, 8},
    };
    for (const Case& c : cases)
        EXPECT_EQ(index.covered(c.station, c.area, c.address, c.count),
                  byWalk(list, c.station, c.area, c.address, c.count))
            << "station " << c.station << " area " << c.area << " block " << c.address << "+" << c.count;
}

TEST(TagIndex, EmptyListCoversNothing)
{
    const TagIndex index({});
    EXPECT_TRUE(index.covered(1, 4, 0, 64).empty());
    EXPECT_TRUE(index.covered(-1, 4, 0, 64).empty());
}

}  // namespace
