// Per-station figures: response-time percentiles from the fixed histogram,
// how an exchange is judged, the counts and last failure of each station,
// and the CSV report with its options.
#include "live_files.h"
#include "options.h"
#include "station_stats.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>

namespace {

using namespace std::chrono;
using namespace stationstats;
using reader::Collected;
using reader::End;
using results::Outcome;

// Within the histogram's resolution, 1/32 of the value (1 us below 16 us).
void expectNear(Micros got, int64_t want, const char* what)
{
    // The allowance grows with the value: 5000 us may be off by 156.25 us. The floor of 1 us takes
    // over below 32 us, where 1/32 of the value would be less than a microsecond.
    EXPECT_LE(std::abs(double(got.count() - want)), std::max(1.0, double(want) / 32.0))
        << what << ": " << got.count() << " us, expected about " << want;
}

TEST(Histogram, QuantilesWithinItsResolution)
{
    // With no times recorded, quantiles and maximum are zero, so a caller needs no special case.
    Histogram empty;
    EXPECT_EQ(empty.quantile(0.5), Micros(0));
    EXPECT_EQ(empty.max(), Micros(0));

    Histogram uniform;  // 1..10000 us
    for (int us = 1; us <= 10000; ++us) uniform.add(Micros(us));
    expectNear(uniform.quantile(0.50), 5000, "p50");
    expectNear(uniform.quantile(0.95), 9500, "p95");
    // The maximum is kept exactly, outside the buckets, so it is compared without any allowance.
    EXPECT_EQ(uniform.max(), Micros(10000));
    EXPECT_EQ(uniform.count(), 10000);

    Histogram small;  // one bucket a microsecond below 16 us
    for (int us : {3, 3, 7, 9}) small.add(Micros(us));
    // The quantile is the value at the rank rounded up: half of four is the second value, 3, and
    // 95 percent of four is the fourth, 9.
    EXPECT_EQ(small.quantile(0.5), Micros(3));
    EXPECT_EQ(small.quantile(0.95), Micros(9));

    Histogram one;  // a quantile is never above the largest time
    one.add(Micros(80300));
    EXPECT_LE(one.quantile(0.5), Micros(80300));
    expectNear(one.quantile(0.5), 80300, "single value");

    Histogram mixed;  // 70 fast replies, 30 slow: p50 fast, p95 slow
    // Of 100 values, rank 50 falls among the 70 fast ones and rank 95 among the 30 slow ones, so
    // the two quantiles must not blend into an average.
    for (int i = 0; i < 70; ++i) mixed.add(Micros(2000));
    for (int i = 0; i < 30; ++i) mixed.add(Micros(300000));
    expectNear(mixed.quantile(0.5), 2000, "p50 of mixed");
    expectNear(mixed.quantile(0.95), 300000, "p95 of mixed");

    Histogram huge;  // beyond the last bucket, and negative clock steps
    huge.add(hours(1));
    // A negative time is counted as zero. It is the lower of the two values, so the median below
    // is 0.
    huge.add(Micros(-5));
    EXPECT_EQ(huge.max(), duration_cast<Micros>(hours(1)));
    EXPECT_LE(huge.quantile(1.0), huge.max());
    EXPECT_EQ(huge.quantile(0.5), Micros(0));
}

// Builds what the reader collected for one exchange. The last byte and the end of the reply share
// one instant, so the expected response time is simply that instant minus the time of sending.
Collected came(End end, const char* hex, reader::Clock::time_point last)
{
    Collected c;
    c.end = end;
    c.reply = QByteArray::fromHex(hex);
    c.lastByte = last;
    c.replyEnd = last;
    return c;
}

// attemptOf() combines the driver's result code, the exception code and the bytes that came into
// one judgement: good or not, to be repeated or not, timed or not, and why it failed.
TEST(Attempt, JudgedByTheDriversResultAndWhatCame)
{
    const reader::Clock::time_point sent{seconds(100)};
    // Replies come 12 ms after sending, which is the response time each timed case must show.
    const auto later = sent + milliseconds(12);
    struct Case {
        // An exception of -1 means the reply carried none.
        int code, exception;
        Collected got;
        // An attempt is timed when a whole reply came, even an exception or one that failed its
        // check. Silence and a partial reply give no time.
        bool good, repeat, timed;
        Outcome failure;
    };
    // Codes 1 and 100 are good, 0 means the frame will be repeated, and the others are reported
    // failures. The same three bytes are WrongLength under both 0 and 71; only the repeat flag
    // differs. A whole reply without an exception is CheckFailed under 0 and 11 but Unknown under
    // 5, so the code matters as well as the bytes.
    const Case cases[] = {
        {1, -1, came(End::Complete, "0103020001", later), true, false, true, Outcome::Ok},
        {100, -1, came(End::Silence, "0103020001", later), true, false, true, Outcome::Ok},
        {0, -1, came(End::Timeout, "", sent + seconds(1)), false, true, false, Outcome::NoReply},
        {0, -1, came(End::Timeout, "010302", later), false, true, false, Outcome::WrongLength},
        {0, -1, came(End::Complete, "0103020001", later), false, true, true, Outcome::CheckFailed},
        {0, 4, came(End::Exception, "0183044130", later), false, true, true, Outcome::Exception},
        {41, -1, came(End::Timeout, "", sent + seconds(1)), false, false, false, Outcome::NoReply},
        {71, -1, came(End::Timeout, "010302", later), false, false, false, Outcome::WrongLength},
        {11, -1, came(End::Complete, "0103020001", later), false, false, true, Outcome::CheckFailed},
        {71, 2, came(End::Exception, "018302C0F1", later), false, false, true, Outcome::Exception},
        {5, -1, came(End::Complete, "0103020001", later), false, false, true, Outcome::Unknown},
    };
    for (const Case& c : cases) {
        const Attempt a = attemptOf(3, c.code, c.exception, c.got, sent);
        const std::string what = "result " + std::to_string(c.code);
        // The station is the one passed in, not the address byte of the reply, which is 1 in these
        // frames.
        EXPECT_EQ(a.station, 3);
        EXPECT_EQ(a.good, c.good) << what;
        EXPECT_EQ(a.repeat, c.repeat) << what;
        EXPECT_EQ(a.timed, c.timed) << what;
        EXPECT_EQ(int(a.failure), int(c.failure)) << what;
        // The response time means something only when timed is set, so it is left unchecked
        // otherwise.
        if (a.timed) {
            EXPECT_EQ(a.responseTime, milliseconds(12)) << what;
        }
    }
}

Attempt attempt(int station, bool good, bool repeat, Outcome failure, int64_t us, int exception = -1)
{
    Attempt a;
    a.station = station;
    a.good = good;
    a.repeat = repeat;
    a.failure = failure;
    a.exceptionCode = exception;
    // A negative time marks an attempt that has none, such as a silent one; its responseTime must
    // then not be used.
    a.timed = us >= 0;
    a.responseTime = Micros(us);
    return a;
}

// Station 2: ten frames, three silent (repeated) and one exception reported,
// six good; station 5 only good; broadcasts and stray numbers not counted.
void commissionLine(StationStats& s, WallClock::time_point at)
{
    // Good replies of 10, 11, 12, 13, 14 and 15 ms.
    for (int i = 0; i < 6; ++i) s.record(attempt(2, true, false, Outcome::Ok, 10000 + i * 1000), at);
    // Recorded after the good replies but stamped five seconds earlier, so the exception that
    // follows is the latest failure both by time and by order.
    for (int i = 0; i < 3; ++i) s.record(attempt(2, false, true, Outcome::NoReply, -1), at - seconds(5));
    s.record(attempt(2, false, false, Outcome::Exception, 3000, 2), at);
    for (int i = 0; i < 4; ++i) s.record(attempt(5, true, false, Outcome::Ok, 1500), at);
    // Station 0 is the broadcast address, and 248 and -1 lie outside the station range of 1 to
    // 247. None of the three may get a row.
    s.record(attempt(0, true, false, Outcome::Ok, -1), at);
    s.record(attempt(248, false, false, Outcome::NoReply, -1), at);
    s.record(attempt(-1, false, false, Outcome::NoReply, -1), at);
}

// Checks the figures of the sample line: frames not answered well count as loss whether they were
// repeated or reported.
TEST(StationStats, CountsLossAndLastFailureOfEachStation)
{
    const auto at = WallClock::now();
    StationStats s;
    commissionLine(s, at);
    const std::vector<Figures> f = s.snapshot();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].station, 2);
    EXPECT_EQ(f[0].framesSent, 10);
    EXPECT_EQ(f[0].goodReplies, 6);
    EXPECT_EQ(f[0].repeats, 3);
    EXPECT_EQ(f[0].reported, 1);
    // Ten frames less six good leave four lost: three silent and one exception.
    EXPECT_DOUBLE_EQ(f[0].lossPercent, 40.0);
    EXPECT_EQ(f[0].timedReplies, 7);  // the exception reply came whole
    // The seven timed replies in order are 3, 10, 11, 12, 13, 14 and 15 ms, so the median is the
    // fourth, 12 ms.
    expectNear(f[0].p50, 12000, "station 2 p50");
    EXPECT_EQ(f[0].max, Micros(15000));
    EXPECT_EQ(f[0].lastFailure, QStringLiteral("exception 2 (illegal data address)"));
    EXPECT_EQ(f[0].lastFailureAt, at);

    EXPECT_EQ(f[1].station, 5);
    EXPECT_DOUBLE_EQ(f[1].lossPercent, 0.0);
    // A station that never failed has an empty text here, which the reports show as empty columns
    // or leave out.
    EXPECT_TRUE(f[1].lastFailure.isEmpty());
    expectNear(f[1].p95, 1500, "station 5 p95");
}

