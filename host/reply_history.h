// What the exchange remembers of each station's frames from one exchange to
// the next, for the doubt the reply reader keeps about a reply: whether a
// request of the station went unanswered since its last reply was taken
// (it may be answering a backlog), the frames it sent lately (a slave that
// sends a reply twice), each request's last reply, and whether the station
// has lately shown a frame out of turn (the evidence that puts it in doubt).
#ifndef MORVATIC_HOST_REPLY_HISTORY_H
#define MORVATIC_HOST_REPLY_HISTORY_H

#include <QByteArray>

#include <array>
#include <chrono>
#include <cstdint>
#include <unordered_map>

class QString;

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

    // Each request's last reply is kept for this many requests of the
    // station (the blocks of its read list), then forgotten all at once.
    static constexpr int kRequestsKept = 65536;

    // A whole frame of the station came at `at` while the request with key
    // `request` waited; `taken` when it was that request's reply.
    void remember(uint64_t frame, uint64_t request, Clock::time_point at, bool taken);
    // True when `frame` repeats one the station sent within `window` before
    // `now`, unless it is the last reply taken for `request`, or a reply taken
    // for it among the frames kept: a value that stayed as it was, or came
    // back to one it had, is no copy of another request's answer.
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
    std::unordered_map<uint64_t, uint64_t> lastTaken_;  // request key -> frame key
};

// How long a station stays in doubt after a frame out of turn, and how many
// copies of another block's reply it is held for, before it has shown one,
// when each turns out to be its own reply after all (blocks of one value).
constexpr std::chrono::seconds kDoubtWindow{10};
constexpr int kUnfoundedCopyHolds = 2;

// Doubt comes from evidence about a station: a whole frame of it that
// answers no request in hand (a stray, or a late reply while the line is
// drained), a frame glued to its reply, or a held reply that a later answer
// replaced (a copy, or a backlog). It lasts kDoubtWindow from the last such
// frame. A station in doubt, or one that missed a request since its last
// reply, has its replies held as the reader says; one of good standing has
// them taken once a frame gap delimits them, whatever their bytes, except
// that its first kUnfoundedCopyHolds copies of another block's recent
// reply are held too (a stale answer may come before any other sign).
class ReplyHistory {
public:
    // The station's recent frames; nullptr before its first exchange.
    const StationReplies* recent(int station) const;
    // A request of the station went unanswered since its last reply was taken.
    bool mayBeBehind(int station) const;
    // The station showed a frame out of turn within kDoubtWindow before `now`.
    bool inDoubt(int station, Clock::time_point now) const;
    // A reply of the station that copies another block's is held.
    bool suspectsCopies(int station, Clock::time_point now) const;
    // What a wait for the request with key `request` to `station` brought;
    // true when it put the station in doubt, with the reason.
    bool record(int station, uint64_t request, const reader::Collected& got, QString* evidence = nullptr);
    // A frame of the station came late, while the line was drained.
    void lateFrame(int station, Clock::time_point at);

private:
    struct Station {
        StationReplies recent;
        bool behind = false;
        Clock::time_point doubtUntil{};
        int unfoundedCopyHolds = 0;
    };
    void doubt(Station& s, Clock::time_point at);
    std::unordered_map<int, Station> stations_;
};

}  // namespace history

#endif
