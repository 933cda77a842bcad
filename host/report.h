// What the host reports at the end: the summary, the --values file, and the
// reported failures by kind, which the status line shows too.
#ifndef MORVATIC_HOST_REPORT_H
#define MORVATIC_HOST_REPORT_H

#include "driver_api.h"
#include "exchange.h"
#include "tags.h"

#include <QString>

#include <vector>

// "no reply, local: 2; exception 2 (illegal data address): 1", or "none".
QString failureSummary(const ExchangeStats& stats);
// Failures reported in all, of every kind.
long reportedFailures(const ExchangeStats& stats);
// soakFigures: empty without a soak.
void printSummary(const ExchangeStats& stats, const QString& soakFigures);
// label station area address value, "-" for a tag never read.
bool writeValuesFile(const QString& fileName, const std::vector<tags::Tag>& tagList, const DriverApi& api,
                     const Exchange& exchange, QString* error);

#endif