TEST(StationStats, CsvAndSummaryBlock)
{
    StationStats s;
    commissionLine(s, WallClock::now());
    const QStringList lines = csv(s.snapshot()).split('\n', Qt::SkipEmptyParts);
    // The head line and one row for each of the two stations.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], QStringLiteral("station,frames_sent,good_replies,loss_percent,repeats,failures_reported,"
                                       "timed_replies,response_p50_ms,response_p95_ms,response_max_ms,last_failure,"
                                       "last_failure_at,frames_skipped,demotions,demoted,demoted_until"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("2,10,6,40.0,3,1,7,"))) << qPrintable(lines[1]);
    // The maximum of 15 ms stands right before the failure. The time after it is checked only by
    // the first digits of its year.
    EXPECT_TRUE(lines[1].contains(QStringLiteral(",15.000,exception 2 (illegal data address),20")))
        << qPrintable(lines[1]);
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("5,4,4,0.0,0,0,4,"))) << qPrintable(lines[2]);
    // After the maximum come an empty failure and its empty time, then zero frames skipped, zero
    // demotions and a demoted flag of 0. The line ends with a comma because demoted_until is
    // empty.
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(",1.500,,,0,0,0,"))) << qPrintable(lines[2]);

    const QStringList block = summaryBlock(s.snapshot()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(block.size(), 2);
    EXPECT_TRUE(block[0].startsWith(QStringLiteral("station 2: frames 10, good 6, loss 40.0%, repeats 3, reported 1; "
                                                   "response p50 ")))
        << qPrintable(block[0]);
    EXPECT_TRUE(block[0].contains(QStringLiteral("; last failure: exception 2 (illegal data address) at ")))
        << qPrintable(block[0]);
    EXPECT_FALSE(block[1].contains(QStringLiteral("last failure")));
    // The demotion part of a summary line appears only once a station has been demoted.
    EXPECT_FALSE(block[0].contains(QStringLiteral("demot")));
    EXPECT_TRUE(summaryBlock({}).isEmpty());
}

