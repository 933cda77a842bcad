/*
 * Appends rows to a CSV file. The calls that make rows format them into one string first, and
 * append() writes and flushes it under the mutex, so rows from different threads do not mix.
 * open() has to come first, since the other calls write to the file it opened. The first failed
 * write is kept for error() and ends the recording.
 */
#include "recorder.h"

namespace {

QString ms(stationstats::Micros t) { return QString::number(double(t.count()) / 1000.0, 'f', 3); }

}  // namespace

bool Recorder::open(const QString& file, QString* error)
{
    file_.setFileName(file);
    if (!file_.open(QIODevice::Append)) {
        *error = QStringLiteral("cannot write %1: %2").arg(file, file_.errorString());
        return false;
    }
    // A file continued from an earlier run has its header already.
    if (file_.size() == 0)
        append(QStringLiteral("time,kind,station,label,value,frames_sent,good_replies,loss_percent,"
                              "response_p50_ms,response_p95_ms\n"));
    // append() returns nothing, so a header that could not be written shows here.
    if (!error_.isEmpty()) {
        *error = error_;
        return false;
    }
    return true;
}

void Recorder::value(stationstats::WallClock::time_point at, const QString& label, int station,
                     const QStringList& values)
{
    // Label and values go in by one arg() call, so a "%1" inside the label is not taken for a
    // place marker.
    append(QStringLiteral("%1,value,%2,%3,%4,,,,,\n")
               .arg(stationstats::isoTime(at, 3))
               .arg(station)
               .arg(label, values.join(' ')));
}

void Recorder::stations(stationstats::WallClock::time_point at, const std::vector<stationstats::Figures>& figures)
{
    QString rows;
    const QString time = stationstats::isoTime(at, 3);
    for (const stationstats::Figures& f : figures) {
        // Without a timed reply the two percentiles stay empty instead of reading as 0 ms.
        const bool timed = f.timedReplies > 0;
        rows += QStringLiteral("%1,station,%2,,,%3,%4,%5,%6,%7\n")
                    .arg(time)
                    .arg(f.station)
                    .arg(qint64(f.framesSent))
                    .arg(qint64(f.goodReplies))
                    .arg(f.lossPercent, 0, 'f', 2)
                    .arg(timed ? ms(f.p50) : QString(), timed ? ms(f.p95) : QString());
    }
    if (!rows.isEmpty()) append(rows);
}

void Recorder::events(stationstats::WallClock::time_point now, const ExchangeStats& line,
                      stationstats::WallClock::duration demoteFor)
{
    QString rows;
    const int64_t losses = line.deviceLosses.load();
    for (; seenDeviceLosses_ < losses; ++seenDeviceLosses_)
        rows += QStringLiteral("%1,device_lost,,,,,,,,\n").arg(stationstats::isoTime(now, 3));
    if (line.demotions.load() != seenDemotions_) {
        seenDemotions_ = line.demotions.load();
        for (const stationstats::Figures& f : line.stations.snapshot()) {
            // A station not seen before starts at 0, so its first demotion already counts as a
            // change.
            int64_t& seen = seenStationDemotions_[f.station];
            if (f.demotions == seen) continue;
            seen = f.demotions;
            // With demoteFor 10 s, a station demoted until 12:00:30 gets a row at 12:00:20.
            rows += QStringLiteral("%1,demoted,%2,,,,,,,\n")
                        .arg(stationstats::isoTime(f.demotedUntil - demoteFor, 3))
                        .arg(f.station);
        }
    }
    if (!rows.isEmpty()) append(rows);
}

QString Recorder::error() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

void Recorder::append(const QString& rows)
{
    const QByteArray bytes = rows.toUtf8();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_.isEmpty()) return;
    // The flush hands the rows to the system now, so that a failure shows in this call.
    if (file_.write(bytes) != bytes.size() || !file_.flush())
        error_ = QStringLiteral("cannot write %1: %2").arg(file_.fileName(), file_.errorString());
}
