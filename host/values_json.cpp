#include "values_json.h"

#include "console.h"
#include "image.h"
#include "station_stats.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

QJsonValue oneValue(const QString& text)
{
    if (text.startsWith(QLatin1String("0x"))) return text;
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
        s["frames"] = double(f.framesSent);
        s["good"] = double(f.goodReplies);
        s["loss"] = f.lossPercent;
        s["last_failure"] = f.lastFailure;
        out.append(s);
    }
    return out;
}

// The tag's quality from what the host knows of it now.
QString qualityOf(const Exchange& exchange, const tags::Tag& tag, int64_t readMs)
{
    if (!exchange.demotedReason(tag.station).isEmpty()) return QStringLiteral("demoted");
    return readMs < 0 ? QStringLiteral("never") : QStringLiteral("good");
}

}  // namespace

QJsonValue jsonValue(const QString& text, int count)
{
    if (count <= 1) return oneValue(text);
    QJsonArray values;
    for (const QString& part : text.split(',')) values.append(oneValue(part));
    return values;
}

QByteArray valuesJson(const std::vector<tags::Tag>& tagList, const DriverApi& api, const Exchange& exchange,
                      const ExchangeStats& stats, const QString& device)
{
    const int64_t now = Console::uptimeMs();
    QJsonArray tagsOut;
    for (size_t i = 0; i < tagList.size(); ++i) {
        const tags::Tag& tag = tagList[i];
        const int64_t readMs = exchange.lastReadMs(i);
        QJsonObject t;
        t["label"] = tag.label;
        t["station"] = tag.station;
        t["reference"] = QStringLiteral("%1 %2").arg(tags::areaName(tag.area), tag.addressText);
        t["value"] = readMs < 0 ? QJsonValue() : jsonValue(tagValueText(api, tag, ","), tag.count);
        t["quality"] = qualityOf(exchange, tag, readMs);
        t["age"] = readMs < 0 ? QJsonValue() : QJsonValue(double(now - readMs) / 1000.0);
        t["unit"] = QString();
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
