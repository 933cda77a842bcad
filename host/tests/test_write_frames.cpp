#include "jobs.h"
#include "tags.h"

#include <gtest/gtest.h>

namespace {

using tags::DisplayType;

// Words of each write request for a tag's values: never part of a value in
// one request and the rest in the next.
TEST(WriteFrames, WholeValuesPerRequest)
{
    struct Case {
        int area;
        DisplayType type;
        int count;
        int blockSize;
        int frameWords;
    };
    const Case cases[] = {
        {4, DisplayType::U16, 10, 3, 3},      // one-word values: the block size
        {4, DisplayType::U32, 10, 3, 2},      // 3 words would cut the second value
        {4, DisplayType::U32, 10, 32, 32},    // a multiple of two already
        {4, DisplayType::Float, 10, 7, 6},    // the most whole values within the block
        {4, DisplayType::F64, 10, 3, 4},      // wider than the block: one value alone
        {4, DisplayType::U64, 10, 10, 8},     // two of them, not two and a half
        {4, DisplayType::S64, 10, 123, 120},  // the largest block
        {4, DisplayType::U32, 10, 1, 2},
        {4, DisplayType::String, 40, 32, 40},    // a string is one value, 40 words
        {4, DisplayType::String, 123, 10, 123},  // as wide as a request may be
        {4, DisplayType::String, 124, 123, 0},   // wider: refused
        {4, DisplayType::U16, 10, 0, 1},         // block sizes below 1 taken as 1
        {1, DisplayType::Bit, 10, 3, 3},         // bits: value width 0, the block size
    };
    for (const Case& c : cases) {
        tags::Tag tag;
        tag.area = c.area;
        tag.type = c.type;
        tag.count = c.count;
        SCOPED_TRACE(testing::Message() << tags::displayTypeName(c.type).toStdString() << " x" << c.count
                                        << ", block size " << c.blockSize);
        EXPECT_EQ(writeFrameWords(tags::valueWords(tag), c.blockSize), c.frameWords);
    }
}

}  // namespace
