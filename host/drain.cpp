#include "drain.h"

#include <algorithm>

namespace drain {

Clock::time_point Drain::attemptSent(Clock::time_point sent)
{
    const auto previous = attemptSent_;
    attemptSent_ = sent;
    return previous;
}

Action Drain::attempted(bool replied, const QByteArray& frame, int station, Clock::time_point lateUntil)
{
    const Event event = !replied ? Event::NoReply : silentAttempt_ ? Event::ReplyAfterSilence : Event::Reply;
    silentAttempt_ = silentAttempt_ || !replied;
    const Action action = apply(event);
    if (action == Action::Owe) {
        frame_ = frame;
        station_ = station;
        until_ = std::max(until_, lateUntil);
    }
    return action;
}

Action Drain::beforeSend(const QByteArray& frame, bool stopping)
{
    const Event event = frame == frame_ ? Event::SameFrame : stopping ? Event::Stop : Event::OtherFrame;
    const Action action = apply(event);
    if (action == Action::Drain) frame_.clear();
    return action;
}

Action Drain::ended()
{
    const Action action = apply(Event::Ended);
    if (state_ == State::None) until_ = {};
    return action;
}

Action Drain::stationOff(int station)
{
    if (station != station_) return Action::Nothing;
    const Action action = apply(Event::StationOff);
    if (action == Action::Forget) {
        frame_.clear();
        until_ = {};
    }
    return action;
}

Action Drain::apply(Event event)
{
    const Transition t = transition(state_, event);
    state_ = t.next;
    return t.action;
}

}  // namespace drain
