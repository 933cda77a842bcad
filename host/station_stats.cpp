/*
 * Keeps per-station figures about request attempts and turns them into text. attemptOf()
 * classifies one attempt from the driver's result and the collected reply, and record() adds it to
 * its station's counters and response histogram. snapshot() copies the stations under the mutex
 * into plain Figures, and the CSV, the summary and the console block are made from those copies
 * without holding the lock.
 */
#include "station_stats.h"

#include "results.h"
#include "table_layout.h"

#include <QDateTime>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace stationstats {

using results::Outcome;

// Values below kSub get a bucket each; above that, each power of two is split into kSub equal
// steps, so the bucket width grows with the value. With kSub 16, 1000 µs has msb 9 and shift 5,
// 1000 >> 5 is 31, and the bucket is 16 + 5 * 16 + 15 = 111, shared by 992 to 1023.
size_t Histogram::bucketOf(int64_t us)
{
    // Negative times go to bucket 0.
    if (us < kSub) return size_t(std::max<int64_t>(us, 0));
    const int msb = 63 - __builtin_clzll(uint64_t(us));  // us >= kSub, so not 0
    const int shift = msb - 4;                           // us >> shift lies in 16..31
    const size_t bucket = size_t(kSub) + size_t(shift) * kSub + size_t((us >> shift) - kSub);
    // Times beyond the last octave are gathered in the last bucket rather than indexing past the
    // array.
    return std::min(bucket, size_t(kSub) * (kOctaves + 1) - 1);
}

// The inverse of bucketOf(), which must change along with it. Bucket 111 gives shift 5 and a lower
// bound of 31 << 5 = 992, and half the width of 32 makes it 1008. With shift 0 the half is 0 and
// the value is exact.
int64_t Histogram::middleOf(size_t bucket)
{
    if (bucket < size_t(kSub)) return int64_t(bucket);
    const int shift = int((bucket - kSub) / kSub);
    const int64_t lower = int64_t((bucket - kSub) % kSub + kSub) << shift;
    return lower + ((int64_t(1) << shift) >> 1);
}

void Histogram::add(Micros t)
{
    const int64_t us = std::max<int64_t>(t.count(), 0);
    buckets_[bucketOf(us)]++;
    // The coarse counts are cumulative: a time is counted under every bound it does not exceed,
    // not just the nearest one.
    for (size_t i = 0; i < kCoarseBounds.size(); ++i)
        if (us <= kCoarseBounds[i]) coarse_[i]++;
    count_++;
    sum_ += us;
    max_ = std::max(max_, us);
}

Micros Histogram::quantile(double q) const
{
    if (count_ == 0) return Micros(0);
    // The rank of the wanted sample, rounded up and at least 1: of 10 samples, p50 is the 5th and
    // p95 the 10th.
    const int64_t rank = std::max<int64_t>(1, int64_t(std::ceil(q * double(count_))));
    int64_t seen = 0;
    for (size_t b = 0; b < buckets_.size(); ++b) {
        seen += buckets_[b];
        // A bucket's middle can lie above every sample in it, so it is capped: a single time of
        // 1000 µs has the middle 1008 but is returned as 1000.
        if (seen >= rank) return Micros(std::min(middleOf(b), max_));
    }
    return Micros(max_);
}

