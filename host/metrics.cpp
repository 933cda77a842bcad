/*
 * Renders one line's figures as a page of Prometheus text. Small helpers turn names, numbers and
 * durations into text, and a function for a group of metrics writes a family's heading and then
 * its samples into a shared Writer, which appends them to one string. text() calls the groups in
 * page order and returns that string; no state outlives the call. The format wants a family's
 * samples together below its heading, so the loops over stations run inside a family and not
 * around several.
 */
#include "metrics.h"

#include "results.h"

#include <QStringList>

#include <chrono>

namespace metrics {

namespace {

using stationstats::Figures;

// A label's value as the text format quotes it.
QString escaped(QString value)
{
    // Backslashes are doubled first, because the later steps insert backslashes of their own. a"b
    // becomes a\"b; with the quote replaced first it would end as a\\"b, where the quote closes
    // the value early.
    return value.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('"'), QLatin1String("\\\""))
        .replace(QLatin1Char('\n'), QLatin1String("\\n"));
}

// Holds the page as it grows. family() goes once before the sample() calls of its name, since
// calls land on the page in the order they are made.
class Writer {
public:
    explicit Writer(const QString& lineName) : line_(QStringLiteral("line=\"%1\"").arg(escaped(lineName))) {}
    void family(const char* name, const char* type, const char* help)
    {
        // A single arg() call fills the three places in one pass, so text inserted for one of them
        // is not searched for placeholders again.
        out_ += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n")
                    .arg(QLatin1String(name), QLatin1String(help), QLatin1String(type));
    }
    void sample(const QString& name, const QString& labels, const QString& value)
    {
        // labels comes as finished name="value" pairs, already escaped and without a leading
        // comma. For line A, empty labels and the value 5 give name{line="A"} 5, and station="3"
        // gives name{line="A",station="3"} 5.
        out_ += name + QLatin1Char('{') + line_ + (labels.isEmpty() ? QString() : QLatin1Char(',') + labels) +
                QLatin1String("} ") + value + QLatin1Char('\n');
    }
    QString text() const { return out_; }

private:
    QString line_;
    QString out_;
};

QString station(const Figures& f) { return QStringLiteral("station=\"%1\"").arg(f.station); }
QString count(int64_t n) { return QString::number(qint64(n)); }
// Twelve significant digits serve short and long values alike: 1500 microseconds become 0.0015,
// while a present-day Unix time has ten digits before the point and so keeps hundredths of a
// second.
QString seconds(std::chrono::microseconds t) { return QString::number(double(t.count()) / 1e6, 'g', 12); }

// A counter of every station: what of its figures it counts.
void perStation(Writer& w, const std::vector<Figures>& stations, const char* name, const char* help,
                int64_t (*of)(const Figures&))
{
    // The heading is written even when there are no stations. of is a plain function pointer, so a
    // lambda passed for it cannot capture anything.
    w.family(name, "counter", help);
    for (const Figures& f : stations) w.sample(QLatin1String(name), station(f), count(of(f)));
}

void failures(Writer& w, const std::vector<Figures>& stations)
{
    // Kinds with a count of 0 are written too, so a series exists before its first failure and a
    // rise from 0 to 1 can be seen.
    w.family("morvatic_failures_total", "counter", "Failures the driver reported after the repeats, by kind.");
    for (const Figures& f : stations)
        for (results::Outcome kind : results::kReportedFailures)
            w.sample(QStringLiteral("morvatic_failures_total"),
                     station(f) + QStringLiteral(",kind=\"%1\"").arg(results::metricLabel(kind)),
                     count(f.failures[size_t(kind)]));
    w.family("morvatic_exception_failures_total", "counter",
             "Reported failures whose last reply was an exception, by exception code (0: a code above 15).");
    // Unlike the kinds above, codes with a count of 0 are left out, so a station without
    // exceptions adds no lines here.
    for (const Figures& f : stations)
        for (size_t code = 0; code < f.exceptions.size(); ++code)
            if (f.exceptions[code] > 0)
                w.sample(QStringLiteral("morvatic_exception_failures_total"),
                         station(f) + QStringLiteral(",code=\"%1\"").arg(code), count(f.exceptions[code]));
}

void responseTimes(Writer& w, const std::vector<Figures>& stations)
{
    w.family("morvatic_response_seconds", "histogram",
             "Response time from the request's last byte to the reply's last byte.");
    const QString name = QStringLiteral("morvatic_response_seconds");
    // The format's buckets are cumulative: a bucket counts the replies up to its bound, not those
    // between two bounds. With bounds of 10 and 20 ms, replies of 5, 15 and 30 ms would give 1, 2
    // and, for +Inf, 3. countAtMost() is given the bound's index, not its microseconds.
    const auto& bounds = stationstats::Histogram::kCoarseBounds;
    for (const Figures& f : stations) {
        for (size_t i = 0; i < bounds.size(); ++i)
            w.sample(name + QStringLiteral("_bucket"),
                     station(f) + QStringLiteral(",le=\"%1\"").arg(seconds(std::chrono::microseconds(bounds[i]))),
                     count(f.responses.countAtMost(i)));
        // The format requires the +Inf bucket to equal _count, so both are taken from
        // responses.count().
        w.sample(name + QStringLiteral("_bucket"), station(f) + QStringLiteral(",le=\"+Inf\""),
                 count(f.responses.count()));
        w.sample(name + QStringLiteral("_sum"), station(f), seconds(f.responses.sum()));
        w.sample(name + QStringLiteral("_count"), station(f), count(f.responses.count()));
    }
}

void stationStates(Writer& w, const std::vector<Figures>& stations)
{
    w.family("morvatic_station_demoted", "gauge", "1 while the station is off scan after failures in a row.");
    for (const Figures& f : stations)
        w.sample(QStringLiteral("morvatic_station_demoted"), station(f), count(f.demoted));
    w.family("morvatic_last_good_reply_timestamp_seconds", "gauge",
             "Unix time of the station's last good reply; absent before the first.");
    // A time of zero stands for no good reply yet. The sample is skipped then, as it would
    // otherwise read as a reply in 1970.
    for (const Figures& f : stations)
        if (f.lastGoodAt.time_since_epoch().count() != 0)
            w.sample(QStringLiteral("morvatic_last_good_reply_timestamp_seconds"), station(f),
                     seconds(std::chrono::duration_cast<std::chrono::microseconds>(f.lastGoodAt.time_since_epoch())));
}

void fileFailures(Writer& w, const std::vector<LiveFiles::Failures>& files)
{
    w.family("morvatic_file_write_failures_total", "counter",
             "Failed rewrites of a live file (values, stats, metrics): no space, read-only, permission.");
    for (const LiveFiles::Failures& f : files)
        w.sample(QStringLiteral("morvatic_file_write_failures_total"),
                 QStringLiteral("file=\"%1\"").arg(escaped(f.file)), count(f.count));
}

void mqttLink(Writer& w, const mqtt::LinkFigures& link)
{
    w.family("morvatic_mqtt_connected", "gauge", "1 while the MQTT link to the broker is up.");
    w.sample(QStringLiteral("morvatic_mqtt_connected"), QString(), count(link.connected));
    w.family("morvatic_mqtt_messages_sent_total", "counter", "MQTT messages written to the broker's connection.");
    w.sample(QStringLiteral("morvatic_mqtt_messages_sent_total"), QString(), count(link.sent));
    w.family("morvatic_mqtt_messages_dropped_total", "counter",
             "MQTT values replaced by a newer one, and results lost, while the link was down.");
    w.sample(QStringLiteral("morvatic_mqtt_messages_dropped_total"), QString(), count(link.dropped));
    w.family("morvatic_mqtt_reconnects_total", "counter", "MQTT connections after the first.");
    w.sample(QStringLiteral("morvatic_mqtt_reconnects_total"), QString(), count(link.reconnects));
}

}  // namespace

