// The drain of the line after a request that got no reply: every state and
// event through the class's own calls, and what each action leaves behind
// (the owing frame, its station, the deadline).
#include "drain.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using drain::Action;
using drain::Drain;
using drain::Event;
using drain::State;

const QByteArray kFrame = QByteArray::fromHex("0103000000020c0b");
const QByteArray kOther = QByteArray::fromHex("0203000000020c38");
constexpr int kStation = 1;
const drain::Clock::time_point kStart{};
const drain::Clock::time_point kDeadline = kStart + milliseconds(500);

// A drain in the state, with an attempt of the frame in hand gone silent or not.
Drain reach(State state, bool silentAttempt)
{
    Drain d;
    if (state == State::None) {
        if (silentAttempt) {
            d.attempted(false, kFrame, kStation, kDeadline);
            d.stationOff(kStation);
        }
        return d;
    }
    d.attempted(false, kFrame, kStation, kDeadline);
    if (!silentAttempt) d.newFrame();
    if (state == State::Draining) d.beforeSend(kOther, false);
    return d;
}

// Feeds the event through the call that makes it; the action taken.
Action fire(Drain& d, Event event, drain::Clock::time_point lateUntil)
{
    switch (event) {
    case Event::NoReply: return d.attempted(false, kFrame, kStation, lateUntil);
    case Event::Reply:
    case Event::ReplyAfterSilence: return d.attempted(true, kFrame, kStation, lateUntil);
    case Event::SameFrame: return d.beforeSend(kFrame, false);
    case Event::OtherFrame: return d.beforeSend(kOther, false);
    case Event::Stop: return d.beforeSend(kOther, true);
    case Event::StationOff: return d.stationOff(kStation);
    case Event::Ended: return d.ended();
    }
    return Action::Nothing;
}

TEST(Drain, EveryStateAndEvent)
{
    struct Case {
        State from;
        Event event;
        Action action;
        State next;
    };
    const Case cases[] = {
        {State::None, Event::NoReply, Action::Owe, State::Owed},
        {State::None, Event::Reply, Action::Nothing, State::None},
        {State::None, Event::ReplyAfterSilence, Action::Owe, State::Owed},
        {State::None, Event::SameFrame, Action::Nothing, State::None},
        {State::None, Event::OtherFrame, Action::Nothing, State::None},
        {State::None, Event::Stop, Action::Nothing, State::None},
        {State::None, Event::StationOff, Action::Nothing, State::None},
        {State::None, Event::Ended, Action::Nothing, State::None},
        {State::Owed, Event::NoReply, Action::Owe, State::Owed},
        {State::Owed, Event::Reply, Action::Nothing, State::Owed},
        {State::Owed, Event::ReplyAfterSilence, Action::Owe, State::Owed},
        {State::Owed, Event::SameFrame, Action::Nothing, State::Owed},
        {State::Owed, Event::OtherFrame, Action::Drain, State::Draining},
        {State::Owed, Event::Stop, Action::Nothing, State::Owed},
        {State::Owed, Event::StationOff, Action::Forget, State::None},
        {State::Owed, Event::Ended, Action::Nothing, State::Owed},
        {State::Draining, Event::NoReply, Action::Nothing, State::Draining},
        {State::Draining, Event::Reply, Action::Nothing, State::Draining},
        {State::Draining, Event::ReplyAfterSilence, Action::Nothing, State::Draining},
        {State::Draining, Event::SameFrame, Action::Nothing, State::Draining},
        {State::Draining, Event::OtherFrame, Action::Nothing, State::Draining},
        {State::Draining, Event::Stop, Action::Nothing, State::Draining},
        {State::Draining, Event::StationOff, Action::Nothing, State::Draining},
        {State::Draining, Event::Ended, Action::Nothing, State::None},
    };
    ASSERT_EQ(std::size(cases), drain::kStates * drain::kEvents);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << int(c.from) << ", event " << int(c.event));
        const drain::Transition t = drain::transition(c.from, c.event);
        EXPECT_EQ(t.action, c.action);
        EXPECT_EQ(t.next, c.next);

        Drain d = reach(c.from, c.event == Event::ReplyAfterSilence);
        ASSERT_EQ(d.state(), c.from);
        const auto before = d.until();
        const auto later = kDeadline + milliseconds(100);
        EXPECT_EQ(fire(d, c.event, later), c.action);
        EXPECT_EQ(d.state(), c.next);
        switch (c.action) {
        case Action::Owe:
            EXPECT_EQ(d.frame(), kFrame);
            EXPECT_EQ(d.station(), kStation);
            EXPECT_EQ(d.until(), later);
            break;
        case Action::Drain:  // the deadline stays for the drain, the frame owes no more
            EXPECT_TRUE(d.frame().isEmpty());
            EXPECT_EQ(d.until(), kDeadline);
            EXPECT_EQ(d.station(), kStation);
            break;
        case Action::Forget:
            EXPECT_TRUE(d.frame().isEmpty());
            EXPECT_EQ(d.until(), drain::Clock::time_point{});
            break;
        case Action::Nothing:
            if (c.next == State::None)
                EXPECT_EQ(d.until(), drain::Clock::time_point{});
            else
                EXPECT_EQ(d.until(), before);
            break;
        }
    }
}

