// /values.json: the line's figures, each station's state and every tag with
// its value, quality and age, as one JSON document.
#ifndef MORVATIC_HOST_VALUES_JSON_H
#define MORVATIC_HOST_VALUES_JSON_H

#include "driver_api.h"
#include "exchange.h"
#include "report.h"
#include "tags.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <vector>

// A tag's values as JSON: numbers where the type has them (a hex text stays
// text), a string tag's text; a tag of several values an array.
QJsonValue jsonValue(const tags::Tag& tag, const QStringList& values);

QByteArray valuesJson(const std::vector<tags::Tag>& tagList, const DriverApi& api, const FactsOf& factsOf,
                      int64_t nowMs, int64_t staleAfterMs, const ExchangeStats& stats, const QString& device);

#endif
