// The wire of morvatic-line, without I/O: when each byte of one direction is
// on the line and when the receiving UART hands it over, and what noise does
// to it. Times are nanoseconds on one monotonic clock.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace line {

using Nanos = int64_t;

struct Framing {
    int baud = 115200;
    char parity = 'E';  // N, E or O
    int dataBits = 8;
    int stopBits = 1;

    int bitsPerChar() const { return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits; }
    // Time from the start bit to the end of the last stop bit.
    Nanos charTime() const { return Nanos(bitsPerChar()) * 1000000000 / baud; }
};

enum class Fate { Ok, Flipped, Lost };

struct Noise {
    double flipRate = 0;    // share of bytes with one data bit flipped
    double loseRate = 0;    // share of bytes that never arrive
    double silentRate = 0;  // share of bytes that make the line go silent...
    Nanos silentFor = 0;    // ...for this long, that byte included
};

// One direction's noise: a seeded generator, one set of draws a byte, so a
// seed repeats its damage for the same bytes.
class NoiseSource {
public:
    NoiseSource(const Noise& noise, uint64_t seed) : noise_(noise), rng_(seed) {}
    bool active() const { return noise_.flipRate > 0 || noise_.loseRate > 0 || noise_.silentRate > 0; }
    // The fate of a byte whose start bit begins at `start`; a flipped byte
    // has the bit flipped in *value.
    Fate apply(Nanos start, int dataBits, uint8_t* value);

private:
    bool draw(double rate) { return rate > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < rate; }

    Noise noise_;
    std::mt19937_64 rng_;
    Nanos silentUntil_ = INT64_MIN;
};

struct WireByte {
    Nanos start = 0;     // start bit on the line
    Nanos end = 0;       // end of the last stop bit
    Nanos handOver = 0;  // when the receiving UART hands it over
    uint8_t value = 0;   // as received (after noise)
    uint8_t sent = 0;    // as sent
    Fate fate = Fate::Ok;
};

// One direction of the line. Bytes written by the sender are put on the wire
// back to back, each once the previous one is done and not before it was
// written (nor before `notBefore`, the turnaround). The receiver's UART hands
// them over in groups of `fifo`; a shorter group once the line has been idle
// for `fifoIdleChars` character times after its last byte (0: at once).
class Direction {
public:
    Direction(const Framing& framing, int fifo, int fifoIdleChars, NoiseSource noise)
        : framing_(framing), fifo_(fifo < 1 ? 1 : fifo), fifoIdleChars_(fifoIdleChars), noise_(noise)
    {
    }

    // Bytes the sender wrote at `written`.
    void write(const uint8_t* bytes, size_t n, Nanos written, Nanos notBefore = 0);
    // The next time something is due (a hand-over), or INT64_MAX.
    Nanos nextDue() const;
    // Takes the bytes whose hand-over time has come, lost ones included (they
    // are on the wire, but have nothing to hand over).
    std::vector<WireByte> takeDue(Nanos now);
    // When the last byte queued so far is off the wire (0 when none ever was).
    Nanos busyUntil() const { return lineFree_; }
    bool idle(Nanos now) const { return queue_.empty() && lineFree_ <= now; }
    // Bytes written and not handed over yet.
    size_t queued() const { return queue_.size(); }

private:
    struct Group {
        size_t count = 0;
        Nanos handOver = INT64_MAX;
    };
    // The bytes the UART hands over next, and when (as far as known now: a
    // group that is not full yet grows when a byte follows soon enough).
    Group frontGroup() const;

    Framing framing_;
    int fifo_;
    int fifoIdleChars_;
    NoiseSource noise_;
    Nanos lineFree_ = 0;
    std::deque<WireByte> queue_;  // on the wire or in the FIFO, not yet handed over
};

}  // namespace line