// Demotion in the CSV's last columns, the summary and the live block: while
// demoted and after the station is restored (its counts stay).
TEST(StationStats, DemotionShown)
{
    StationStats s;
    commissionLine(s, WallClock::now());
    const WallClock::time_point until = WallClock::now() + seconds(10);
    // True counts a new demotion. False, as in the later call, only moves the end of the running
    // one.
    s.recordDemoted(2, until, true);
    s.recordSkipped(2);
    s.recordSkipped(2);
    s.recordDemoted(2, until + seconds(10), false);  // a probe that got nothing: a longer period, no new demotion
    s.recordSkipped(99);                             // never polled: not listed
    // The expected text is cut to whole milliseconds like the report's, and uses the later of the
    // two end times.
    const QString untilText =
        QDateTime::fromMSecsSinceEpoch(duration_cast<milliseconds>((until + seconds(10)).time_since_epoch()).count())
            .toString("yyyy-MM-ddTHH:mm:ss.zzz");

    QStringList lines = csv(s.snapshot()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3);
    // Two frames skipped, one demotion, demoted now, and the extended end time.
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(",2,1,1,") + untilText)) << qPrintable(lines[1]);
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(",0,0,0,"))) << qPrintable(lines[2]);
    QString summary = summaryBlock(s.snapshot());
    // Skipping 11 characters removes the date and its T and leaves the time with milliseconds. The
    // live block shows just the first eight of what remains, without them.
    EXPECT_TRUE(summary.contains(QStringLiteral("; demotions 1, frames skipped 2; demoted until ") + untilText.mid(11)))
        << qPrintable(summary);
    const QStringList block = stationBlock(s.snapshot(), 120, 24);
    ASSERT_EQ(block.size(), 3);
    EXPECT_TRUE(
        block[1].contains(QStringLiteral("demoted until ") + untilText.mid(11, 8) + QStringLiteral(" (exception 2")))
        << qPrintable(block[1]);
    EXPECT_FALSE(block[2].contains(QStringLiteral("demoted")));

    s.recordRestored(2);
    lines = csv(s.snapshot()).split('\n', Qt::SkipEmptyParts);
    // Restoring clears the flag and the end time but keeps the counts of skipped frames and
    // demotions.
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(",2,1,0,"))) << qPrintable(lines[1]);
    summary = summaryBlock(s.snapshot());
    // The line break right after the count shows that no end time follows.
    EXPECT_TRUE(summary.contains(QStringLiteral("; demotions 1, frames skipped 2\n"))) << qPrintable(summary);
    EXPECT_FALSE(stationBlock(s.snapshot(), 120, 24)[1].contains(QStringLiteral("demoted")));
}