// The deadline only ever grows while owed: a repeat's reply that came
// early does not cut short the wait for the earlier attempt's late one.
TEST(Drain, TheLaterDeadlineIsKept)
{
    Drain d;
    d.attempted(false, kFrame, kStation, kDeadline);
    d.attempted(true, kFrame, kStation, kDeadline - milliseconds(300));
    EXPECT_EQ(d.until(), kDeadline);
    d.attempted(false, kFrame, kStation, kDeadline + milliseconds(40));
    EXPECT_EQ(d.until(), kDeadline + milliseconds(40));
}

// A reply to a new request owes nothing, even of the same bytes; the silence
// of an earlier attempt counts only for the frame in hand.
TEST(Drain, ANewFrameStartsWithoutSilentAttempts)
{
    Drain d;
    d.attempted(false, kFrame, kStation, kDeadline);
    d.beforeSend(kOther, false);
    d.ended();
    d.newFrame();
    EXPECT_EQ(d.attempted(true, kOther, 2, kDeadline + seconds(1)), Action::Nothing);
    EXPECT_EQ(d.state(), State::None);
    EXPECT_EQ(d.beforeSend(kFrame, false), Action::Nothing);
}

// Once drained the line owes nothing more: a frame held through a lost
// device and sent again does not drain a second time.
TEST(Drain, OneDrainPerSilence)
{
    Drain d;
    d.attempted(false, kFrame, kStation, kDeadline);
    ASSERT_EQ(d.beforeSend(kOther, false), Action::Drain);
    d.ended();
    EXPECT_EQ(d.beforeSend(kOther, false), Action::Nothing);
    EXPECT_EQ(d.state(), State::None);
}

// Only the owing station going off scan forgets the drain; a stop before a
// different frame leaves it owed for whatever goes out after.
TEST(Drain, KeptThroughAnotherStationOffScanAndAStop)
{
    Drain d;
    d.attempted(false, kFrame, kStation, kDeadline);
    EXPECT_EQ(d.stationOff(kStation + 1), Action::Nothing);
    EXPECT_EQ(d.state(), State::Owed);
    EXPECT_EQ(d.beforeSend(kOther, true), Action::Nothing);
    EXPECT_EQ(d.beforeSend(kOther, false), Action::Drain);
    EXPECT_EQ(d.until(), kDeadline);
}

// The end of one attempt's request is kept for the next one's lateness.
TEST(Drain, AttemptSentReturnsTheOneBefore)
{
    Drain d;
    EXPECT_EQ(d.attemptSent(kStart + milliseconds(10)), drain::Clock::time_point{});
    EXPECT_EQ(d.attemptSent(kStart + milliseconds(25)), kStart + milliseconds(10));
}

}  // namespace
