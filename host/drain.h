// The drain of the line after a request that got no reply. A late reply to
// it may still come, and must not pass for the answer to a different frame:
// the line owes a drain once an attempt got no reply (or part of one), or
// got a reply after an earlier attempt of the same frame in hand got none
// (that reply may be the earlier attempt's, the repeat's own still to come).
// A repeat of the owing frame goes out at once, since a late reply answers it
// as well; before a different frame the line is read and discarded until the
// drain's deadline. A station taken off scan owes nothing: it gets no frame
// until its probe, and a late reply of it cannot pass for another's.
//
//   state     event              action   next
//   None      NoReply            Owe      Owed
//   None      ReplyAfterSilence  Owe      Owed
//   None      any other          Nothing  None
//   Owed      NoReply            Owe      Owed      (the later deadline kept)
//   Owed      ReplyAfterSilence  Owe      Owed
//   Owed      Reply              Nothing  Owed
//   Owed      SameFrame          Nothing  Owed      (a repeat goes at once)
//   Owed      OtherFrame         Drain    Draining
//   Owed      Stop               Nothing  Owed      (nothing goes out after a stop)
//   Owed      StationOff         Forget   None
//   Owed      Ended              Nothing  Owed
//   Draining  Ended              Nothing  None
//   Draining  any other          Nothing  Draining
#ifndef MORVATIC_HOST_DRAIN_H
#define MORVATIC_HOST_DRAIN_H

#include <QByteArray>

#include <array>
#include <chrono>
#include <cstddef>

namespace drain {

using Clock = std::chrono::steady_clock;

enum class State { None, Owed, Draining };
inline constexpr size_t kStates = 3;

enum class Event {
    NoReply,            // an attempt got no reply, or part of one
    Reply,              // an attempt got a reply, and no earlier attempt of its frame went silent
    ReplyAfterSilence,  // an attempt got a reply after an earlier attempt of its frame went silent
    SameFrame,          // the frame about to go out is the owing one
    OtherFrame,         // a different frame is about to go out
    Stop,               // a different frame, but a stop came: it does not go out
    StationOff,         // the owing station went off scan
    Ended,              // the drain is over
};
inline constexpr size_t kEvents = 8;

enum class Action {
    Nothing,
    Owe,     // remember the frame and its station; the deadline becomes the later one
    Drain,   // read and discard what comes until the deadline
    Forget,  // drop the frame and the deadline
};

struct Transition {
    Action action;
    State next;
};

namespace detail {
inline constexpr Transition kNothingNone{Action::Nothing, State::None};
inline constexpr Transition kOwe{Action::Owe, State::Owed};
inline constexpr Transition kNothingOwed{Action::Nothing, State::Owed};
inline constexpr Transition kNothingDraining{Action::Nothing, State::Draining};
}  // namespace detail

// Rows by state, columns by event, in the order of their enums.
inline constexpr std::array<std::array<Transition, kEvents>, kStates> kTransitions{{
    // None
    {{detail::kOwe, detail::kNothingNone, detail::kOwe, detail::kNothingNone, detail::kNothingNone,
      detail::kNothingNone, detail::kNothingNone, detail::kNothingNone}},
    // Owed
    {{detail::kOwe,
      detail::kNothingOwed,
      detail::kOwe,
      detail::kNothingOwed,
      {Action::Drain, State::Draining},
      detail::kNothingOwed,
      {Action::Forget, State::None},
      detail::kNothingOwed}},
    // Draining
    {{detail::kNothingDraining, detail::kNothingDraining, detail::kNothingDraining, detail::kNothingDraining,
      detail::kNothingDraining, detail::kNothingDraining, detail::kNothingDraining, detail::kNothingNone}},
}};

constexpr Transition transition(State state, Event event)
{
    return kTransitions[static_cast<size_t>(state)][static_cast<size_t>(event)];
}

class Drain {
public:
    State state() const { return state_; }
    // The frame owing the drain; empty when none.
    const QByteArray& frame() const { return frame_; }
    // The station that last owed a drain, kept while it is drained.
    int station() const { return station_; }
    // Until when the line is drained: while owed or draining.
    Clock::time_point until() const { return until_; }

    // A new request is in hand: none of its attempts has gone silent yet.
    void newFrame() { silentAttempt_ = false; }
    // When an attempt's request ended; returns when the one before it ended.
    Clock::time_point attemptSent(Clock::time_point sent);
    // An attempt of frame to station got a reply or not; a late reply to it
    // may come until lateUntil.
    Action attempted(bool replied, const QByteArray& frame, int station, Clock::time_point lateUntil);
    // Before frame goes out; Drain: read the line until until(), then ended().
    Action beforeSend(const QByteArray& frame, bool stopping);
    Action ended();
    // The station went off scan.
    Action stationOff(int station);

private:
    Action apply(Event event);

    State state_ = State::None;
    QByteArray frame_;
    int station_ = 0;
    Clock::time_point until_{};
    Clock::time_point attemptSent_{};
    bool silentAttempt_ = false;  // an attempt of the frame in hand got no reply, or part of one
};

}  // namespace drain

#endif
