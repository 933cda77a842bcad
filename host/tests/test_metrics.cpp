// The metrics file's text, and figures past 2^31 as the reports show them:
// on armhf a long is 32 bits, the counters must not be.
#include "metrics.h"
#include "recorder.h"
#include "station_stats.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

using namespace stationstats;

Attempt attempt(int station, bool good, results::Outcome failure, int exceptionCode, int64_t us)
{
    Attempt a;
    a.station = station;
    a.good = good;
    a.failure = failure;
    a.exceptionCode = exceptionCode;
    // A negative time means there was no reply to time: timed is false and the 0 is a filler that
    // must not reach the histogram.
    a.timed = us >= 0;
    a.responseTime = Micros(us < 0 ? 0 : us);
    return a;
}

TEST(Metrics, EachFamilyOnceWithLineAndStationLabels)
{
    ExchangeStats line;
    line.linkUp = true;
    const auto at = WallClock::time_point(std::chrono::seconds(1767000000));
    // With the exception's 1200 us station 1 has four timed replies, 900 + 900 + 1500 + 1200 =
    // 4500 us, the sum of 0.0045 s. Buckets are cumulative: two are within 0.001 s and all four
    // within 0.002 s.
    for (int64_t us : {900, 900, 1500}) line.stations.record(attempt(1, true, results::Outcome::Ok, -1, us), at);
    line.stations.record(attempt(1, false, results::Outcome::Exception, 2, 1200), at);
    line.stations.record(attempt(3, false, results::Outcome::NoReply, -1, -1), at);
    // A skipped frame has its own counter: station 3 still has 1 frame sent.
    line.stations.recordSkipped(3);
    const QString text = metrics::text({QStringLiteral("ttyS0"), {}}, line, line.stations.snapshot());
    const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
    const QStringList expected = {
        "morvatic_device_up{line=\"ttyS0\"} 1",
        "morvatic_frames_sent_total{line=\"ttyS0\",station=\"1\"} 4",
        "morvatic_frames_sent_total{line=\"ttyS0\",station=\"3\"} 1",
        "morvatic_good_replies_total{line=\"ttyS0\",station=\"1\"} 3",
        "morvatic_frames_skipped_total{line=\"ttyS0\",station=\"3\"} 1",
        "morvatic_failures_total{line=\"ttyS0\",station=\"1\",kind=\"exception\"} 1",
        "morvatic_failures_total{line=\"ttyS0\",station=\"1\",kind=\"no_reply\"} 0",
        "morvatic_failures_total{line=\"ttyS0\",station=\"3\",kind=\"no_reply\"} 1",
        "morvatic_exception_failures_total{line=\"ttyS0\",station=\"1\",code=\"2\"} 1",
        "morvatic_response_seconds_bucket{line=\"ttyS0\",station=\"1\",le=\"0.0005\"} 0",
        "morvatic_response_seconds_bucket{line=\"ttyS0\",station=\"1\",le=\"0.001\"} 2",
        "morvatic_response_seconds_bucket{line=\"ttyS0\",station=\"1\",le=\"0.002\"} 4",
        "morvatic_response_seconds_bucket{line=\"ttyS0\",station=\"1\",le=\"+Inf\"} 4",
        "morvatic_response_seconds_count{line=\"ttyS0\",station=\"1\"} 4",
        "morvatic_response_seconds_sum{line=\"ttyS0\",station=\"1\"} 0.0045",
        "morvatic_response_seconds_count{line=\"ttyS0\",station=\"3\"} 0",
        "morvatic_last_good_reply_timestamp_seconds{line=\"ttyS0\",station=\"1\"} 1767000000",
    };
    // Whole lines are compared, so a change in the order of labels or in the number format fails
    // too.
    for (const QString& want : expected)
        EXPECT_TRUE(lines.contains(want)) << qPrintable(want) << "\n" << qPrintable(text);
    EXPECT_FALSE(text.contains("morvatic_last_good_reply_timestamp_seconds{line=\"ttyS0\",station=\"3\"}"))
        << "no good reply yet";
    EXPECT_FALSE(text.contains("code=\"0\"")) << "no exception of an unnamed code";
    // A HELP and a TYPE line before each family's first sample, and only one.
    QStringList families;
    for (const QString& l : lines) {
        if (l.startsWith("# TYPE ")) {
            const QString name = l.section(' ', 2, 2);
            EXPECT_FALSE(families.contains(name)) << qPrintable(name);
            families << name;
        } else if (!l.startsWith("# HELP ")) {
            // last() needs a list that is not empty, so this check has to stop the test.
            ASSERT_FALSE(families.isEmpty()) << qPrintable(l);
            // A prefix is compared because a histogram's samples add _bucket, _sum and _count to
            // the family's name.
            EXPECT_TRUE(l.startsWith(families.last())) << qPrintable(l) << " under " << qPrintable(families.last());
        }
    }
    EXPECT_EQ(text.count("# HELP "), families.size());
    for (const QString& l : lines) {
        if (!l.startsWith('#')) {
            EXPECT_TRUE(l.contains("{line=\"ttyS0\"")) << "no line label: " << qPrintable(l);
        }
    }
}

