// --record FILE: a CSV time series appended while the host runs, for
// morvatic-plot. Four kinds of rows share one header:
//   time,kind,station,label,value,frames_sent,good_replies,loss_percent,response_p50_ms,response_p95_ms
//   value:       a tag's new value (a multi-value tag's values joined by spaces)
//   station:     a station's figures since the start, every interval and at exit
//   demoted:     the station was taken off scan, at the time it was
//   device_lost: the line's device was lost (no station), within the main
//                loop's wake-up (50 ms) of the loss
// Rows come from the display thread (values) and the main thread (figures
// and events).
#ifndef MORVATIC_HOST_RECORDER_H
#define MORVATIC_HOST_RECORDER_H

#include "exchange.h"
#include "station_stats.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <map>
#include <mutex>
#include <vector>

class Recorder {
public:
    // Opens FILE for appending, with the header when it is empty; false with
    // the reason.
    bool open(const QString& file, QString* error);
    void value(stationstats::WallClock::time_point at, const QString& label, int station, const QStringList& values);
    void stations(stationstats::WallClock::time_point at, const std::vector<stationstats::Figures>& figures);
    // The demotions and device losses the line's figures counted since the
    // last call, as rows. A station is taken off scan for demoteFor: its
    // demotion came that long before its demotedUntil.
    void events(stationstats::WallClock::time_point now, const ExchangeStats& line,
                stationstats::WallClock::duration demoteFor);
    // The first failed write; empty while every row went out.
    QString error() const;

private:
    void append(const QString& rows);
    mutable std::mutex mutex_;
    QFile file_;
    QString error_;
    // What events() has seen, on the main thread.
    int64_t seenDemotions_ = 0;
    int64_t seenDeviceLosses_ = 0;
    std::map<int, int64_t> seenStationDemotions_;
};

#endif
