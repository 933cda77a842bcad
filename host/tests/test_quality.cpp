// The quality of a value as its tag's reads come and go, on a clock the test moves.
#include "quality.h"

#include <gtest/gtest.h>

namespace {

using quality::Quality;

enum class Event { None, GoodRead, FailedRead, Demoted, BackOnScan };

// One tag's life: each step moves the clock to `at`, applies the event,
// and the quality and age must then be as given.
TEST(Quality, TransitionsOfOneTagOnAFakeClock)
{
    struct Step {
        int64_t at;
        Event event;
        Quality quality;
        const char* age;
    };
    const int64_t staleAfter = quality::staleAfterMs(0, 1000);  // 10 s: the floor over 3 x 1 s
    const Step steps[] = {
        {0, Event::None, Quality::Never, "-"},
        {900, Event::FailedRead, Quality::Failed, "-"},  // a failure before any good read
        {1000, Event::GoodRead, Quality::Good, "0.0"},
        {11000, Event::None, Quality::Good, "10.0"},  // exactly the stale-after time: still good
        {11001, Event::None, Quality::Stale, "10.0"},
        {12000, Event::GoodRead, Quality::Good, "0.0"},
        {12500, Event::FailedRead, Quality::Failed, "0.5"},
        {13000, Event::GoodRead, Quality::Good, "0.0"},
        {13100, Event::Demoted, Quality::Demoted, "0.1"},
        {14000, Event::FailedRead, Quality::Demoted, "1.0"},  // demoted says more than failed
        {30000, Event::None, Quality::Demoted, "17.0"},
        {30100, Event::BackOnScan, Quality::Failed, "17.1"},  // its last read failed still
        {30200, Event::GoodRead, Quality::Good, "0.0"},
    };
    quality::Facts facts;
    for (const Step& s : steps) {
        switch (s.event) {
        case Event::GoodRead: facts.lastGoodMs = s.at; break;
        case Event::FailedRead:
            facts.lastFailureMs = s.at;
            facts.failure = QStringLiteral("no reply");
            break;
        case Event::Demoted: facts.demoted = true; break;
        case Event::BackOnScan: facts.demoted = false; break;
        case Event::None: break;
        }
        EXPECT_EQ(quality::word(quality::of(facts, s.at, staleAfter)), quality::word(s.quality)) << "at " << s.at;
        EXPECT_EQ(quality::age(facts, s.at), QString(s.age)) << "at " << s.at;
    }
}

TEST(Quality, StaleAfterDefaultsToThreePollsAndAtLeastTenSeconds)
{
    struct Case {
        double staleAfterS;
        int pollMs;
        int64_t ms;
    };
    const Case cases[] = {{0, 1000, 10000}, {0, 0, 10000}, {0, 5000, 15000}, {2.5, 1000, 2500}, {0.1, 60000, 100}};
    for (const Case& c : cases)
        EXPECT_EQ(quality::staleAfterMs(c.staleAfterS, c.pollMs), c.ms) << c.staleAfterS << " s, " << c.pollMs << " ms";
}

}  // namespace
