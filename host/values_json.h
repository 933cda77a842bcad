// /values.json: the line's figures, each station's state and every tag with
// its value, quality and age, as one JSON document.
#ifndef MORVATIC_HOST_VALUES_JSON_H
#define MORVATIC_HOST_VALUES_JSON_H

#include "driver_api.h"
#include "exchange.h"
#include "tags.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <vector>

// A value's text as JSON: a number where it reads as one (hex texts stay
// text), else the text; several values joined by commas an array.
QJsonValue jsonValue(const QString& text, int count);

QByteArray valuesJson(const std::vector<tags::Tag>& tagList, const DriverApi& api, const Exchange& exchange,
                      const ExchangeStats& stats, const QString& device);

#endif