// Stations 1..count, each with three good replies in 1.5 ms; then station 2
// refuses a read (exception 2, a whole reply) and station 3 gets two silent
// frames and nothing else.
void pollStations(StationStats& s, int count, WallClock::time_point at)
{
    for (int n = 1; n <= count; ++n) {
        // Station 3 gets no good reply at all, so its row has nothing to time and shows dashes.
        if (n == 3) continue;
        for (int i = 0; i < 3; ++i) s.record(attempt(n, true, false, Outcome::Ok, 1500), at);
    }
    if (count >= 2) s.record(attempt(2, false, false, Outcome::Exception, 1500, 2), at);
    if (count >= 3)
        for (int i = 0; i < 2; ++i) s.record(attempt(3, false, true, Outcome::NoReply, -1), at);
}

// Formats a moment as the block's last column does, in local time without milliseconds.
QString timeOfDay(WallClock::time_point at)
{
    const qint64 msSinceEpoch = duration_cast<milliseconds>(at.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch).toString(QStringLiteral("HH:mm:ss"));
}

TEST(StationStats, TableBlockFitsTheWindow)
{
    struct Case {
        int stations, height, shown;
    };
    // In 24 rows the block may take eight lines: for 12 stations these are the head, six stations
    // and the line that counts the other six. In 60 rows all 12 fit with their head.
    const Case cases[] = {
        {1, 24, 1}, {3, 24, 3}, {12, 24, 6},  // 24 rows: eight lines at most
        {1, 60, 1}, {3, 60, 3}, {12, 60, 12},
    };
    const auto at = WallClock::now();
    const QString time = timeOfDay(at);
    for (int width : {80, 200}) {
        for (const Case& c : cases) {
            StationStats s;
            pollStations(s, c.stations, at);
            const QStringList lines = stationBlock(s.snapshot(), width, c.height);
            const QString where =
                QStringLiteral("%1 wide, %2 rows, %3 stations").arg(width).arg(c.height).arg(c.stations);
            const bool more = c.shown < c.stations;
            // The loops below index these lines, so a wrong count has to end the test here.
            ASSERT_EQ(lines.size(), 1 + c.shown + (more ? 1 : 0)) << qPrintable(where);
            for (const QString& line : lines) EXPECT_LE(line.size(), width) << qPrintable(where + ": " + line);
            // simplified() folds the padding between columns, so one expected text serves both
            // widths. Alignment is checked separately.
            EXPECT_EQ(lines[0].simplified(), QStringLiteral("st sent good loss% rep p50 p95 max(ms) last failure at"))
                << qPrintable(where);
            // Station 1 never failed, so its row ends with the three times and has neither words
            // nor a time of day.
            EXPECT_EQ(lines[1].simplified(), QStringLiteral("1 3 3 0.0 0 1.500 1.500 1.500")) << qPrintable(where);
            // The figures stand under their heads.
            EXPECT_EQ(lines[1].indexOf(QStringLiteral("1.500 ")) + 5, lines[0].indexOf(QStringLiteral("p50")) + 3)
                << qPrintable(where);
            if (c.stations >= 3) {
                // The time stays when the words are cut.
                const QString refused = width < 100 ? QStringLiteral("exception 2 (i…")
                                                    : QStringLiteral("exception 2 (illegal data address)");
                // Station 2 sent four frames with three good replies, hence 25.0 percent loss. Its
                // exception is a reported failure, so the repeat count stays 0.
                EXPECT_EQ(lines[2].simplified(),
                          QStringLiteral("2 4 3 25.0 0 1.500 1.500 1.500 %1 %2").arg(refused, time))
                    << qPrintable(where);
                // Two silent frames: all lost, both repeated, and dashes where no time was
                // measured.
                EXPECT_EQ(lines[3].simplified(), QStringLiteral("3 2 0 100.0 2 - - - no reply %1").arg(time))
                    << qPrintable(where);
                EXPECT_EQ(lines[0].indexOf(QStringLiteral("at")), lines[3].indexOf(time)) << qPrintable(where);
            }
            // When rows are left out, the last line tells how many; otherwise it is the highest
            // station.
            if (more)
                EXPECT_EQ(lines.last(), QStringLiteral("… %1 more stations").arg(c.stations - c.shown))
                    << qPrintable(where);
            else
                EXPECT_EQ(lines.last().simplified().section(' ', 0, 0), QString::number(c.stations))
                    << qPrintable(where);
        }
    }
}

