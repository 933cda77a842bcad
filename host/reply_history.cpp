#include "reply_history.h"

#include "reply_reader.h"
#include "wire.h"

#include <QHash>

#include <algorithm>

namespace history {

uint64_t frameKey(const QByteArray& bytes)
{
    const int n = int(bytes.size());
    const uint64_t tail = n >= 2 ? (uint64_t(uint8_t(bytes[n - 2])) << 8) | uint8_t(bytes[n - 1]) : 0;
    return (uint64_t(qHash(bytes)) << 32) | (uint64_t(n & 0xFFFF) << 16) | tail;
}

void StationReplies::remember(uint64_t frame, uint64_t request, Clock::time_point at, bool taken)
{
    ring_[size_t(next_)] = {frame, request, at, taken};
    next_ = (next_ + 1) % kCapacity;
    size_ = std::min(size_ + 1, kCapacity);
}

bool StationReplies::repeatsRecentFrame(const QByteArray& frame, uint64_t request, Clock::time_point now,
                                        Clock::duration window) const
{
    const uint64_t key = frameKey(frame);
    bool repeated = false;
    bool lastFound = false;
    // Newest first: the first reply taken for the request is its last one.
    for (int i = 1; i <= size_ && !(repeated && lastFound); ++i) {
        const Entry& e = ring_[size_t((next_ - i + kCapacity) % kCapacity)];
        if (!lastFound && e.taken && e.request == request) {
            if (e.frame == key) return false;
            lastFound = true;
        }
        repeated = repeated || (e.frame == key && now - e.at <= window);
    }
    return repeated;
}

bool StationReplies::hasReplyFor(uint64_t request) const
{
    for (int i = 0; i < size_; ++i)
        if (ring_[size_t(i)].taken && ring_[size_t(i)].request == request) return true;
    return false;
}

const StationReplies* ReplyHistory::recent(int station) const
{
    const auto it = stations_.find(station);
    return it == stations_.end() ? nullptr : &it->second.recent;
}

bool ReplyHistory::mayBeBehind(int station) const
{
    const auto it = stations_.find(station);
    return it != stations_.end() && it->second.behind;
}

void ReplyHistory::record(int station, uint64_t request, const reader::Collected& got)
{
    Station& s = stations_[station];
    // The station's own whole frames among the strays: a copy of one may come again.
    for (const reader::Stray& stray : got.strays) {
        if (stray.whole() && stray.bytes.size() >= 4 && uint8_t(stray.bytes[0]) == (station & 0xFF) &&
            wire::crcMatches(stray.bytes))
            s.recent.remember(frameKey(stray.bytes), request, got.lastByte, false);
    }
    switch (got.end) {
    case reader::End::Complete:
    case reader::End::Exception:
    case reader::End::Silence:
        s.recent.remember(frameKey(got.reply), request, got.replyEnd, true);
        s.behind = false;
        break;
    case reader::End::Glued:
    case reader::End::Timeout:
        s.behind = true;
        break;
    case reader::End::PortFailed:
        break;
    }
}

}  // namespace history
