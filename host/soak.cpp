/*
 * Follows each soak write from the moment it is queued until its fate is known, and makes and
 * checks the values written. A write enters the ledger through queueing() before the driver call
 * and queued() after it; result() then counts its finished requests, and close() moves it to the
 * list that takeClosed() hands out. One sequence counter numbers both queued() and
 * exchangeStarts(), which is how a reported failure is matched to the writes it surely dropped. A
 * mutex guards all of this state.
 */
#include "soak.h"

#include "results.h"
#include "wire.h"

#include <QStringList>

namespace soak {

namespace {

// Low byte first. The casts to uint8_t keep a negative char from spreading its sign into the word;
// the caller checks that byte 2 * i + 1 exists.
int wordAt(const QByteArray& b, int i) { return uint8_t(b[2 * i]) | (uint8_t(b[2 * i + 1]) << 8); }

void appendWord(QByteArray* b, int w)
{
    b->append(char(w & 0xFF));
    b->append(char((w >> 8) & 0xFF));
}

}  // namespace

int requestsFor(const tags::Tag& tag, int blockSize)
{
    const int units = tag.units();
    if (tags::isBitArea(tag.area)) return units;
    // At least 1, so the division below cannot be by zero. It rounds up: 10 words in blocks of 4
    // give (10 + 3) / 4 = 3 requests.
    const int block = std::max(1, blockSize);
    return (units + block - 1) / block;
}

bool isPaired(const tags::Tag& tag)
{
    return !tags::isBitArea(tag.area) && tags::isWritable(tag.area) && !tags::readsOtherTable(tag.area) &&
           (tag.type == tags::DisplayType::U32 || tag.type == tags::DisplayType::S32);
}

bool pairTorn(const tags::Tag& tag, const QByteArray& bytes)
{
    // Value v takes bytes 4v to 4v + 3, so a short or empty reply is checked only as far as it
    // holds whole values. The mask is needed because ~ works on an int: 0x0001 must pair with
    // 0xFFFE.
    for (int v = 0; v < tag.count && 4 * v + 3 < bytes.size(); ++v)
        if (wordAt(bytes, 2 * v) != (~wordAt(bytes, 2 * v + 1) & 0xFFFF)) return true;
    return false;
}

QByteArray writeBytes(const tags::Tag& tag, long serial)
{
    QByteArray b;
    if (tags::isBitArea(tag.area)) {
        // A bit pattern that changes from write to write.
        const uint32_t h = uint32_t(serial) * 2654435761u;
        // Bits 16 to 31 of h, repeating every 16 units. Serial 0 gives all zeros; serial 1 has
        // 0x9E37 there, so its first four bits are 1, 1, 1, 0.
        for (int k = 0; k < tag.units(); ++k) b.append(char((h >> (16 + k % 16)) & 1));
        return b;
    }
    if (isPaired(tag)) {
        for (int v = 0; v < tag.count; ++v) {
            // Serial 0 starts with 0x0001 and 0xFFFE; serial 65535 wraps to 0x0000 and 0xFFFF.
            const int high = int((serial + 1 + v) & 0xFFFF);
            appendWord(&b, high);
            appendWord(&b, ~high & 0xFFFF);
        }
        return b;
    }
    for (int k = 0; k < tag.units(); ++k) appendWord(&b, int((serial + 1 + k) & 0xFFFF));
    return b;
}

const char* outcomeName(Outcome o)
{
    switch (o) {
    case Outcome::Done: return "done";
    case Outcome::Failed: return "failed";
    case Outcome::Dropped: return "dropped";
    case Outcome::Refused: return "refused";
    case Outcome::Lost: return "lost";
    case Outcome::Unconfirmed: return "unconfirmed";
    }
    return "?";
}

int WriteLedger::queueing(size_t tag, int station, int requests, const QByteArray& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = nextId_++;
    // The entry exists before the driver gets the id, so a result that arrives before
    // SetRegisterData returns still finds its write.
    Open& w = open_[id];
    w.tag = tag;
    w.station = station;
    w.requests = requests;
    w.bytes = bytes;
    ++counts_.made;
    return id;
}

void WriteLedger::queued(int id, bool accepted)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = open_.find(id);
    if (it == open_.end()) return;  // every request of it has finished already
    it->second.queueing = false;
    it->second.queuedAt = ++sequence_;
    if (!accepted) close(it, Outcome::Refused, 0);
}

void WriteLedger::exchangeStarts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    exchangeAt_ = ++sequence_;
}

