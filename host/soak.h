// Soak support of the reference host: the accounting of the writes a soak
// makes while faults come and go, the values it writes, and the check its
// reader makes. Pure logic; the threads that call the driver are in main.cpp.
#ifndef MORVATIC_HOST_SOAK_H
#define MORVATIC_HOST_SOAK_H

#include "tags.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace soak {

// Request tags of soak writes start here, above the tags the host gives its
// other requests, so a result tells by its tag whose write it finished.
constexpr int kFirstId = 1 << 24;

// Requests the driver queues for a queued write of the whole tag: one a bit
// in the bit areas, one a block of blockSize words in the word areas.
int requestsFor(const tags::Tag& tag, int blockSize);

// 32-bit integer tags of the holding area, which the soak writes as a word
// and its complement (high word = ~low word) and reads to find torn values.
bool isPaired(const tags::Tag& tag);
// True when a value of a paired tag (GetRegisterData's bytes) is not a word
// and its complement: half of it comes from another write or reply.
bool pairTorn(const tags::Tag& tag, const QByteArray& bytes);

// Value bytes of soak write number `serial` (0, 1, ...) to the whole tag,
// as SetRegisterData takes them. Every word differs from the words that
// the 65535 writes before it put at the same address, so the PLC's memory
// tells which write reached it; paired tags get a word and its complement.
QByteArray writeBytes(const tags::Tag& tag, long serial);

enum class Outcome {
    Done,         // every request of it was answered with success
    Failed,       // a request of it was reported failed
    Dropped,      // another request's reported failure dropped its requests
    Refused,      // SetRegisterData queued nothing
    Lost,         // neither finished nor dropped by a reported failure
    Unconfirmed,  // still open when the run was stopped: it may or may not have reached the PLC
};
const char* outcomeName(Outcome o);

// A write whose every request is accounted for.
struct Closed {
    int id = 0;
    size_t tag = 0;
    QByteArray bytes;
    Outcome outcome = Outcome::Done;
    int code = 0;  // Failed, Dropped: the failure code that ended it
};

struct Counts {
    int64_t made = 0;
    int64_t done = 0;
    int64_t failed = 0;
    int64_t dropped = 0;
    int64_t refused = 0;
    int64_t lost = 0;
    int64_t unconfirmed = 0;
    int64_t open = 0;
    // Results for soak writes that were already closed: requests that the
    // driver kept although a reported failure should have dropped them.
    int64_t strays = 0;
};

// Accounts for each write: done, reported failed, or dropped with the
// driver's pending writes after a reported failure (all of them, or those
// of the failed station with per-station values).
//
// The driver drops what its write list holds when the failure is reported,
// inside DataCom. A write that was queued (SetRegisterData returned) before
// that DataCom began lost its unfinished requests for certain. A write queued
// meanwhile may have kept some or all of them: it stays open, ends as done
// if all its requests finish, and as dropped at the next failure or at
// settle(), once the line was clean long enough for every request the driver
// still holds to go out. Thread-safe: the writer thread, the exchange thread
// and the main thread call it.
class WriteLedger {
public:
    WriteLedger(bool perStation, int writeChannel) : perStation_(perStation), writeChannel_(writeChannel) {}

    // Writer thread, before SetRegisterData: a new write of `requests`
    // requests; returns its id, the request tag to give it.
    int queueing(size_t tag, int station, int requests, const QByteArray& bytes);
    // After SetRegisterData: accepted false when it queued nothing.
    void queued(int id, bool accepted);

    // Exchange thread: right before each DataCom, and after it with each
    // result but a repeat, with the channel, request tag and station of the
    // request it finished.
    void exchangeStarts();
    void result(int code, int channel, int requestTag, int station);

    // The line has been clean long enough: writes that may have lost requests
    // are dropped, any other open write is lost.
    void settle();
    // The run was stopped before it settled: every open write is failed when
    // a request of it failed, else unconfirmed.
    void stop();

    // Whether a write to the tag is open: a new one would replace its
    // pending requests in the driver's list.
    bool isOpen(size_t tag) const;
    std::vector<Closed> takeClosed();
    Counts counts() const;

private:
    struct Open {
        size_t tag = 0;
        int station = 0;
        int requests = 0;
        int finished = 0;
        QByteArray bytes;
        bool queueing = true;
        uint64_t queuedAt = 0;   // sequence number of queued()
        bool uncertain = false;  // a failure came while it was being queued
        int failedCode = 0;
    };
    using OpenMap = std::map<int, Open>;

    OpenMap::iterator close(OpenMap::iterator it, Outcome outcome, int code);
    void dropAfterFailure(int code, int station);

    const bool perStation_;
    const int writeChannel_;
    mutable std::mutex mutex_;
    OpenMap open_;
    std::vector<Closed> closed_;
    Counts counts_;
    int nextId_ = kFirstId;
    uint64_t sequence_ = 0;
    uint64_t exchangeAt_ = 0;  // sequence number of the last exchangeStarts()
};

// A closed write as a line of the accounting file:
// `id outcome code label station area address units`, the units the raw
// bits (0, 1) or 16-bit words in address order, comma separated.
QString accountingLine(const Closed& c, const tags::Tag& tag);

}  // namespace soak

#endif
