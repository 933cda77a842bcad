// What the exchange remembers of each station's frames from one exchange to
// the next, for the doubt the reply reader keeps about a reply: whether a
// request of the station went unanswered since its last reply was taken
// (it may be answering a backlog), and the frames it sent lately (a slave
// that sends a reply twice).
#ifndef MORVATIC_HOST_REPLY_HISTORY_H
#define MORVATIC_HOST_REPLY_HISTORY_H

#include <QByteArray>

#include <array>
#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace reader {
struct Collected;
}

namespace history {

using Clock = std::chrono::steady_clock;

// A key of a frame's bytes: equal frames have equal keys, different ones
// almost never (a 64-bit hash, not meant to stand against a chosen input).
uint64_t frameKey(const QByteArray& bytes);

// The last frames of one station, a fixed ring: the oldest go first.
class StationReplies {
public:
    static constexpr int kCapacity = 64;

    // A whole frame of the station came at `at` while the request with key
    // `request` waited; `taken` when it was that request's reply.
    void remember(uint64_t frame, uint64_t request, Clock::time_point at, bool taken);
    // True when `frame` repeats one the station sent within `window` before
    // `now`, unless it is a reply taken for `request` itself among the frames
    // kept: a value that stayed as it was, or came back to one it had, is no
    // copy of another request's answer.
    bool repeatsRecentFrame(const QByteArray& frame, uint64_t request, Clock::time_point now,
                            Clock::duration window) const;

private:
    struct Entry {
        uint64_t frame = 0;
        uint64_t request = 0;
        Clock::time_point at{};
        bool taken = false;
    };
    std::array<Entry, kCapacity> ring_{};
    int next_ = 0;
    int size_ = 0;
};

class ReplyHistory {
public:
    // The station's recent frames; nullptr before its first exchange.
    const StationReplies* recent(int station) const;
    // A request of the station went unanswered since its last reply was taken.
    bool mayBeBehind(int station) const;
    // What a wait for the request with key `request` to `station` brought.
    void record(int station, uint64_t request, const reader::Collected& got);

private:
    struct Station {
        StationReplies recent;
        bool behind = false;
    };
    std::unordered_map<int, Station> stations_;
};

}  // namespace history

#endif