TEST(StationStats, TableBlockBeforeAnyStationAndInANarrowWindow)
{
    EXPECT_EQ(stationBlock({}, 80, 24), QStringList{QStringLiteral("stations: none polled yet")});
    // The text is cut to the width with the mark included: nine characters and the mark make ten.
    EXPECT_EQ(stationBlock({}, 10, 24), QStringList{QStringLiteral("stations:…")});
    StationStats s;
    pollStations(s, 12, WallClock::now());
    // A third of five rows would be a single line, but the block keeps at least the head, one
    // station and the count.
    const QStringList lines = stationBlock(s.snapshot(), 40, 5);
    ASSERT_EQ(lines.size(), 3) << "the head, one station and the count";
    for (const QString& line : lines) EXPECT_LE(line.size(), 40) << qPrintable(line);
    // The mark at the end of a cut line is the single ellipsis character, so it costs one column.
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << qPrintable(lines[1]);
    EXPECT_EQ(lines[2], QStringLiteral("… 11 more stations"));
}

TEST(StatsReport, WrittenAtTheIntervalAndAtExit)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("stats.csv"));
    StationStats s;
    // Holds s by reference and builds the text when called, so the file shows what was recorded
    // after add(). s must therefore live as long as the LiveFiles objects that use it.
    const auto text = [&s] { return csv(s.snapshot()).toUtf8(); };
    LiveFiles periodic(0.2);
    periodic.add(file, text);
    const auto start = steady_clock::now();
    // The caller passes the time in, so the test needs no waiting. The first tick comes before the
    // interval of 0.2 s has passed and writes nothing.
    EXPECT_FALSE(periodic.tick(start));
    EXPECT_FALSE(QFile::exists(file)) << "written before the interval";
    s.record(attempt(1, true, false, Outcome::Ok, 900), WallClock::now());
    EXPECT_TRUE(periodic.tick(start + milliseconds(250)));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains("\n1,1,1,0.0,"));
    // The text goes to a file with this ending first; after a successful write that file must be
    // gone.
    EXPECT_FALSE(QFile::exists(file + QStringLiteral(".tmp")));

    const QString atExit = dir.filePath(QStringLiteral("exit.csv"));
    // An interval of 0 turns periodic writing off: even a tick an hour later does nothing, and
    // only write() makes the file.
    LiveFiles once(0);
    once.add(atExit, text);
    EXPECT_FALSE(once.tick(start + hours(1)));
    EXPECT_FALSE(QFile::exists(atExit)) << "no interval: only at exit";
    QString error;
    EXPECT_TRUE(once.write(&error)) << qPrintable(error);
    EXPECT_TRUE(QFile::exists(atExit));

    LiveFiles broken(0);
    broken.add(dir.filePath(QStringLiteral("no/such/dir/stats.csv")), text);
    EXPECT_FALSE(broken.write(&error));
    // The error names the temporary file, since that is the one that could not be opened.
    EXPECT_TRUE(error.contains(QStringLiteral("no/such/dir/stats.csv.tmp"))) << qPrintable(error);
    LiveFiles none(0);
    // An empty path means no report was asked for, and write() counts that as success.
    none.add(QString(), text);
    EXPECT_TRUE(none.write(&error)) << "no file: nothing to write";
}