TEST(Metrics, FileFailuresAndQuotedLabels)
{
    ExchangeStats line;
    const metrics::Context context{QStringLiteral("hall \"A\"\\2"),
                                   {{QStringLiteral("values.txt"), 3}, {QStringLiteral("morvatic.prom"), 0}}};
    // A quote and a backslash in a label each get a backslash in front, so hall "A"\2 is written
    // as hall \"A\"\\2. The file with 0 failures still gets its sample.
    const QString text = metrics::text(context, line, {});
    EXPECT_TRUE(
        text.contains("\nmorvatic_file_write_failures_total{line=\"hall \\\"A\\\"\\\\2\",file=\"values.txt\"} 3\n"))
        << qPrintable(text);
    EXPECT_TRUE(text.contains(",file=\"morvatic.prom\"} 0\n")) << qPrintable(text);
}

TEST(Metrics, CountsPast32BitsAreReportedWhole)
{
    constexpr int64_t kMany = 3000000000;  // past 2^31, and past 2^32 below
    Figures f;
    f.station = 7;
    f.framesSent = kMany;
    f.goodReplies = kMany - 5;
    // The low 32 bits are all zero, so a count cut to 32 bits would show as 0; 3000000000 would
    // show as -1294967296 in a signed one.
    f.repeats = int64_t(1) << 32;
    f.lossPercent = 0;
    f.failures[size_t(results::Outcome::NoReply)] = kMany;
    EXPECT_TRUE(csv({f}).contains("\n7,3000000000,2999999995,0.0,4294967296,")) << qPrintable(csv({f}));
    EXPECT_TRUE(
        summaryBlock({f}).startsWith("station 7: frames 3000000000, good 2999999995, loss 0.0%, repeats 4294967296"))
        << qPrintable(summaryBlock({f}));

    ExchangeStats line;
    // Cut to 32 bits this would read 5, a believable count, instead of 4294967301.
    line.cycles = (int64_t(1) << 32) + 5;
    const QString text = metrics::text({QStringLiteral("ttyS0"), {}}, line, {f});
    EXPECT_TRUE(text.contains("\nmorvatic_cycles_total{line=\"ttyS0\"} 4294967301\n"));
    EXPECT_TRUE(text.contains("\nmorvatic_frames_sent_total{line=\"ttyS0\",station=\"7\"} 3000000000\n"));
    EXPECT_TRUE(
        text.contains("\nmorvatic_failures_total{line=\"ttyS0\",station=\"7\",kind=\"no_reply\"} 3000000000\n"));

    QTemporaryDir dir;
    const QString file = dir.filePath("run.csv");
    Recorder recorder;
    QString error;
    ASSERT_TRUE(recorder.open(file, &error)) << qPrintable(error);
    recorder.stations(WallClock::now(), {f});
    // The recorder is still open, so its row has to be in the file as soon as stations returns and
    // not when the file is closed.
    QFile in(file);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    // The recording gives the loss with two decimals, the CSV summary above with one.
    EXPECT_TRUE(in.readAll().contains(",station,7,,,3000000000,2999999995,0.00,,\n"));
    EXPECT_TRUE(recorder.error().isEmpty());
}

// A response time equal to a bucket's bound is counted in that bucket, and
// one beyond the last bound (10 s) only in +Inf.
TEST(Metrics, BucketBoundsAreInclusiveAndInfHoldsTheLongest)
{
    ExchangeStats line;
    const auto at = WallClock::time_point(std::chrono::seconds(1767000000));
    // 1000 us is exactly the bound 0.001 and 10000000 us exactly 10, so the cumulative counts go
    // 0, 1, 2; the 20 s reply brings +Inf and the count to 3.
    for (int64_t us : {1000, 10000000, 20000000})
        line.stations.record(attempt(1, true, results::Outcome::Ok, -1, us), at);
    const QStringList lines =
        metrics::text({QStringLiteral("ttyS0"), {}}, line, line.stations.snapshot()).split('\n', Qt::SkipEmptyParts);
    for (const char* want : {"morvatic_response_seconds_bucket{line=\"ttyS0\",station=\"1\",le=\"0.0005\"} 0",
                             "morvatic_response_seconds_bucket{line=\"ttyS0\",station=\"1\",le=\"0.001\"} 1",
                             "morvatic_response_seconds_bucket{line=\"ttyS0\",station=\"1\",le=\"10\"} 2",
                             "morvatic_response_seconds_bucket{line=\"ttyS0\",station=\"1\",le=\"+Inf\"} 3",
                             "morvatic_response_seconds_count{line=\"ttyS0\",station=\"1\"} 3"})
        EXPECT_TRUE(lines.contains(QString::fromLatin1(want))) << want << "\n" << qPrintable(lines.join('\n'));
}

