// The line's and each station's figures in the Prometheus text exposition
// format, for node_exporter's textfile collector (--metrics FILE).
#ifndef MORVATIC_HOST_METRICS_H
#define MORVATIC_HOST_METRICS_H

#include "exchange.h"
#include "live_files.h"
#include "mqtt_format.h"
#include "station_stats.h"

#include <QString>

#include <vector>

namespace metrics {

// What the host adds to the exchange's figures: the line's name, the line
// label of every metric, so that the files of several lines can sit in one
// collector's folder; and the live files' failed rewrites.
struct Context {
    QString lineName;
    std::vector<LiveFiles::Failures> fileFailures;
    const mqtt::LinkFigures* mqtt = nullptr;  // the MQTT link's figures; null without one
    int64_t reloads = 0, reloadFailures = 0;  // SIGHUP's reloads of the tag file, done and refused
};

// Every metric with its HELP and TYPE lines; each carries the line label,
// per-station ones a station label too. stations: StationStats::snapshot().
QString text(const Context& context, const ExchangeStats& line, const std::vector<stationstats::Figures>& stations);

}  // namespace metrics

#endif
