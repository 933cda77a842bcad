/*
 * Hands each published event to the subscriptions that asked for its kind, and turns a tag's raw
 * facts into the input for its quality. publish() copies events into per-subscription queues under
 * one mutex, then wakes waiters and runs callbacks; take() and waitFor() empty a queue by swapping
 * it out.
 */
#include "value_events.h"

#include "results.h"
#include "wire.h"

namespace valueevents {

QString failureWords(const TagFacts& facts)
{
    if (facts.failedMs < 0) return QString();
    const results::ResultInfo info = results::decodeResult(facts.failureResult);
    // An exception code of 0 or more takes precedence over the kind decoded from the result code.
    return facts.failureException >= 0 ? results::words(results::Outcome::Exception, false, facts.failureException)
                                       : results::words(info.kind, info.remote);
}

quality::Facts qualityFacts(const TagFacts& facts)
{
    quality::Facts q;
    q.lastGoodMs = facts.readMs;
    q.lastFailureMs = facts.failedMs;
    q.failure = failureWords(facts);
    q.demoted = facts.stationDemoted;
    q.pending = facts.pending;
    return q;
}

Stream::Subscription Stream::subscribe(unsigned mask, std::function<void()> notify, unsigned notifyMask)
{
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.push_back({mask, notifyMask, std::move(notify), {}, false});
    wanted_ |= mask;
    // The handle is the queue's index, which stays valid because queues are never erased.
    return queues_.size() - 1;
}

void Stream::unsubscribe(Subscription s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Queue& q = queues_[s];
    q.mask = 0;
    q.notify = {};
    std::vector<Event>().swap(q.events);
    // Rebuilt from the remaining masks, since another subscription may share a kind: with masks 1
    // and 17, dropping the second leaves 1.
    unsigned wanted = 0;
    for (const Queue& other : queues_) wanted |= other.mask;
    wanted_ = wanted;
}

void Stream::publish(const std::vector<Event>& events)
{
    if (events.empty()) return;
    std::vector<const std::function<void()>*> toNotify;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Queue& q : queues_) {
            bool notify = false;
            for (const Event& e : events) {
                const unsigned kind = unsigned(e.kind);
                if (!(q.mask & kind)) continue;
                q.events.push_back(e);
                notify = notify || (q.notifyMask & kind);
            }
            // One batch gives at most one callback per queue, however many of its events match.
            if (notify && q.notify) toNotify.push_back(&q.notify);
        }
    }
    cv_.notify_all();
    // Called after the mutex is released, so a callback that calls take() does not deadlock.
    for (const std::function<void()>* notify : toNotify) (*notify)();
}

void Stream::publish(const Event& event) { publish(std::vector<Event>{event}); }

std::vector<Event> Stream::take(Subscription s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    out.swap(queues_[s].events);
    return out;
}

std::vector<Event> Stream::waitFor(Subscription s, Clock::time_point until)
{
    std::unique_lock<std::mutex> lock(mutex_);
    Queue& q = queues_[s];
    cv_.wait_until(lock, until, [&] { return !q.events.empty() || q.woken; });
    // Clearing the flag under the lock makes a wake() end one wait, even if it came before that
    // wait began.
    q.woken = false;
    std::vector<Event> out;
    out.swap(q.events);
    return out;
}

void Stream::wake(Subscription s)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queues_[s].woken = true;
    }
    cv_.notify_all();
}

}  // namespace valueevents
