#include "reply_history.h"

#include "reply_reader.h"
#include "wire.h"

#include <algorithm>
#include <cstring>

namespace history {

uint64_t frameKey(const QByteArray& bytes)
{
    // Eight bytes a step, each mixed in by a multiply and a shift: a few
    // instructions a step where a byte-by-byte hash takes several a byte.
    const char* p = bytes.constData();
    const size_t n = size_t(bytes.size());
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        h = (h ^ word) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, p + i, n - i);
    h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 29);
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
    for (int i = 0; i < size_; ++i) {
        const Entry& e = ring_[size_t(i)];
        if (e.frame != key) continue;
        // A value this request read before (a bit that toggles back) is its own.
        if (e.taken && e.request == request) return false;
        repeated = repeated || now - e.at <= window;
    }
    return repeated;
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

namespace {

bool stationsWholeFrame(const QByteArray& frame, int station)
{
    return frame.size() >= 4 && uint8_t(frame[0]) == (station & 0xFF) && wire::crcMatches(frame);
}

// The whole frames of the station in what came glued together, told apart
// by their headers: copies of them may come again on their own.
void rememberGluedFrames(StationReplies& recent, const QByteArray& glued, int station, uint64_t request,
                         Clock::time_point at)
{
    for (int pos = 0; pos < glued.size();) {
        const QByteArray rest = glued.mid(pos);
        const int length = wire::modbusReplyLength(rest);
        if (length <= 0 || length > rest.size()) return;
        const QByteArray frame = rest.left(length);
        if (stationsWholeFrame(frame, station)) recent.remember(frameKey(frame), request, at, false);
        pos += length;
    }
}

}  // namespace

void ReplyHistory::record(int station, uint64_t request, const reader::Collected& got)
{
    Station& s = stations_[station];
    // The station's own whole frames among the strays: a copy of one may come again.
    for (const reader::Stray& stray : got.strays) {
        if (stray.whole() && stationsWholeFrame(stray.bytes, station))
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
        rememberGluedFrames(s.recent, got.reply, station, request, got.lastByte);
        s.behind = true;
        break;
    case reader::End::Timeout: s.behind = true; break;
    case reader::End::PortFailed: break;
    }
}

}  // namespace history