// Sorts an attempt into good, repeat or reported failure. An exception code names the failure in
// both bad cases. Without one, a reported failure keeps the driver's kind, while a repeat is named
// from the reply: nothing received is NoReply, bytes that ended in Timeout or Glued are
// WrongLength, and the rest is CheckFailed.
Attempt attemptOf(int station, int resultCode, int exceptionCode, const reader::Collected& got,
                  reader::Clock::time_point sent)
{
    Attempt a;
    a.station = station;
    a.exceptionCode = exceptionCode;
    // Only these endings give a response time; a Timeout or Glued ending would put the waiting
    // time into the histogram.
    a.timed = got.end == reader::End::Complete || got.end == reader::End::Exception || got.end == reader::End::Silence;
    if (a.timed) a.responseTime = std::chrono::duration_cast<Micros>(got.replyEnd - sent);
    const results::ResultInfo info = results::decodeResult(resultCode);
    a.good = info.kind == results::Outcome::Ok;
    a.repeat = info.kind == results::Outcome::Repeat;
    // Returns before a failure is set; record() relies on that to leave the last failure alone.
    if (a.good) return a;
    // A negative code means that there was no exception.
    if (exceptionCode >= 0) {
        a.failure = Outcome::Exception;
        return a;
    }
    // The driver names a reported failure; a repeat is named by what came.
    a.failure = !a.repeat                                                          ? info.kind
                : got.reply.isEmpty()                                              ? Outcome::NoReply
                : got.end == reader::End::Timeout || got.end == reader::End::Glued ? Outcome::WrongLength
                                                                                   : Outcome::CheckFailed;
    return a;
}

// Indexed directly by station number, so 1 to 247 are usable and slot 0 stays unused.
StationStats::StationStats() : stations_(std::make_unique<std::array<Station, 248>>()) {}

// The caller holds mutex_. Numbers out of range give nullptr, and the recording methods then
// ignore the call.
StationStats::Station* StationStats::station(int n)
{
    return n >= 1 && n < int(stations_->size()) ? &(*stations_)[size_t(n)] : nullptr;
}

void StationStats::recordSkipped(int n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Skipped frames are not added to framesSent, so they do not raise the loss.
    if (Station* s = station(n)) s->framesSkipped++;
}

void StationStats::recordDemoted(int n, WallClock::time_point until, bool newDemotion)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Station* s = station(n);
    if (!s) return;
    // A call with newDemotion false only moves the end time, so one lasting demotion is counted
    // once.
    if (newDemotion) s->demotions++;
    s->demoted = true;
    s->demotedUntil = until;
}

void StationStats::recordRestored(int n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // demotedUntil keeps its old value, so it means something only while demoted is set.
    if (Station* s = station(n)) s->demoted = false;
}

void StationStats::record(const Attempt& a, WallClock::time_point at)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Station* found = station(a.station);
    if (!found) return;
    Station& s = *found;
    // Every attempt counts as a frame, repeats included. As attemptOf() sets at most one of good
    // and repeat, framesSent is the sum of good, repeated and reported.
    s.framesSent++;
    if (a.good) {
        s.goodReplies++;
        s.lastGoodAt = at;
    }
    if (a.repeat) s.repeats++;
    if (!a.good && !a.repeat) {
        s.reported++;
        s.failures[size_t(a.failure)]++;
        // Codes outside the table are counted in slot 0, so the exception counts still add up to
        // the Exception failures.
        if (a.failure == Outcome::Exception)
            s.exceptions[a.exceptionCode >= 0 && size_t(a.exceptionCode) < kExceptionCodes ? size_t(a.exceptionCode)
                                                                                           : 0]++;
    }
    if (a.timed) s.responses.add(a.responseTime);
    // Repeats set the last failure too, though they are not in failures. A later good reply does
    // not clear it.
    if (a.failure != Outcome::Ok) {
        s.lastFailure = a.failure;
        s.lastException = a.exceptionCode;
        s.lastFailureAt = at;
    }
}

std::vector<Figures> StationStats::snapshot() const
{
    std::vector<Figures> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t n = 1; n < stations_->size(); ++n) {
        const Station& s = (*stations_)[n];
        // Leaves out stations never polled and keeps the loss below from dividing by zero.
        if (s.framesSent == 0) continue;
        Figures f;
        f.station = int(n);
        f.framesSent = s.framesSent;
        f.goodReplies = s.goodReplies;
        f.repeats = s.repeats;
        f.reported = s.reported;
        // Repeats count as loss even if the next try succeeded: 200 frames with 190 good replies
        // give 5.0.
        f.lossPercent = 100.0 * double(s.framesSent - s.goodReplies) / double(s.framesSent);
        f.timedReplies = s.responses.count();
        f.p50 = s.responses.quantile(0.50);
        f.p95 = s.responses.quantile(0.95);
        f.max = s.responses.max();
        f.responses = s.responses;
        f.failures = s.failures;
        f.exceptions = s.exceptions;
        f.lastGoodAt = s.lastGoodAt;
        // Stays empty while no failure has been recorded; the text functions below test for that
        // before printing its time.
        if (s.lastFailure != Outcome::Ok) f.lastFailure = results::words(s.lastFailure, false, s.lastException);
        f.lastFailureAt = s.lastFailureAt;
        f.framesSkipped = s.framesSkipped;
        f.demotions = s.demotions;
        f.demoted = s.demoted;
        f.demotedUntil = s.demotedUntil;
        out.push_back(f);
    }
    return out;
}

