// --record FILE: a CSV time series appended while the host runs, for
// morvatic-plot. Two kinds of rows share one header:
//   time,kind,station,label,value,frames_sent,good_replies,loss_percent,response_p50_ms,response_p95_ms
//   value:   a tag's new value (a multi-value tag's values joined by spaces)
//   station: a station's figures since the start, every interval and at exit
// Rows come from the display thread (values) and the main thread (figures).
#ifndef MORVATIC_HOST_RECORDER_H
#define MORVATIC_HOST_RECORDER_H

#include "station_stats.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <mutex>
#include <vector>

class Recorder {
public:
    // Opens FILE for appending, with the header when it is empty; false with
    // the reason.
    bool open(const QString& file, QString* error);
    void value(stationstats::WallClock::time_point at, const QString& label, int station, const QStringList& values);
    void stations(stationstats::WallClock::time_point at, const std::vector<stationstats::Figures>& figures);
    // The first failed write; empty while every row went out.
    QString error() const;

private:
    void append(const QString& rows);
    mutable std::mutex mutex_;
    QFile file_;
    QString error_;
};

#endif