TEST(StatsReport, Options)
{
    options::Options o;
    QString error;
    EXPECT_TRUE(options::parse({"--stats", "s.csv", "--stats-interval", "2.5", "d"}, &o, &error)) << qPrintable(error);
    EXPECT_EQ(o.statsFile, QStringLiteral("s.csv"));
    EXPECT_EQ(o.statsIntervalS, 2.5);
    // The same options object is parsed into again. The interval is back at 0 afterwards, so
    // parse() does not keep values from an earlier call.
    EXPECT_TRUE(options::parse({"d"}, &o, &error));
    EXPECT_EQ(o.statsIntervalS, 0.0);
    struct Case {
        QStringList args;
        const char* message;
    };
    // An interval needs a file to go with it. Leaving it out means 0, but giving 0 outright is
    // refused, and so is an empty file name.
    const Case mistakes[] = {
        {{"--stats-interval", "5", "d"}, "and none is given"},
        {{"--stats", "s.csv", "--stats-interval", "0", "d"}, "--stats-interval needs"},
        {{"--stats", "", "d"}, "--stats needs"},
    };
    for (const Case& c : mistakes) {
        EXPECT_FALSE(options::parse(c.args, &o, &error)) << qPrintable(c.args.join(' '));
        // Only a fragment of the message is compared, enough to show that the right mistake was
        // reported.
        EXPECT_TRUE(error.contains(c.message)) << qPrintable(c.args.join(' '));
    }
    const QString help = options::helpText(QStringLiteral("morvatic-host"));
    EXPECT_TRUE(help.contains(QStringLiteral("--stats FILE")) && help.contains(QStringLiteral("--stats-interval S")));
}

}  // namespace
