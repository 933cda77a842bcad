/*
 * Builds one compact JSON document from the line's counters, the station figures and the tag list.
 * For each tag, factsOf supplies the facts that decide its quality, its age and whether its bytes
 * are read from the image at all.
 */
#include "values_json.h"

#include "image.h"
#include "station_stats.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

QJsonValue oneValue(const tags::Tag& tag, const QString& text)
{
    // Returned before the number test, so a string tag holding "007" stays "007" and does not
    // become 7.
    if (tag.type == tags::DisplayType::String || tag.type == tags::DisplayType::Hex) return text;
    bool ok = false;
    const double d = text.toDouble(&ok);
    return ok ? QJsonValue(d) : QJsonValue(text);
}

QJsonArray stationsJson(const std::vector<stationstats::Figures>& figures)
{
    QJsonArray out;
    for (const stationstats::Figures& f : figures) {
        QJsonObject s;
        s["station"] = f.station;
        s["demoted"] = f.demoted;
        // Counts are stored as doubles, which hold whole numbers exactly up to 2^53.
        s["frames"] = double(f.framesSent);
        s["good"] = double(f.goodReplies);
        s["loss"] = f.lossPercent;
        s["last_failure"] = f.lastFailure;
        out.append(s);
    }
    return out;
}

}  // namespace

QJsonValue jsonValue(const tags::Tag& tag, const QStringList& values)
{
    // A single value stands bare; an empty list falls through and gives an empty array.
    if (values.size() == 1) return oneValue(tag, values[0]);
    QJsonArray out;
    for (const QString& v : values) out.append(oneValue(tag, v));
    return out;
}

QByteArray valuesJson(const std::vector<tags::Tag>& tagList, const DriverApi& api, const FactsOf& factsOf,
                      int64_t nowMs, int64_t staleAfterMs, const ExchangeStats& stats, const QString& device)
{
    QJsonArray tagsOut;
    for (size_t i = 0; i < tagList.size(); ++i) {
        const tags::Tag& tag = tagList[i];
        const quality::Facts facts = factsOf(i);
        // A tag never read has lastGoodMs -1 and gets null for value and age, so the image's
        // initial content is not shown as a reading.
        const bool read = facts.lastGoodMs >= 0;
        QJsonObject t;
        t["label"] = tag.label;
        t["station"] = tag.station;
        t["reference"] = tags::placeText(tag);
        t["value"] = read ? jsonValue(tag, tags::formatValues(tag, readTagBytes(api, tag))) : QJsonValue();
        t["quality"] = quality::word(quality::of(facts, nowMs, staleAfterMs));
        // Both times are in milliseconds and must share one clock: nowMs 12500 and lastGoodMs
        // 10000 give an age of 2.5 seconds.
        t["age"] = read ? QJsonValue(double(nowMs - facts.lastGoodMs) / 1000.0) : QJsonValue();
        t["unit"] = tag.unit;
        // Without a failure the key is absent, not null or empty.
        if (!facts.failure.isEmpty()) t["failure"] = facts.failure;
        tagsOut.append(t);
    }
    QJsonObject line;
    line["device"] = device;
    line["cycles"] = double(stats.cycles.load());
    line["frames"] = double(stats.framesSent.load());
    line["good"] = double(stats.goodReplies.load());
    line["up"] = stats.linkUp.load();
    QJsonObject doc;
    doc["time"] = stationstats::isoTime(stationstats::WallClock::now(), 3);
    doc["line"] = line;
    doc["stations"] = stationsJson(stats.stations.snapshot());
    doc["tags"] = tagsOut;
    return QJsonDocument(doc).toJson(QJsonDocument::Compact);
}
