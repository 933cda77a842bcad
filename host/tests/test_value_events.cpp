// The stream of value events: each subscription gets the kinds it asked
// for, in order, and is told only of those it asked to be told of.
#include "value_events.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using valueevents::Event;
using valueevents::Kind;
using valueevents::Stream;

// Publishes events into a Stream and checks what each subscription can take out, how often its
// callback runs, and what ends a blocking wait. A subscription has a mask of the kinds it queues
// and, optionally, a callback with a narrower mask of the kinds it is told of.
Event event(Kind kind, size_t tag = 0)
{
    Event e;
    e.kind = kind;
    e.tag = tag;
    return e;
}

TEST(ValueEvents, EachSubscriptionGetsItsKindsInOrder)
{
    Stream stream;
    // Indexed by subscription further down, so the three subscribe() calls must yield 0, 1 and 2
    // in that order.
    int told[3] = {0, 0, 0};
    const unsigned reads = unsigned(Kind::TagRead) | unsigned(Kind::TagFailed);
    const unsigned ticks = unsigned(Kind::CycleDone) | unsigned(Kind::FiguresTick);
    const Stream::Subscription all = stream.subscribe(valueevents::kAll, [&] { ++told[0]; });
    const Stream::Subscription display = stream.subscribe(reads);
    const Stream::Subscription main = stream.subscribe(
        ticks | reads, [&] { ++told[2]; }, ticks);
    // A batch of three events tells a subscriber once, not three times. With CycleDone and
    // StationChanged that makes 3 calls for the first subscription; the empty batch adds none.
    stream.publish({event(Kind::TagRead, 1), event(Kind::TagFailed, 2), event(Kind::TagRead, 3)});
    stream.publish(event(Kind::CycleDone));
    stream.publish(std::vector<Event>{});
    stream.publish(event(Kind::StationChanged));

    struct Case {
        Stream::Subscription s;
        std::vector<Kind> kinds;
        int told;
    } cases[] = {
        {all, {Kind::TagRead, Kind::TagFailed, Kind::TagRead, Kind::CycleDone, Kind::StationChanged}, 3},
        {display, {Kind::TagRead, Kind::TagFailed, Kind::TagRead}, 0},
        {main, {Kind::TagRead, Kind::TagFailed, Kind::TagRead, Kind::CycleDone}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.s);
        const std::vector<Event> got = stream.take(c.s);
        ASSERT_EQ(got.size(), c.kinds.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].kind, c.kinds[i]) << i;
        // The last one queues tag reads but is told only of ticks, so CycleDone alone counts.
        EXPECT_EQ(told[c.s], c.told);
        EXPECT_TRUE(stream.take(c.s).empty()) << "taken once";
    }
    EXPECT_EQ(stream.take(all).size(), 0u);
}

TEST(ValueEvents, WaitEndsAtAnEventAWakeOrTheDeadline)
{
    Stream stream;
    const Stream::Subscription s = stream.subscribe(valueevents::kAll);
    const auto far = valueevents::Clock::now() + std::chrono::seconds(20);
    // The publisher may run before or after the wait begins; the event has to reach the waiter
    // either way.
    std::thread publisher([&] { stream.publish(event(Kind::TagRead, 7)); });
    std::vector<Event> got = stream.waitFor(s, far);
    publisher.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tag, 7u);

    std::thread waker([&] { stream.wake(s); });
    // A wake carries no event, so the wait comes back empty.
    EXPECT_TRUE(stream.waitFor(s, far).empty());
    waker.join();
    EXPECT_TRUE(stream.waitFor(s, valueevents::Clock::now() + std::chrono::milliseconds(5)).empty());
}

}  // namespace
