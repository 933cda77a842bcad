// What the host reports at the end: the summary, the --values file's text, and the
// reported failures by kind, which the status line shows too.
#ifndef MORVATIC_HOST_REPORT_H
#define MORVATIC_HOST_REPORT_H

#include "driver_api.h"
#include "exchange.h"
#include "quality.h"
#include "tags.h"

#include <QString>

#include <functional>
#include <vector>

// "no reply, local: 2; exception 2 (illegal data address): 1", or "none".
QString failureSummary(const ExchangeStats& stats);
// Failures reported in all, of every kind.
int64_t reportedFailures(const ExchangeStats& stats);
// soakFigures: empty without a soak.
void printSummary(const ExchangeStats& stats, const QString& soakFigures);
// For an exception 2 (illegal data address) to a request at a table's first
// register under the plc map, which a device that numbers its tables from 0
// gives: a line naming --device-map modbus; empty for any other failure.
QString deviceMapHint(const Finished& f, devicemap::Map map);
// The --values file: label station area address value quality age, a line
// a tag; the area and address as the driver numbers them, the value "-"
// for a tag never read, a string in double quotes, the age in seconds since
// the last good read ("-" when never).
using FactsOf = std::function<quality::Facts(size_t tag)>;
QString valuesText(const std::vector<tags::Tag>& tagList, const DriverApi& api, const FactsOf& factsOf, int64_t nowMs,
                   int64_t staleAfterMs);

#endif