namespace {

// Three decimals keep the full microseconds: 1234 becomes "1.234".
QString ms(Micros t) { return QString::number(double(t.count()) / 1000.0, 'f', 3); }

QString wallTime(WallClock::time_point t, const QString& format)
{
    const qint64 msSinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch).toString(format);
}

}  // namespace

QString timeOfDay(WallClock::time_point t) { return wallTime(t, QStringLiteral("HH:mm:ss.zzz")); }

QString isoTime(WallClock::time_point t, int digits)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    // Rounds down for times before 1970 too, so that the fraction is never negative: -1500000 µs
    // gives -2 s and a fraction of 500000.
    const time_t seconds = time_t(us / 1000000 - (us % 1000000 < 0 ? 1 : 0));
    const long fraction = long(us - int64_t(seconds) * 1000000);
    tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    QString out = QString::fromLatin1(text);
    // The fraction is cut, not rounded, so it cannot carry into the seconds. Any digits other than
    // 3 or 6 give none.
    if (digits == 3)
        out += QString::asprintf(".%03ld", fraction / 1000);
    else if (digits == 6)
        out += QString::asprintf(".%06ld", fraction);
    // Seconds east of UTC. The sign is printed separately because the division works on the
    // absolute value: -12600 gives 210 minutes and "-03:30".
    const long offset = local.tm_gmtoff;
    const long minutes = std::labs(offset) / 60;
    return out + QString::asprintf("%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

QString csv(const std::vector<Figures>& figures)
{
    QString out = QStringLiteral("station,frames_sent,good_replies,loss_percent,repeats,failures_reported,"
                                 "timed_replies,response_p50_ms,response_p95_ms,response_max_ms,last_failure,"
                                 "last_failure_at,frames_skipped,demotions,demoted,demoted_until\n");
    for (const Figures& f : figures) {
        // The cells must stay in the order of the header above. Times without meaning are left
        // empty, so that each row keeps all its columns.
        QStringList cells;
        cells << QString::number(f.station) << QString::number(f.framesSent) << QString::number(f.goodReplies)
              << QString::number(f.lossPercent, 'f', 1) << QString::number(f.repeats) << QString::number(f.reported)
              << QString::number(f.timedReplies) << ms(f.p50) << ms(f.p95) << ms(f.max) << f.lastFailure
              << (f.lastFailure.isEmpty() ? QString()
                                          : wallTime(f.lastFailureAt, QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")))
              << QString::number(f.framesSkipped) << QString::number(f.demotions) << QString::number(f.demoted ? 1 : 0)
              << (f.demoted ? wallTime(f.demotedUntil, QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) : QString());
        out += cells.join(QLatin1Char(',')) + QLatin1Char('\n');
    }
    return out;
}

QString summaryBlock(const std::vector<Figures>& figures)
{
    QString out;
    for (const Figures& f : figures) {
        out += QStringLiteral("station %1: frames %2, good %3, loss %4%, repeats %5, reported %6")
                   .arg(f.station)
                   .arg(f.framesSent)
                   .arg(f.goodReplies)
                   .arg(f.lossPercent, 0, 'f', 1)
                   .arg(f.repeats)
                   .arg(f.reported);
        // Without timed replies the quantiles are 0, which would read as a very fast station, so
        // the part is left out.
        if (f.timedReplies > 0)
            out += QStringLiteral("; response p50 %1 ms, p95 %2 ms, max %3 ms").arg(ms(f.p50), ms(f.p95), ms(f.max));
        if (!f.lastFailure.isEmpty())
            out += QStringLiteral("; last failure: %1 at %2")
                       .arg(f.lastFailure, wallTime(f.lastFailureAt, QStringLiteral("HH:mm:ss.zzz")));
        if (f.demotions > 0)
            out += QStringLiteral("; demotions %1, frames skipped %2").arg(f.demotions).arg(f.framesSkipped);
        if (f.demoted) out += QStringLiteral("; demoted until %1").arg(timeOfDay(f.demotedUntil));
        out += QLatin1Char('\n');
    }
    return out;
}

namespace {

// The station block's columns: the figures right-aligned, then the last
// failure, which gets what the window leaves up to its longest words, and
// its time.
constexpr int kFigureWidths[] = {3, 7, 7, 5, 5, 7, 7, 7};  // st sent good loss% rep p50 p95 max
constexpr int kAtWidth = 8;                                // HH:mm:ss
constexpr int kFailureMinWidth = 14;                       // "unknown result"
constexpr int kFailureMaxWidth = 47;                       // "exception 11 (gateway target failed to respond)"

QString blockLine(const QStringList& figures, const QString& failure, const QString& at, int width)
{
    // Starts with the time column and the space before it. The eight figures with their spaces
    // take 56 more, 65 in all, so a width of 80 leaves 15 for the failure. Below 79 the failure
    // stays at 14 and the final cut shortens the line instead.
    int used = kAtWidth + 1;
    QStringList cells;
    // kFigureWidths is indexed by position, so a line may have no more than its eight figures.
    for (int i = 0; i < figures.size(); ++i) {
        cells << table::fit(figures[i], kFigureWidths[i], true);
        used += kFigureWidths[i] + 1;
    }
    cells << table::fit(failure, std::clamp(width - used, kFailureMinWidth, kFailureMaxWidth)) << at;
    return table::cut(cells.join(QLatin1Char(' ')), width);
}

QString blockLine(const Figures& f, int width)
{
    const bool timed = f.timedReplies > 0;
    const QString none = QStringLiteral("-");
    return blockLine({QString::number(f.station), QString::number(f.framesSent), QString::number(f.goodReplies),
                      QString::number(f.lossPercent, 'f', 1), QString::number(f.repeats), timed ? ms(f.p50) : none,
                      timed ? ms(f.p95) : none, timed ? ms(f.max) : none},
                     f.demoted ? QStringLiteral("demoted until %1 (%2)")
                                     .arg(wallTime(f.demotedUntil, QStringLiteral("HH:mm:ss")), f.lastFailure)
                               : f.lastFailure,
                     f.lastFailure.isEmpty() ? QString() : wallTime(f.lastFailureAt, QStringLiteral("HH:mm:ss")),
                     width);
}

}  // namespace

QStringList stationBlock(const std::vector<Figures>& figures, int width, int height)
{
    if (figures.empty()) return {table::cut(QStringLiteral("stations: none polled yet"), width)};
    // The headings go through the same blockLine() as the stations, so both get the same column
    // widths.
    QStringList lines{
        blockLine({QStringLiteral("st"), QStringLiteral("sent"), QStringLiteral("good"), QStringLiteral("loss%"),
                   QStringLiteral("rep"), QStringLiteral("p50"), QStringLiteral("p95"), QStringLiteral("max(ms)")},
                  QStringLiteral("last failure"), QStringLiteral("at"), width)};
    // Used as an index limit below, so it must not exceed the number of stations.
    const size_t shown = size_t(table::stationRows(height, int(figures.size())));
    for (size_t i = 0; i < shown; ++i) lines << blockLine(figures[i], width);
    // Tells how many stations did not fit, so that a short block is not taken for the full list.
    if (shown < figures.size())
        lines << table::cut(QStringLiteral("… %1 more stations").arg(figures.size() - shown), width);
    return lines;
}

}  // namespace stationstats
