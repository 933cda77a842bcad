// The line's and each station's figures in the Prometheus text exposition
// format, for node_exporter's textfile collector (--metrics FILE).
#ifndef MORVATIC_HOST_METRICS_H
#define MORVATIC_HOST_METRICS_H

#include "exchange.h"
#include "mqtt_format.h"
#include "station_stats.h"

#include <QString>

#include <vector>

namespace metrics {

// Every metric with its HELP and TYPE lines; per-station ones carry a
// station label. stations: StationStats::snapshot(); mqtt: the MQTT link's
// figures, null without one.
QString text(const ExchangeStats& line, const std::vector<stationstats::Figures>& stations,
             const mqtt::LinkFigures* mqtt = nullptr);

}  // namespace metrics

#endif