// The MQTT link's families come only with a link, each with its HELP and TYPE.
TEST(Metrics, MqttLinkFamiliesOnlyWithALink)
{
    ExchangeStats line;
    // A context built without the third member has no link, so the whole group is left out rather
    // than written as zeros.
    EXPECT_FALSE(metrics::text({QStringLiteral("ttyS0"), {}}, line, {}).contains("morvatic_mqtt_"));
    mqtt::LinkFigures link;
    link.connected = true;
    // 2^33, whose low 32 bits are zero as well: a narrowed counter would print 0.
    link.sent = int64_t(1) << 33;
    link.dropped = 7;
    link.reconnects = 2;
    const QString text = metrics::text({QStringLiteral("ttyS0"), {}, &link}, line, {});
    for (const char* sample :
         {"morvatic_mqtt_connected{line=\"ttyS0\"} 1", "morvatic_mqtt_messages_sent_total{line=\"ttyS0\"} 8589934592",
          "morvatic_mqtt_messages_dropped_total{line=\"ttyS0\"} 7",
          "morvatic_mqtt_reconnects_total{line=\"ttyS0\"} 2"}) {
        const QString name = QString::fromLatin1(sample).section('{', 0, 0);
        // The newlines on both sides make this a match of a whole line, and the space after the
        // name below keeps a longer name from being counted.
        EXPECT_TRUE(text.contains(QStringLiteral("\n%1\n").arg(QLatin1String(sample)))) << sample;
        EXPECT_EQ(text.count(QStringLiteral("# TYPE %1 ").arg(name)), 1) << sample;
        EXPECT_EQ(text.count(QStringLiteral("# HELP %1 ").arg(name)), 1) << sample;
    }
}

TEST(Recorder, HeaderOnceAndValuesInOrder)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("run.csv");
    const auto at = WallClock::now();
    QString error;
    for (int run = 0; run < 2; ++run) {  // a second run appends under the same header
        Recorder recorder;
        ASSERT_TRUE(recorder.open(file, &error)) << qPrintable(error);
        recorder.value(at, "flow", 2, {"1.5"});
        recorder.value(at, "valves", 1, {"0", "1"});
    }
    QFile in(file);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(in.readAll()).split('\n', Qt::SkipEmptyParts);
    // One header and two rows from each of the two runs.
    ASSERT_EQ(rows.size(), 5);
    EXPECT_TRUE(rows[0].startsWith("time,kind,station,label,value,"));
    // The first field is the time, checked by the pattern below; the rest is fixed. Columns a
    // value row does not use stay empty, so the commas remain.
    EXPECT_EQ(rows[1].section(',', 1), "value,2,flow,1.5,,,,,");
    // Several values share one column, separated by a space, so a comma does not shift the columns
    // after it.
    EXPECT_EQ(rows[2].section(',', 1), "value,1,valves,0 1,,,,,");
    EXPECT_EQ(rows[3].section(',', 1), rows[1].section(',', 1));
    // Milliseconds and a numeric offset with a colon are required; a Z for UTC would not match.
    EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)")
                    .match(rows[1].section(',', 0, 0))
                    .hasMatch())
        << qPrintable(rows[1]);

    Recorder unwritable;
    EXPECT_FALSE(unwritable.open(dir.filePath("no/such/dir/run.csv"), &error));
    EXPECT_TRUE(error.contains("no/such/dir/run.csv")) << qPrintable(error);
}

}  // namespace

namespace {

TEST(Recorder, DemotionsAtTheirTimeAndDeviceLossesOnce)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("run.csv");
    Recorder recorder;
    QString error;
    ASSERT_TRUE(recorder.open(file, &error)) << qPrintable(error);
    ExchangeStats line;
    const auto at = WallClock::time_point(std::chrono::seconds(1767000000));
    line.stations.record(attempt(2, false, results::Outcome::NoReply, -1, -1), at);
    // The demotion lasts until 5 s after at. With the period of 3 s passed to events it began at 2
    // s, which is the time its row must carry, although the first events call is made for 1 s.
    line.stations.recordDemoted(2, at + std::chrono::seconds(5), true);
    // events is given running totals, so it has to remember what it has written: the second call
    // finds the same totals and adds no row.
    line.demotions++;
    line.deviceLosses++;
    recorder.events(at + std::chrono::seconds(1), line, std::chrono::seconds(3));
    recorder.events(at + std::chrono::seconds(2), line, std::chrono::seconds(3));  // nothing new
    QFile in(file);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(in.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), 3) << qPrintable(rows.join('\n'));
    // A device loss is known as a count without a time, so its row takes the time handed to
    // events.
    EXPECT_EQ(rows[1], isoTime(at + std::chrono::seconds(1), 3) + ",device_lost,,,,,,,,");
    EXPECT_EQ(rows[2], isoTime(at + std::chrono::seconds(2), 3) + ",demoted,2,,,,,,,") << "until less the period";
}

}  // namespace
