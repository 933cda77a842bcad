/*
 * Keeps, for each station, keys of its recent frames and the state that tells whether its next
 * reply may be a stale or repeated one. record() takes the outcome of a wait, files the frames it
 * brought, updates that state and starts or extends the doubt; the queries then read it for later
 * requests. Only record() creates a station's entry: before that, lateFrame() ignores the station
 * and the queries give their defaults. Nothing here locks, so the caller has to keep the calls
 * from overlapping.
 */
#include "reply_history.h"

#include "reply_reader.h"
#include "wire.h"

#include <QString>

#include <algorithm>
#include <cstring>

namespace history {

uint64_t frameKey(const QByteArray& bytes)
{
    // Eight bytes a step, each mixed in by a multiply and a shift: a few
    // instructions a step where a byte-by-byte hash takes several a byte.
    const char* p = bytes.constData();
    const size_t n = size_t(bytes.size());
    // The length goes into the start value because the tail is padded with zeros: frames that
    // differ only in zero bytes at the end would otherwise share a key.
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        h = (h ^ word) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    uint64_t tail = 0;
    // The last 0 to 7 bytes: a frame of 13 takes one full step and leaves 5 here.
    std::memcpy(&tail, p + i, n - i);
    h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 29);
}

void StationReplies::remember(uint64_t frame, uint64_t request, Clock::time_point at, bool taken)
{
    ring_[size_t(next_)] = {frame, request, at, taken};
    next_ = (next_ + 1) % kCapacity;
    size_ = std::min(size_ + 1, kCapacity);
    if (!taken) return;
    // The map is emptied only when a new request would exceed the limit; a known one just gets its
    // newer key.
    if (lastTaken_.size() >= size_t(kRequestsKept) && !lastTaken_.count(request)) lastTaken_.clear();
    lastTaken_[request] = frame;
}

bool StationReplies::repeatsRecentFrame(const QByteArray& frame, uint64_t request, Clock::time_point now,
                                        Clock::duration window) const
{
    const uint64_t key = frameKey(frame);
    const auto last = lastTaken_.find(request);
    // Checked apart from the ring, since 64 later frames may have pushed this reply out of it.
    if (last != lastTaken_.end() && last->second == key) return false;
    bool repeated = false;
    for (int i = 0; i < size_; ++i) {
        const Entry& e = ring_[size_t(i)];
        if (e.frame != key) continue;
        // A value this request read before (a bit that toggles back) is its own.
        if (e.taken && e.request == request) return false;
        // No early return on a match: a later entry may still show the frame as this request's own
        // reply, which overrules it.
        repeated = repeated || now - e.at <= window;
    }
    return repeated;
}

const StationReplies* ReplyHistory::recent(int station) const
{
    const auto it = stations_.find(station);
    // The pointer stays valid as the map grows, since unordered_map does not move its elements and
    // no station is erased; what it points to changes with record().
    return it == stations_.end() ? nullptr : &it->second.recent;
}

bool ReplyHistory::mayBeBehind(int station) const
{
    const auto it = stations_.find(station);
    return it != stations_.end() && it->second.behind;
}

bool ReplyHistory::inDoubt(int station, Clock::time_point now) const
{
    const auto it = stations_.find(station);
    return it != stations_.end() && now < it->second.doubtUntil;
}

bool ReplyHistory::suspectsCopies(int station, Clock::time_point now) const
{
    const auto it = stations_.find(station);
    if (it == stations_.end()) return true;
    const Station& s = it->second;
    // After two copies that proved to be the station's own replies, further ones are no longer
    // suspected, until doubt() sets the count back to 0.
    return s.behind || now < s.doubtUntil || s.unfoundedCopyHolds < kUnfoundedCopyHolds;
}

void ReplyHistory::doubt(Station& s, Clock::time_point at)
{
    // The window only ever grows: a frame at 5 s sets its end to 15 s, and one stamped 3 s handled
    // afterwards does not pull it back to 13 s.
    s.doubtUntil = std::max(s.doubtUntil, at + kDoubtWindow);
    s.unfoundedCopyHolds = 0;
}

void ReplyHistory::lateFrame(int station, Clock::time_point at)
{
    const auto it = stations_.find(station);
    if (it != stations_.end()) doubt(it->second, at);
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
        // Without a length, or with a frame cut short, the start of the next frame is unknown, so
        // the walk ends; a length of 0 would also loop forever.
        if (length <= 0 || length > rest.size()) return;
        const QByteArray frame = rest.left(length);
        if (stationsWholeFrame(frame, station)) recent.remember(frameKey(frame), request, at, false);
        pos += length;
    }
}

}  // namespace

bool ReplyHistory::record(int station, uint64_t request, const reader::Collected& got, QString* evidence)
{
    Station& s = stations_[station];
    // Read before doubt() moves the window, so that the result is true only when the station
    // enters doubt, not when its doubt is extended.
    const bool wasInDoubt = got.lastByte < s.doubtUntil;
    const char* why = nullptr;
    // Whole frames among the strays: the station's own are remembered (a
    // copy of one may come again), and any station's puts it in doubt.
    for (const reader::Stray& stray : got.strays) {
        if (!stray.whole() || stray.bytes.size() < 4 || !wire::crcMatches(stray.bytes)) continue;
        const int from = uint8_t(stray.bytes[0]);
        if (from == (station & 0xFF)) {
            s.recent.remember(frameKey(stray.bytes), request, got.lastByte, false);
            why = "a frame of it out of turn";
        } else {
            lateFrame(from, got.lastByte);
        }
    }
    switch (got.end) {
    case reader::End::Complete:
    case reader::End::Exception:
    case reader::End::Silence:
        s.recent.remember(frameKey(got.reply), request, got.replyEnd, true);
        s.behind = false;
        if (got.heldGaveWay)
            why = "a held reply gave way to a later answer";
        else if (got.held == reader::Held::Copy && !why)
            ++s.unfoundedCopyHolds;
        break;
    case reader::End::Glued:
        rememberGluedFrames(s.recent, got.reply, station, request, got.lastByte);
        s.behind = true;
        why = "a frame glued to its reply";
        break;
    case reader::End::Timeout:
        // Stays set until a later reply is taken, as the answer to this request may still come
        // during another one's wait.
        s.behind = true;
        if (got.held == reader::Held::Copy) why = "a copy of another block's reply, with other bytes in its wait";
        break;
    // A failed port tells nothing about the station, so behind keeps its value.
    case reader::End::PortFailed: break;
    }
    if (!why) return false;
    doubt(s, got.lastByte);
    if (evidence) *evidence = QString::fromLatin1(why);
    return !wasInDoubt;
}

}  // namespace history
