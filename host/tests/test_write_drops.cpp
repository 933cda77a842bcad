#include "write_drops.h"

#include <gtest/gtest.h>

namespace {

using drops::Fate;

// A part queued while DataCom calls 10 and 11 were counted: call 11 may have
// been running as it was queued, call 12 began after it was in the list.
TEST(WriteDrops, FateByTheFailuresNumberAndStation)
{
    const drops::Queued part{2, 10, 11};
    struct Case {
        int station;
        int64_t exchange;
        bool perStation;
        Fate fate;
    };
    const Case cases[] = {
        {2, 9, true, Fate::Kept},      {2, 10, true, Fate::Kept},    {2, 11, true, Fate::Unsure},
        {2, 12, true, Fate::Unsure},   {2, 13, true, Fate::Dropped}, {3, 13, true, Fate::Kept},
        {3, 13, false, Fate::Dropped}, {3, 10, false, Fate::Kept},   {3, 12, false, Fate::Unsure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "station " << c.station << ", DataCom " << c.exchange
                                        << (c.perStation ? ", per station" : ""));
        EXPECT_EQ(drops::fateOf(part, {c.station, c.exchange}, c.perStation), c.fate);
    }
}

}  // namespace