QString text(const Context& context, const ExchangeStats& line, const std::vector<Figures>& stations)
{
    Writer w(context.lineName);
    w.family("morvatic_device_up", "gauge", "1 while the line's device is open, 0 while it is lost.");
    // The line's counters are loaded one by one as the page is written, so two of them may come
    // from slightly different moments.
    w.sample(QStringLiteral("morvatic_device_up"), QString(), count(line.linkUp.load()));
    w.family("morvatic_device_losses_total", "counter", "Times the line's device was lost.");
    w.sample(QStringLiteral("morvatic_device_losses_total"), QString(), count(line.deviceLosses.load()));
    w.family("morvatic_reconnects_total", "counter",
             "New connections tried to a Modbus TCP device after one was lost.");
    w.sample(QStringLiteral("morvatic_reconnects_total"), QString(), count(line.reconnects.load()));
    w.family("morvatic_cycles_total", "counter", "Completed read cycles.");
    w.sample(QStringLiteral("morvatic_cycles_total"), QString(), count(line.cycles.load()));
    perStation(w, stations, "morvatic_frames_sent_total", "Frames sent to the station, repeats included.",
               [](const Figures& f) { return f.framesSent; });
    perStation(w, stations, "morvatic_good_replies_total", "Replies of the station the driver took.",
               [](const Figures& f) { return f.goodReplies; });
    perStation(w, stations, "morvatic_repeats_total", "Frames that went out again after a failed attempt.",
               [](const Figures& f) { return f.repeats; });
    perStation(w, stations, "morvatic_frames_skipped_total", "Frames finished unsent while the station was off scan.",
               [](const Figures& f) { return f.framesSkipped; });
    perStation(w, stations, "morvatic_demotions_total", "Times the station was taken off scan.",
               [](const Figures& f) { return f.demotions; });
    failures(w, stations);
    responseTimes(w, stations);
    stationStates(w, stations);
    fileFailures(w, context.fileFailures);
    // Without a link the MQTT families are left out, headings included, so a host that uses no
    // MQTT does not look like one whose broker is down.
    if (context.mqtt) mqttLink(w, *context.mqtt);
    w.family("morvatic_reloads_total", "counter", "Reloads of the tag file at SIGHUP, by result.");
    w.sample(QStringLiteral("morvatic_reloads_total"), QStringLiteral("result=\"ok\""), count(context.reloads));
    w.sample(QStringLiteral("morvatic_reloads_total"), QStringLiteral("result=\"refused\""),
             count(context.reloadFailures));
    return w.text();
}

}  // namespace metrics
