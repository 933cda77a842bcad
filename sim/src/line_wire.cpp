/*
 * Works out when each byte of a direction is on the wire, what noise does to it and when it is
 * handed over, using only times passed in by the caller. write() lays bytes end to end and has the
 * noise source judge each one; nextDue() and takeDue() both rely on frontGroup() for the next
 * hand-over.
 */
#include "line_wire.h"

#include <algorithm>

namespace line {

Fate NoiseSource::apply(Nanos start, int dataBits, uint8_t* value)
{
    if (!active()) return Fate::Ok;
    // Every draw is taken for every byte, so that one kind of noise does not
    // shift the sequence of another.
    const bool silent = draw(noise_.silentRate);
    const bool lost = draw(noise_.loseRate);
    const bool flipped = draw(noise_.flipRate);
    const int bit = std::uniform_int_distribution<int>(0, dataBits - 1)(rng_);
    // Checked before silent, so a byte inside a silence cannot prolong it.
    if (start < silentUntil_) return Fate::Lost;
    if (silent) {
        silentUntil_ = start + noise_.silentFor;
        return Fate::Lost;
    }
    if (lost) return Fate::Lost;
    if (flipped) {
        *value = uint8_t(*value ^ (1u << bit));
        return Fate::Flipped;
    }
    return Fate::Ok;
}

void Direction::write(const uint8_t* bytes, size_t n, Nanos written, Nanos notBefore)
{
    const Nanos charTime = framing_.charTime();
    for (size_t i = 0; i < n; ++i) {
        WireByte b;
        // At 115200 baud and 11 bits a character takes 95486 ns, so two bytes written together on
        // a free line start 95486 ns apart.
        b.start = std::max({written, lineFree_, notBefore});
        b.end = b.start + charTime;
        b.sent = b.value = bytes[i];
        b.fate = noise_.apply(b.start, framing_.dataBits, &b.value);
        lineFree_ = b.end;
        queue_.push_back(b);
    }
}

// With a FIFO of 4, a fourth byte that follows closely completes the group at its own end; three
// bytes alone wait for the idle time too.
Direction::Group Direction::frontGroup() const
{
    const Nanos idle = Nanos(fifoIdleChars_) * framing_.charTime();
    for (size_t k = 0; k < queue_.size(); ++k) {
        const Nanos end = queue_[k].end;
        if (int(k + 1) == fifo_) return {k + 1, end};
        // The group goes on while the next byte starts within the idle time.
        if (k + 1 == queue_.size() || queue_[k + 1].start - end > idle) return {k + 1, end + idle};
    }
    // Reached only with an empty queue; the count of 0 ends the loop in takeDue().
    return {};
}

Nanos Direction::nextDue() const { return frontGroup().handOver; }

std::vector<WireByte> Direction::takeDue(Nanos now)
{
    std::vector<WireByte> due;
    for (Group g = frontGroup(); g.count > 0 && g.handOver <= now; g = frontGroup()) {
        for (size_t i = 0; i < g.count; ++i) {
            queue_.front().handOver = g.handOver;
            due.push_back(queue_.front());
            queue_.pop_front();
        }
    }
    return due;
}

}  // namespace line
