// Per-station figures for commissioning a line: frames, good replies, loss,
// repeats, response times and the last failure of each station. Recording an
// exchange takes a lock and fills fixed-size counters and histograms: no
// allocation, so that it keeps within the exchange's CPU budget.
#ifndef MORVATIC_HOST_STATION_STATS_H
#define MORVATIC_HOST_STATION_STATS_H

#include "reply_reader.h"
#include "results.h"
#include "wire.h"

#include <QString>
#include <QStringList>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace stationstats {

using Micros = std::chrono::microseconds;
using WallClock = std::chrono::system_clock;

// Response times in buckets of 1/16 of a power of two from 16 us up (below
// 16 us, one a microsecond): a percentile is within 1/32 of the value.
// Times beyond the last bucket (about 268 s) count in it.
class Histogram {
public:
    // The upper bounds of the coarse buckets the metrics file shows, in us.
    static constexpr std::array<int64_t, 14> kCoarseBounds{500,    1000,   2000,   5000,    10000,   20000,   50000,
                                                           100000, 200000, 500000, 1000000, 2000000, 5000000, 10000000};
    void add(Micros t);
    int64_t count() const { return count_; }
    Micros sum() const { return Micros(sum_); }
    // Times up to each of kCoarseBounds, as the metrics' cumulative buckets.
    int64_t countAtMost(size_t coarseBound) const { return coarse_[coarseBound]; }
    // The q-th quantile (0 < q <= 1): the middle of the bucket it falls in,
    // not above the largest time added; 0 when empty.
    Micros quantile(double q) const;
    Micros max() const { return Micros(max_); }

private:
    static constexpr int kSub = 16;
    static constexpr int kOctaves = 24;
    static size_t bucketOf(int64_t us);
    static int64_t middleOf(size_t bucket);
    std::array<int64_t, size_t(kSub) * (kOctaves + 1)> buckets_{};
    std::array<int64_t, kCoarseBounds.size()> coarse_{};
    int64_t count_ = 0;
    int64_t sum_ = 0;
    int64_t max_ = 0;
};

// Exception codes counted one by one; a higher code counts as code 0.
constexpr size_t kExceptionCodes = 16;

// What one exchange (one frame and what came for it) tells of its station.
struct Attempt {
    int station = 0;
    bool good = false;                                // the driver took the reply (result 1 or 100)
    bool repeat = false;                              // result 0: the frame goes out again
    results::Outcome failure = results::Outcome::Ok;  // Ok: none
    int exceptionCode = -1;
    bool timed = false;  // a whole reply came: its response time is known
    Micros responseTime{0};
};

// Judges an exchange: the driver's result code, the exception code of the
// reply (-1: none), what came and when the request's last byte went out.
// A failure is named by the driver's kind when it reports one; a repeat,
// for which the driver gives none, by what came: nothing, too little (cut
// off at the timeout), or a whole reply it refused.
Attempt attemptOf(int station, int resultCode, int exceptionCode, const reader::Collected& got,
                  reader::Clock::time_point sent);

// The figures of one station at one moment.
struct Figures {
    int station = 0;
    int64_t framesSent = 0;
    int64_t goodReplies = 0;
    int64_t repeats = 0;
    int64_t reported = 0;    // failures the driver reported after the repeats
    double lossPercent = 0;  // frames without a good reply, repeats included
    int64_t timedReplies = 0;
    Micros p50{0}, p95{0}, max{0};
    Histogram responses;
    // Reported failures by results::Outcome; exceptions by code too.
    std::array<int64_t, results::kOutcomeCount> failures{};
    std::array<int64_t, kExceptionCodes> exceptions{};
    WallClock::time_point lastGoodAt{};  // epoch: no good reply yet
    QString lastFailure;                 // empty: none
    WallClock::time_point lastFailureAt{};
    int64_t framesSkipped = 0;  // frames finished unsent while the station was off scan
    int64_t demotions = 0;
    bool demoted = false;
    WallClock::time_point demotedUntil{};
};

class StationStats {
public:
    StationStats();
    // Station 0 (broadcasts, which get no reply) is not counted.
    void record(const Attempt& a, WallClock::time_point at);
    // A frame of the station finished without being sent.
    void recordSkipped(int station);
    // The station is off scan until `until`; newDemotion: it was on scan.
    void recordDemoted(int station, WallClock::time_point until, bool newDemotion);
    void recordRestored(int station);
    // Every station that a frame went to, by station number.
    std::vector<Figures> snapshot() const;

private:
    struct Station {
        int64_t framesSent = 0, goodReplies = 0, repeats = 0, reported = 0;
        Histogram responses;
        std::array<int64_t, results::kOutcomeCount> failures{};
        std::array<int64_t, kExceptionCodes> exceptions{};
        WallClock::time_point lastGoodAt{};
        results::Outcome lastFailure = results::Outcome::Ok;  // Ok: none yet
        int lastException = -1;
        WallClock::time_point lastFailureAt{};
        int64_t framesSkipped = 0, demotions = 0;
        bool demoted = false;
        WallClock::time_point demotedUntil{};
    };
    Station* station(int n);
    mutable std::mutex mutex_;
    std::unique_ptr<std::array<Station, 248>> stations_;
};

// The time of day, HH:mm:ss.zzz.
QString timeOfDay(WallClock::time_point t);
// Local date and time in ISO 8601 with the offset from UTC and `digits`
// decimals of the second (0, 3 or 6): 2026-12-30T21:05:09.123+01:00.
QString isoTime(WallClock::time_point t, int digits);

// The figures as CSV, a header line and one line a station.
QString csv(const std::vector<Figures>& figures);
// The summary's block: one line a station; empty without stations.
QString summaryBlock(const std::vector<Figures>& figures);
// The live table's station block for a window width x height: a line of
// column heads, then a line a station (frames sent, good replies, loss %,
// repeats, response p50, p95 and max in ms, last failure and its time of day)
// for as many stations as table::stationRows allows, then "… N more stations"
// when some are left out. Before any station was polled, one line that says
// so. No line is wider than the window.
QStringList stationBlock(const std::vector<Figures>& figures, int width, int height);

}  // namespace stationstats

#endif
