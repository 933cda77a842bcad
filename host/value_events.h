// One stream of what the exchange saw, for every output: the display, the
// --values, --stats and --metrics files and the recording subscribe to it,
// and so can further outputs, without a change to the exchange. The
// exchange publishes a tag's good read (with a per-tag sequence number), a
// failure reported for a block of tags, a station's change of state, the
// result of a host request (a write or a one-shot read) and each completed
// read cycle; the main thread publishes a figures tick with the one snapshot
// that every output of the tick shares.
//
// Each subscription is a queue of the kinds it asked for. A subscriber takes
// its events on its own thread, so that formatting never runs on the
// exchange thread; it waits for them, or is told by its own callback.
#ifndef MORVATIC_HOST_VALUE_EVENTS_H
#define MORVATIC_HOST_VALUE_EVENTS_H

#include "demotion.h"
#include "quality.h"
#include "station_stats.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace valueevents {

using Clock = std::chrono::steady_clock;

// The raw facts a tag's quality is judged from, as of the event.
struct TagFacts {
    uint64_t sequence = 0;      // good reads of the tag since the start; 0: never read
    int64_t readMs = -1;        // uptime of the last good read (Console::uptimeMs); -1: never
    int64_t failedMs = -1;      // uptime of the last failure reported for a block covering it; -1: none
    int failureResult = 0;      // that failure's result code
    int failureException = -1;  // the exception reply it came with; -1: none
    bool stationDemoted = false;
    bool pending = false;  // the image may hold a written value the PLC has not confirmed
};

// The last failure's kind in words (the exception's name for an exception
// reply), and what the tag's quality is judged from.
QString failureWords(const TagFacts& facts);
quality::Facts qualityFacts(const TagFacts& facts);

// The figures of one tick: what the live files and the recording's station
// rows of that tick are all made from.
struct Snapshot {
    stationstats::WallClock::time_point at;
    std::vector<stationstats::Figures> stations;
    // Every tag's value as the --values file holds it, taken with the
    // figures; empty when no output asked for the values.
    QString values;
};

enum class Kind : unsigned {
    TagRead = 1u << 0,         // tag, facts
    TagFailed = 1u << 1,       // tag, facts
    StationChanged = 1u << 2,  // station, change
    RequestDone = 1u << 3,     // station, result, exceptionCode, operation, channel, requestTag
    CycleDone = 1u << 4,       // cycle: completed read cycles
    FiguresTick = 1u << 5,     // snapshot
    TagPending = 1u << 6,      // tag, facts: a write to it was queued or finished
};
constexpr unsigned kAll = ~0u;

struct Event {
    Kind kind = Kind::TagRead;
    stationstats::WallClock::time_point at;
    size_t tag = 0;
    TagFacts facts;
    int station = 0;
    demotion::Change change = demotion::Change::None;
    int result = 0;
    int exceptionCode = -1;
    int operation = 0;
    int channel = 0;
    int requestTag = 0;
    int64_t cycle = 0;
    std::shared_ptr<const Snapshot> snapshot;
};

class Stream {
public:
    using Subscription = size_t;

    // A queue for the kinds in mask (Kind values or'ed). notify, when given,
    // is called on the publishing thread after events of a kind in
    // notifyMask were queued; it must only signal. A subscription gets the
    // events published after it was made.
    Subscription subscribe(unsigned mask, std::function<void()> notify = {}, unsigned notifyMask = kAll);
    // The subscription takes no more events; what it held is dropped.
    void unsubscribe(Subscription s);
    // Queues the events for every subscription that asked for their kind.
    void publish(const std::vector<Event>& events);
    void publish(const Event& event);
    // The subscription's events since its last take, oldest first.
    std::vector<Event> take(Subscription s);
    // Waits until the subscription has events, until is reached or wake()
    // was called; then takes them.
    std::vector<Event> waitFor(Subscription s, Clock::time_point until);
    void wake(Subscription s);
    // Whether any subscription takes the kind: a publisher builds no events
    // that nobody takes.
    bool wants(Kind kind) const { return (wanted_.load(std::memory_order_relaxed) & unsigned(kind)) != 0; }

private:
    struct Queue {
        unsigned mask = 0;
        unsigned notifyMask = 0;
        std::function<void()> notify;
        std::vector<Event> events;
        bool woken = false;
    };
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<unsigned> wanted_{0};  // the kinds of every subscription
    std::deque<Queue> queues_;         // a deque: a queue stays where it is while others are added
};

}  // namespace valueevents

#endif
