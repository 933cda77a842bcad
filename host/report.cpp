/*
 * Turns exchange counters and tag states into text for the user. The summary is printed to stdout,
 * while the hint and the value listing are returned as strings, an empty hint meaning there is
 * nothing to advise. Counters are atomics loaded one by one, so a summary taken while they still
 * change is not a picture of a single instant. Lists are built from nonzero counts only, and a
 * shared helper gives an empty list a word of its own.
 */
#include "report.h"

#include "results.h"
#include "station_stats.h"

#include "image.h"
#include "wire.h"

#include <QTextStream>

namespace {

// "exception 2 (illegal data address): 3" for every code counted.
QStringList exceptionCounts(const std::array<std::atomic<int64_t>, 256>& byCode)
{
    QStringList parts;
    // The index is the exception code itself, so parts come out in ascending code order; a code
    // never counted adds nothing, and the list may stay empty.
    for (size_t code = 0; code < byCode.size(); ++code)
        if (const int64_t n = byCode[code].load())
            parts << QStringLiteral("%1: %2").arg(wire::exceptionWords(int(code))).arg(n);
    return parts;
}

QString orNone(const QStringList& parts, const QString& separator)
{
    return parts.isEmpty() ? QStringLiteral("none") : parts.join(separator);
}

}  // namespace

QString failureSummary(const ExchangeStats& stats)
{
    QStringList parts;
    using results::Outcome;
    // Local failures come before remote ones; `remote` selects both the counters and the wording,
    // so the two must be passed alike.
    for (bool remote : {false, true})
        for (Outcome kind : {Outcome::CheckFailed, Outcome::NoReply, Outcome::WrongLength}) {
            // Loaded once, so that the number tested is the number printed.
            const int64_t n = stats.failures(remote)[size_t(kind)].load();
            if (n) parts << QStringLiteral("%1: %2").arg(results::words(kind, remote)).arg(n);
        }
    parts << exceptionCounts(stats.exceptionFailures);
    if (stats.otherResults) parts << QStringLiteral("unknown result: %1").arg(stats.otherResults.load());
    return orNone(parts, QStringLiteral("; "));
}

// Adds up whole failure arrays, not just the kinds failureSummary names; otherResults is not part
// of the total.
int64_t reportedFailures(const ExchangeStats& stats)
{
    int64_t reported = 0;
    for (bool remote : {false, true})
        for (const auto& n : stats.failures(remote)) reported += n.load();
    for (const auto& n : stats.exceptionFailures) reported += n.load();
    return reported;
}

void printSummary(const ExchangeStats& stats, const QString& soakFigures)
{
    const int64_t sent = stats.framesSent.load();
    const int64_t expecting = sent - stats.broadcasts.load();
    // goodReplies includes broadcasts, which get no reply, so they are taken out of both sides.
    // With 110 sent, 10 broadcasts and 105 good, 95 of 100 expected replies came: loss 5.0%.
    const int64_t good = stats.goodReplies.load() - stats.broadcasts.load();
    // With nothing but broadcasts sent, or nothing at all, there is no divisor and the loss is 0.
    const double loss =
        expecting > 0 ? 100.0 * double(expecting - std::max<int64_t>(0, good)) / double(expecting) : 0.0;
    QTextStream out(stdout);
    out << "--- morvatic-host summary ---\n";
    out << QStringLiteral("frames sent %1, good replies %2, broadcasts %3, repeated %4, strays discarded %5, "
                          "device losses %6\n")
               .arg(sent)
               .arg(std::max<int64_t>(0, good))
               .arg(stats.broadcasts.load())
               .arg(stats.repeats.load())
               .arg(stats.strays.load())
               .arg(stats.deviceLosses.load());
    out << QStringLiteral("loss %1% (frames without a good reply)\n").arg(loss, 0, 'f', 1);
    out << QStringLiteral("demotions %1, frames of demoted stations skipped %2\n")
               .arg(stats.demotions.load())
               .arg(stats.framesSkipped.load());
    // The last cycle is kept in microseconds: 12345 prints as 12.3 ms.
    out << QStringLiteral("cycles %1, last cycle %2 ms\n")
               .arg(stats.cycles.load())
               .arg(double(stats.lastCycleUs.load()) / 1000.0, 0, 'f', 1);
    out << QStringLiteral("reported failures: %1\n").arg(failureSummary(stats));
    out << QStringLiteral("exception replies: %1\n").arg(orNone(exceptionCounts(stats.exceptionReplies), "; "));
    QStringList codes;
    for (size_t c = 0; c < stats.resultCodes.size(); ++c)
        if (const int64_t n = stats.resultCodes[c].load()) codes << QStringLiteral("%1: %2").arg(c).arg(n);
    out << QStringLiteral("result codes: %1\n").arg(orNone(codes, ", "));
    if (!soakFigures.isEmpty()) out << QStringLiteral("soak: %1\n").arg(soakFigures);
    out << stationstats::summaryBlock(stats.stations.snapshot());
    out.flush();
}

QString deviceMapHint(const Finished& f, devicemap::Map map)
{
    const RW_VAR& r = f.request;
    // Address 0 is required because the hint's text names the area's first item as a fixed 1.
    if (f.exceptionCode != 2 || map != devicemap::Map::Plc || r.address != 0 || !tags::startsItsTable(r.area))
        return QString();
    // Reads and writes of an area can have different bases, so the request's operation decides
    // which address is shown.
    const int wire = r.operation == kOperationRead ? tags::readBase(r.area, map) : tags::writeBase(r.area, map);
    return QStringLiteral("hint: station %1 answered exception 2 (illegal data address) to %2 1, which the plc "
                          "map sends as protocol address %3; a standard device numbers each table from 0: try "
                          "--device-map modbus")
        .arg(r.station)
        .arg(tags::areaName(r.area))
        .arg(wire);
}

namespace {

// A string value in double quotes, its quotes and backslashes escaped.
QString quoted(const QString& text)
{
    QString escaped = text;
    // Backslashes go first: the other order would double the ones just put before quotes, turning
    // a"b into a\\"b.
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

QString valueField(const tags::Tag& tag, const DriverApi& api, const quality::Facts& facts)
{
    // Before a first good value the marker is returned unquoted, which keeps it distinct from a
    // string tag holding the same text.
    if (facts.lastGoodMs < 0) return tags::kMissingValue;
    const QString text = tagValueText(api, tag, ",");
    return tags::isStringType(tag.type) ? quoted(text) : text;
}

}  // namespace

QString valuesText(const std::vector<tags::Tag>& tagList, const DriverApi& api, const FactsOf& factsOf, int64_t nowMs,
                   int64_t staleAfterMs)
{
    QString out;
    QTextStream stream(&out);
    for (size_t i = 0; i < tagList.size(); ++i) {
        const tags::Tag& tag = tagList[i];
        // One copy of the facts serves the whole line, so value, quality, age and pending agree;
        // factsOf must number tags as tagList does.
        const quality::Facts facts = factsOf(i);
        stream << tag.label << ' ' << tag.station << ' ' << tag.area << ' ' << tag.addressText << ' '
               << valueField(tag, api, facts) << ' ' << quality::word(quality::of(facts, nowMs, staleAfterMs)) << ' '
               << quality::age(facts, nowMs) << (facts.pending ? " pending" : "") << '\n';
    }
    stream.flush();
    return out;
}