// Counts a result for its own write first and applies a failure to the others afterwards. A write
// whose last request failed is thus already closed as failed when the drop runs.
void WriteLedger::result(int code, int channel, int requestTag, int station)
{
    const results::Outcome kind = results::decodeResult(code).kind;
    // A repeat does not finish its request, so it neither counts nor drops anything.
    if (kind == results::Outcome::Repeat) return;
    const bool ok = kind == results::Outcome::Ok;
    std::lock_guard<std::mutex> lock(mutex_);
    if (channel == writeChannel_ && requestTag >= kFirstId) {
        const auto it = open_.find(requestTag);
        if (it == open_.end()) {
            ++counts_.strays;
        } else {
            Open& w = it->second;
            ++w.finished;
            if (!ok && !w.failedCode) w.failedCode = code;
            // The first failure code is kept until all requests are in: three requests with one
            // failure end as Failed, not Done.
            if (w.finished >= w.requests) close(it, w.failedCode ? Outcome::Failed : Outcome::Done, w.failedCode);
        }
    }
    if (!ok) dropAfterFailure(code, station);
}

void WriteLedger::dropAfterFailure(int code, int station)
{
    for (auto it = open_.begin(); it != open_.end();) {
        Open& w = it->second;
        // Queued as number 5 before exchange 6, a write is closed here; queued as number 7 during
        // that exchange, it only becomes uncertain. With per-station values, writes to other
        // stations are left alone.
        if (perStation_ && w.station != station) {
            ++it;
        } else if (!w.queueing && w.queuedAt < exchangeAt_) {
            it = w.failedCode ? close(it, Outcome::Failed, w.failedCode) : close(it, Outcome::Dropped, code);
        } else {
            w.uncertain = true;
            ++it;
        }
    }
}

void WriteLedger::settle()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = open_.begin(); it != open_.end();) {
        const Open& w = it->second;
        // A known failure outweighs a possible drop, and only a write with neither is called lost.
        if (w.failedCode)
            it = close(it, Outcome::Failed, w.failedCode);
        else if (w.uncertain)
            it = close(it, Outcome::Dropped, 0);
        else
            it = close(it, Outcome::Lost, 0);
    }
}

void WriteLedger::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = open_.begin(); it != open_.end();) {
        const int code = it->second.failedCode;
        it = close(it, code ? Outcome::Failed : Outcome::Unconfirmed, code);
    }
}

// The caller holds mutex_. The fields are copied before the erase, and the iterator after the
// erased entry is returned so that loops over open_ can go on.
WriteLedger::OpenMap::iterator WriteLedger::close(OpenMap::iterator it, Outcome outcome, int code)
{
    Closed c;
    c.id = it->first;
    c.tag = it->second.tag;
    c.bytes = it->second.bytes;
    c.outcome = outcome;
    c.code = code;
    closed_.push_back(c);
    switch (outcome) {
    case Outcome::Done: ++counts_.done; break;
    case Outcome::Failed: ++counts_.failed; break;
    case Outcome::Dropped: ++counts_.dropped; break;
    case Outcome::Refused: ++counts_.refused; break;
    case Outcome::Lost: ++counts_.lost; break;
    case Outcome::Unconfirmed: ++counts_.unconfirmed; break;
    }
    return open_.erase(it);
}

bool WriteLedger::isOpen(size_t tag) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : open_)
        if (entry.second.tag == tag) return true;
    return false;
}

std::vector<Closed> WriteLedger::takeClosed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Closed> out;
    // The swap empties closed_, so each closed write is handed out once.
    out.swap(closed_);
    return out;
}

Counts WriteLedger::counts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    Counts c = counts_;
    // Each close() raises one outcome counter, so made equals the sum of the six outcomes and
    // open; strays stand outside that sum.
    c.open = long(open_.size());
    return c;
}

QString accountingLine(const Closed& c, const tags::Tag& tag)
{
    QStringList units;
    if (tags::isBitArea(tag.area)) {
        for (char b : c.bytes) units << QString::number(b == 1 ? 1 : 0);
    } else {
        for (int i = 0; 2 * i + 1 < c.bytes.size(); ++i) units << QString::number(wordAt(c.bytes, i));
    }
    return QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8")
        .arg(c.id)
        .arg(outcomeName(c.outcome))
        .arg(c.code)
        .arg(tag.label)
        .arg(tag.station)
        .arg(tag.area)
        .arg(tag.addressText, units.join(','));
}

}  // namespace soak
