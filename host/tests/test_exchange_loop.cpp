// The exchange loop in-process: the driver linked statically, the line a
// simulated multi-drop line on a fake clock (sim_line.h). Each case runs
// seconds of line time in milliseconds; a loop that stops moving the clock
// (a busy loop) fails by the real-time limit instead of hanging.
#include "driver_reset.h"
#include "exchange.h"
#include "image.h"
#include "jobs.h"
#include "read_list.h"
#include "sim_line.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono;
using simline::Clock;
using simline::FakeClock;
using simline::SimLine;

// The settings record the driver keeps a pointer to.
ComInfo gSettings;

struct CompletionSeen {
    int channel, requestTag, status;
};
std::vector<CompletionSeen> gCompletions;
extern "C" void onCompletion(int, int channel, int requestTag, int status)
{
    gCompletions.push_back({channel, requestTag, status});
}

DriverApi staticDriver()
{
    DriverApi api;
    api.SetComInfo = &::SetComInfo;
    api.RegistCallBackFuncIntf = &::RegistCallBackFuncIntf;
    api.FlashLocalRegister = &::FlashLocalRegister;
    api.QueryFinishFlag = &::QueryFinishFlag;
    api.ComCommunication = &::ComCommunication;
    api.DataCom = &::DataCom;
    api.PLCAddressChangeIntef = &::PLCAddressChangeIntef;
    api.AddListReadVar = &::AddListReadVar;
    api.AddListWriteVar = &::AddListWriteVar;
    api.AddListOnceReadVar = &::AddListOnceReadVar;
    api.ReCreatReadVarList = &::ReCreatReadVarList;
    api.GetRegisterData = &::GetRegisterData;
    api.SetRegisterData = &::SetRegisterData;
    return api;
}

// A holding-register tag of `count` words at `word` of a station.
tags::Tag holding(int station, int word, int count = 1)
{
    tags::Tag t;
    t.label = QStringLiteral("st%1_w%2").arg(station).arg(word);
    t.area = 4;
    t.address = word;
    t.addressText = QString::number(2 * word);
    t.count = count;
    t.station = station;
    return t;
}

// A write of holding word 0 at the station, as the host queues one.
RW_VAR holdingWordWrite(int station, int requestTag, const QString& label, const QByteArray& value)
{
    RW_VAR w;
    w.channel = 2;
    w.requestTag = requestTag;
    w.operation = 1;
    w.area = 4;
    w.station = station;
    w.count = 1;
    w.addressText = QStringLiteral("0");
    w.label = label;
    w.data = value;
    return w;
}

struct LoopSetup {
    std::vector<tags::Tag> tags;
    bool multiStation = true;
    bool remote = false;
    int retry = 2;
    bool keepRetryCount = false;
    int timeoutMs = 100;
    int drainMs = 100;
    int pollMs = 0;
    bool once = false;
    int demoteAfter = 3;
    double demoteForS = 10;
    int baud = 19200;
    bool trace = false;
};

// The exchange's loop run on a std::thread of the test, whose start and join
// ThreadSanitizer sees (QtCore's thread handling it does not).
class TestExchange : public Exchange {
public:
    using Exchange::Exchange;
    void runHere() { run(); }
};

// One run of the loop over the simulated line.
class LoopRun {
public:
    explicit LoopRun(const LoopSetup& setup, Console::Mode mode = Console::Mode::Table)
        : setup_(setup), api_(staticDriver()), line(clock, lineSettings(setup), setup.remote), console(mode)
    {
        ResetDriver();
        gCompletions.clear();
        std::memset(&gSettings, 0, sizeof gSettings);
        gSettings.blockSize = 32;
        gSettings.defaultStation = setup.tags.empty() ? 1 : setup.tags[0].station;
        gSettings.retryLimit = setup.retry;
        gSettings.multiStation = setup.multiStation ? 1 : 0;
        gSettings.remoteMode = setup.remote ? 1 : 0;
        gSettings.writeMode = 2;
        gSettings.callbackChannel = 7;
        api_.SetComInfo(&gSettings);
        api_.RegistCallBackFuncIntf(&onCompletion, 0);
        api_.FlashLocalRegister(0, 0, 0);
        QList<VarDesc> list = readListOf(setup.tags, gSettings.blockSize);
        api_.ReCreatReadVarList(&list);
        exchange = std::make_unique<TestExchange>(
            api_, config(setup), setup_.tags, stats, console,
            [this] { return std::make_unique<simline::LinkTo>(line); }, &clock);
    }
    ~LoopRun()
    {
        exchange->requestStop();
        if (thread_.joinable()) thread_.join();
    }

    Clock::time_point at(double seconds) const
    {
        return clock.start + duration_cast<Clock::duration>(duration<double>(seconds));
    }
    // Runs until `seconds` of line time have passed (or the loop ends by
    // itself); false when it took more than two seconds of real time.
    bool runFor(double lineSeconds)
    {
        clock.at(at(lineSeconds), [this] { exchange->requestStop(); });
        std::promise<void> ended;
        std::future<void> end = ended.get_future();
        thread_ = std::thread([this, &ended] {
            exchange->runHere();
            ended.set_value();
        });
        const bool inTime = end.wait_for(seconds(2)) == std::future_status::ready;
        exchange->requestStop();
        thread_.join();
        return inTime;
    }
    stationstats::Figures figures(int station) const
    {
        for (const stationstats::Figures& f : stats.stations.snapshot())
            if (f.station == station) return f;
        return {};
    }
    bool said(const QString& text)
    {
        for (const QString& line : console.recent())
            if (line.contains(text)) return true;
        return false;
    }
    const LoopSetup& setup() const { return setup_; }
    wire::Micros transmit(int bytes) const { return wire::transmitTime(lineSettings(setup_), bytes); }
    wire::Micros gap() const { return wire::frameGap(lineSettings(setup_)); }
    wire::Micros handOver() const { return wire::handOverTime(lineSettings(setup_)); }

    FakeClock clock;

private:
    static wire::LineSettings lineSettings(const LoopSetup& s)
    {
        wire::LineSettings l;
        l.baud = s.baud;
        return l;
    }
    Exchange::Config config(const LoopSetup& s)
    {
        Exchange::Config c;
        c.link.line = lineSettings(s);
        c.timeoutMs = s.timeoutMs;
        c.pollMs = s.pollMs;
        c.drainMs = s.drainMs;
        c.requestGap = wire::frameGap(c.link.line);
        c.remote = s.remote;
        c.trace = s.trace;
        c.once = s.once;
        c.settings = &gSettings;
        c.keepRetryCount = s.keepRetryCount;
        c.demotion.failures = s.demoteAfter;
        c.demotion.period = duration_cast<Clock::duration>(duration<double>(s.demoteForS));
        c.events = &events;
        return c;
    }

    LoopSetup setup_;
    DriverApi api_;

public:
    valueevents::Stream events;
    // Subscribed before the loop runs: every kind the exchange publishes.
    const valueevents::Stream::Subscription everything = events.subscribe(valueevents::kAll);
    SimLine line;
    ExchangeStats stats;
    Console console;
    std::unique_ptr<TestExchange> exchange;

private:
    std::thread thread_;
};

long reported(const ExchangeStats& s)
{
    long n = 0;
    for (const auto& f : s.failures) n += f.load();
    for (const auto& f : s.exceptionFailures) n += f.load();
    return n;
}

double secondsBetween(Clock::time_point a, Clock::time_point b) { return duration<double>(b - a).count(); }

simline::Station presentFrom(Clock::time_point from)
{
    simline::Station s;
    s.answers = [from](int, Clock::time_point t) { return t >= from; };
    return s;
}

// ---- the request gap ----

// Before every request the line has been silent for at least the frame gap,
// and after a good reply the host waits no longer than that: on every rate,
// with a silent station among live ones.
TEST(ExchangeLoop, RequestGapKeptAndNoLonger)
{
    for (int baud : {9600, 19200, 115200}) {
        SCOPED_TRACE(baud);
        LoopSetup setup;
        setup.baud = baud;
        setup.demoteAfter = 0;
        setup.tags = {holding(1, 0, 4), holding(2, 0), holding(3, 10, 2)};
        LoopRun run(setup);
        run.line.stations[1] = {};
        run.line.stations[3] = {};
        ASSERT_TRUE(run.runFor(3));
        ASSERT_GT(run.line.sent.size(), 20u);
        int tight = 0;
        for (size_t i = 1; i < run.line.sent.size(); ++i) {
            const SimLine::Sent& s = run.line.sent[i];
            EXPECT_GE(s.at - s.lastByteBefore, run.gap()) << "request " << i;
            // The one before got its reply: nothing else to wait for.
            if (s.lastByteBefore > run.line.sent[i - 1].at) {
                EXPECT_LE(s.at - s.lastByteBefore, run.gap() + microseconds(50)) << "request " << i;
                ++tight;
            }
        }
        EXPECT_GT(tight, 10);
    }
}

// ---- the drain ----

// A missing station read once: its repeats follow each timeout at once, so
// the run ends after (retry + 1) response timeouts and their frames' time.
TEST(ExchangeLoop, OneCycleOfAMissingStationEndsAfterItsTimeouts)
{
    for (int retry : {0, 1, 2, 5}) {
        SCOPED_TRACE(retry);
        LoopSetup setup;
        setup.retry = retry;
        setup.once = true;
        setup.timeoutMs = 200;
        setup.drainMs = 200;
        setup.tags = {holding(1, 0)};
        LoopRun run(setup);
        ASSERT_TRUE(run.runFor(60));
        EXPECT_EQ(run.line.sent.size(), size_t(retry + 1));
        // The wait runs from the request's last byte and is lengthened by the
        // reply's wire time (7 bytes) and its hand-over.
        const double perAttempt =
            0.2 + duration<double>(run.transmit(8) + run.transmit(7) + run.handOver() + run.gap()).count();
        EXPECT_GE(run.clock.elapsedS(), (retry + 1) * 0.2);
        EXPECT_LE(run.clock.elapsedS(), (retry + 1) * perAttempt + 0.001);
        EXPECT_TRUE(run.exchange->firstCycleDone());
    }
}

// What the line is drained for: a late reply. To the identical request it
// answers the repeat; before a different request it is read off the line
// and discarded, never taken for that request's reply (same station,
// function and length), also the repeat's own after a late reply answered
// the repeat.
TEST(ExchangeLoop, LateRepliesAnswerTheSameFrameOnly)
{
    struct Case {
        const char* name;
        std::vector<tags::Tag> tags;
        int retry;
        bool goodExpected;
    };
    const Case cases[] = {
        {"one frame, repeated", {holding(1, 0)}, 1, true},
        {"two frames of the same shape, no repeats", {holding(1, 0), holding(1, 50)}, 0, false},
        {"two frames of the same shape, repeated", {holding(1, 0), holding(1, 50)}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopSetup setup;
        setup.tags = c.tags;
        setup.retry = c.retry;
        setup.demoteAfter = 0;
        LoopRun run(setup);
        run.line.stations[1].delay = milliseconds(130);  // the timeout is 100 ms
        run.line.plc.station(1).holding[40001] = 0x1111;
        run.line.plc.station(1).holding[40051] = 0x2222;
        // Every good reply stored the value of the register it asked for.
        int wrong = 0;
        run.exchange->onResult = [&](const Finished& f) {
            if (f.result != 1) return;
            QString unused, text = f.request.addressText;
            QByteArray value;
            ::GetRegisterData(&unused, 4, &text, 1, &value, 1);
            if (value != QByteArray(f.request.address == 0 ? "\x11\x11" : "\x22\x22", 2)) ++wrong;
        };
        ASSERT_TRUE(run.runFor(3));
        EXPECT_EQ(wrong, 0);
        if (c.goodExpected) {
            EXPECT_GT(run.stats.goodReplies.load(), 8);
            EXPECT_EQ(reported(run.stats), 0);
        } else {
            EXPECT_EQ(run.stats.goodReplies.load(), 0);
        }
        if (c.tags.size() > 1) {
            EXPECT_GT(run.stats.strays.load(), 5);
        }
    }
}

// The drain waits only before a different frame: the repeats of one frame
// follow its timeouts at once, the next frame waits for the drain.
TEST(ExchangeLoop, DrainOnlyBeforeADifferentFrame)
{
    LoopSetup setup;
    setup.tags = {holding(1, 0), holding(1, 50)};
    setup.retry = 2;
    setup.demoteAfter = 0;
    setup.timeoutMs = 100;
    setup.drainMs = 300;
    LoopRun run(setup);
    ASSERT_TRUE(run.runFor(5));
    const auto& sent = run.line.sent;
    ASSERT_GT(sent.size(), 6u);
    const auto waitEnd = run.transmit(8) + milliseconds(100) + run.transmit(7) + run.handOver();
    for (size_t i = 1; i < sent.size(); ++i) {
        const auto pause = sent[i].at - sent[i - 1].at - waitEnd;
        if (sent[i].frame == sent[i - 1].frame)
            EXPECT_LE(pause, run.gap() + microseconds(50)) << "repeat " << i;
        else
            EXPECT_GE(pause, milliseconds(300)) << "frame " << i;
    }
}

// ---- the driver's failure count ----

// The host sets retryCount back to 0 after a success, so that a frame that
// fails after one that needed a repeat gets its own repeat; left to the
// driver, it is reported at once.
TEST(ExchangeLoop, RetryCountResetAfterSuccess)
{
    struct Case {
        bool keep;
        long repeats, reportedFailures;
    };
    for (const Case& c : {Case{false, 2, 0}, Case{true, 1, 1}}) {
        SCOPED_TRACE(c.keep);
        LoopSetup setup;
        setup.tags = {holding(1, 0), holding(1, 100)};
        setup.retry = 1;
        setup.once = true;
        setup.keepRetryCount = c.keep;
        LoopRun run(setup);
        // No answer to the first and third requests.
        run.line.stations[1].answers = [](int n, Clock::time_point) { return n != 0 && n != 2; };
        ASSERT_TRUE(run.runFor(10));
        EXPECT_EQ(run.stats.repeats.load(), c.repeats);
        EXPECT_EQ(reported(run.stats), c.reportedFailures);
        EXPECT_EQ(gSettings.retryCount, 0);
    }
}

// ---- demotion ----

// A silent station among live ones, and alone on its line, in each frame
// layout: demoted after three silent failures, then one probe frame a
// period and nothing else, while the live station keeps its pace.
TEST(ExchangeLoop, SilentStationDemotedAndProbedOncePerPeriod)
{
    struct Case {
        const char* name;
        bool multiStation, remote;
        int absentStation;
        std::vector<tags::Tag> tags;
    };
    const Case cases[] = {
        {"multi-station", true, false, 2, {holding(1, 0, 4), holding(2, 0, 2), holding(2, 40)}},
        {"multi-station, remote frames", true, true, 2, {holding(1, 0, 4), holding(2, 0, 2), holding(2, 40)}},
        {"single station", false, false, 1, {holding(1, 0, 4), holding(1, 40)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopSetup setup;
        setup.tags = c.tags;
        setup.multiStation = c.multiStation;
        setup.remote = c.remote;
        LoopRun run(setup);
        if (c.absentStation != 1) run.line.stations[1] = {};
        ASSERT_TRUE(run.runFor(35));

        const int silent = c.absentStation;
        std::vector<Clock::time_point> toSilent;
        for (const SimLine::Sent& s : run.line.sent)
            if (s.station() == silent) toSilent.push_back(s.at);
        // 3 failures of 3 attempts, then probes 10 s apart, each sent once.
        ASSERT_GE(toSilent.size(), 9u + 3u);
        EXPECT_LE(toSilent.size(), 9u + 3u);
        for (size_t i = 9; i < toSilent.size(); ++i) {
            const double apart = secondsBetween(toSilent[i - 1], toSilent[i]);
            EXPECT_GE(apart, 10.0) << "probe " << i - 8;
            EXPECT_LE(apart, 10.5) << "probe " << i - 8;
        }
        const stationstats::Figures f = run.figures(silent);
        EXPECT_EQ(f.demotions, 1);
        EXPECT_TRUE(f.demoted);
        // Alone on its line, it is skipped about once a period; beside a
        // live station, at every cycle.
        EXPECT_GT(f.framesSkipped, c.absentStation == 1 ? 2 : 100);
        EXPECT_EQ(run.stats.demotions.load(), 1);
        EXPECT_TRUE(run.said(QStringLiteral("STATE station %1 demoted until ").arg(silent)));
        EXPECT_FALSE(run.said(QStringLiteral("restored")));
        if (c.absentStation != 1) {
            // Once the silent station is off scan (after about 1.5 s), the
            // live one's exchanges follow one another at the line's pace.
            // Station 1's request (8 bytes, more as a remote frame), 1 ms,
            // its reply of 4 words (13 bytes), the gap.
            const int request = int(run.line.sent.front().frame.size());
            const double perExchange =
                duration<double>(run.transmit(request) + milliseconds(1) + run.transmit(13) + run.gap()).count();
            EXPECT_GT(double(run.figures(1).goodReplies), 0.95 * (35 - 1.5) / perExchange);
        }
    }
}

// What the outputs are told: each good read of a tag with its own sequence
// number (the fake clock runs many reads into one millisecond), the failures
// of an absent station's tags with whether it was off scan, its demotion,
// and every completed cycle.
TEST(ExchangeLoop, PublishesReadsFailuresStationsAndCycles)
{
    LoopSetup setup;
    setup.tags = {holding(1, 0, 4), holding(1, 2), holding(2, 0)};
    LoopRun run(setup);
    run.line.stations[1] = {};
    ASSERT_TRUE(run.runFor(5));
    std::vector<uint64_t> sequences[3];
    std::vector<bool> demotedAtFailure;
    int demotions = 0;
    int64_t cycles = 0;
    for (const valueevents::Event& e : run.events.take(run.everything)) {
        switch (e.kind) {
        case valueevents::Kind::TagRead:
            ASSERT_LT(e.tag, 3u);
            sequences[e.tag].push_back(e.facts.sequence);
            EXPECT_GE(e.facts.readMs, 0);
            break;
        case valueevents::Kind::TagFailed:
            EXPECT_EQ(e.tag, 2u) << "only station 2's tag fails";
            EXPECT_NE(e.facts.failureResult, 0);
            EXPECT_EQ(e.facts.sequence, 0u) << "never read";
            demotedAtFailure.push_back(e.facts.stationDemoted);
            break;
        case valueevents::Kind::StationChanged:
            EXPECT_EQ(e.station, 2);
            demotions += e.change == demotion::Change::Demoted;
            break;
        case valueevents::Kind::CycleDone: EXPECT_EQ(e.cycle, ++cycles) << "cycles counted one by one"; break;
        default: ADD_FAILURE() << "no request was made";
        }
    }
    const int64_t good = run.figures(1).goodReplies;
    ASSERT_GT(good, 100);
    for (size_t tag : {0u, 1u}) {
        ASSERT_EQ(int64_t(sequences[tag].size()), good) << "tag " << tag << ": one read a good reply";
        for (size_t k = 0; k < sequences[tag].size(); ++k) ASSERT_EQ(sequences[tag][k], k + 1);
    }
    EXPECT_TRUE(sequences[2].empty());
    EXPECT_EQ(demotions, 1);
    EXPECT_EQ(cycles, run.stats.cycles.load());
    ASSERT_GT(demotedAtFailure.size(), 3u);
    EXPECT_FALSE(demotedAtFailure.front()) << "on scan at its first failures";
    EXPECT_TRUE(demotedAtFailure.back()) << "off scan once skipped";
}

// Only silence demotes: a station that answers in any way stays on scan,
// even demoted after a single silent failure.
TEST(ExchangeLoop, AnswersKeepAStationOnScan)
{
    struct Case {
        const char* name;
        std::function<QByteArray(const QByteArray&)> garble;
        std::function<bool(int, Clock::time_point)> answers;
    };
    const auto exception = [](const QByteArray& proper) {
        QByteArray e;
        e.append(proper[0]).append(char(uint8_t(proper[1]) | 0x80)).append(char(2));
        const uint16_t crc = wire::crc16(reinterpret_cast<const uint8_t*>(e.constData()), 3);
        return e.append(char(crc & 0xFF)).append(char(crc >> 8));
    };
    const Case cases[] = {
        {"exception reply", exception, nullptr},
        {"damaged frame",
         [](const QByteArray& p) {
             QByteArray b = p;
             b[b.size() - 1] = char(~b[b.size() - 1]);
             return b;
         },
         nullptr},
        {"mismatched frame", [](const QByteArray& p) { return p.left(3) + QByteArray(40, '\x55'); }, nullptr},
        {"a single byte", [](const QByteArray& p) { return p.left(1); }, nullptr},
        {"every other request", nullptr, [](int n, Clock::time_point) { return n % 2 == 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopSetup setup;
        setup.tags = {holding(1, 0), holding(2, 0), holding(2, 40)};
        setup.demoteAfter = 1;
        LoopRun run(setup);
        run.line.stations[1] = {};
        if (c.garble) run.line.stations[2].garble = c.garble;
        if (c.answers) run.line.stations[2].answers = c.answers;
        ASSERT_TRUE(run.runFor(5));
        EXPECT_EQ(run.stats.demotions.load(), 0);
        EXPECT_EQ(run.stats.framesSkipped.load(), 0);
        EXPECT_GT(run.line.sentTo(2), 20);
    }
}

// A station that comes back is read again at its next probe, within a
// period; one that comes and goes is demoted and restored each time.
TEST(ExchangeLoop, StationThatRecoversOrFlaps)
{
    {
        SCOPED_TRACE("recovers at 15 s");
        LoopSetup setup;
        setup.tags = {holding(1, 0), holding(2, 0)};
        LoopRun run(setup);
        run.line.stations[1] = {};
        run.line.stations[2] = presentFrom(run.at(15));
        ASSERT_TRUE(run.runFor(40));
        Clock::time_point firstBack = Clock::time_point::max();
        for (const SimLine::Sent& s : run.line.sent)
            if (s.station() == 2 && s.at >= run.at(15)) firstBack = std::min(firstBack, s.at);
        EXPECT_LE(secondsBetween(run.at(15), firstBack), 10.1);
        EXPECT_FALSE(run.figures(2).demoted);
        EXPECT_EQ(run.figures(2).demotions, 1);
        EXPECT_GT(run.figures(2).goodReplies, 500);
        EXPECT_TRUE(run.said(QStringLiteral("STATE station 2 restored")));
        EXPECT_TRUE(run.said(QStringLiteral("station 2 restored: it answered after ")));
        EXPECT_TRUE(run.exchange->demotedReason(2).isEmpty());
    }
    {
        SCOPED_TRACE("present 4 s, absent 4 s");
        LoopSetup setup;
        setup.tags = {holding(1, 0), holding(2, 0)};
        setup.demoteForS = 3;
        LoopRun run(setup);
        run.line.stations[1] = {};
        const Clock::time_point start = run.clock.start;
        run.line.stations[2].answers = [start](int, Clock::time_point t) { return (t - start) / seconds(4) % 2 == 0; };
        ASSERT_TRUE(run.runFor(40));
        EXPECT_GE(run.stats.demotions.load(), 4);
        for (int w = 4; w < 40; w += 8) {
            SCOPED_TRACE(w);
            int absentSends = 0;
            bool readSoon = false;
            for (const SimLine::Sent& s : run.line.sent) {
                if (s.station() != 2) continue;
                if (s.at >= run.at(w) && s.at < run.at(w + 4)) ++absentSends;
                if (s.at >= run.at(w + 4) && s.at <= run.at(w + 4 + 3.1)) readSoon = true;
            }
            // Its demotion (3 frames of 3 attempts), then a probe at most every 3 s.
            EXPECT_LE(absentSends, 9 + 2);
            if (w + 4 < 40) {
                EXPECT_TRUE(readSoon);
            }
        }
    }
}

// A line whose stations are all silent keeps probing each once a period,
// and between probes sleeps until a probe is due or work is queued: few
// driver calls and waits over a minute.
TEST(ExchangeLoop, AllStationsAbsentSleepsBetweenProbes)
{
    for (int pollMs : {0, 1000}) {
        SCOPED_TRACE(pollMs);
        LoopSetup setup;
        setup.tags = {holding(1, 0), holding(1, 40), holding(2, 0)};
        setup.pollMs = pollMs;
        LoopRun run(setup);
        // Work queued between probes (a broadcast, which no demotion holds
        // back) ends the sleep.
        RW_VAR broadcast = holdingWordWrite(0, 9, QStringLiteral("all"), QByteArray("\x00\x01", 2));
        run.clock.at(run.at(36), [&] {
            EXPECT_NE(::AddListWriteVar(&broadcast, 1), 0);
            run.exchange->wake();
        });
        ASSERT_TRUE(run.runFor(60)) << "the loop did not move the line's time";
        EXPECT_GE(run.clock.elapsedS(), 60.0);
        ASSERT_EQ(run.line.sentTo(0), 1);
        for (const SimLine::Sent& s : run.line.sent) {
            if (s.station() == 0) {
                EXPECT_LT(secondsBetween(run.at(36), s.at), 0.01);
            }
        }
        for (int station : {1, 2}) {
            // Demotion, then a probe at about 10, 20, ... 50 s after it.
            EXPECT_GE(run.line.sentTo(station), 9 + 5) << station;
            EXPECT_LE(run.line.sentTo(station), 9 + 6) << station;
        }
        EXPECT_LT(run.stats.exchanges.load(), 400);
        EXPECT_LT(run.clock.waits.load(), 150);
    }
}

// Requests for a demoted station fail at once, without a frame on the
// line, with the station and the time since its last good reply.
TEST(ExchangeLoop, WritesAndOneShotReadsToADemotedStationFailAtOnce)
{
    // The reason at time t, for a station silent from `silentFrom` seconds
    // (its last good reply just before; never when 0).
    const auto reasonFits = [](const QString& reason, double silentFrom, double t) {
        if (silentFrom == 0) return reason == QStringLiteral("station 2 is demoted (no good reply since the start)");
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^station 2 is demoted \\(last good reply (\\d+\\.\\d) s ago\\)$"))
                .match(reason);
        const double ago = m.captured(1).toDouble();
        return m.hasMatch() && ago >= t - silentFrom - 0.05 && ago <= t - silentFrom + 0.15;
    };
    struct Case {
        const char* name;
        double silentFrom;  // station 2 answers before this
    };
    const Case cases[] = {{"never answered", 0}, {"answered for 2 s", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopSetup setup;
        setup.tags = {holding(1, 0), holding(2, 0)};
        LoopRun run(setup);
        run.line.stations[1] = {};
        const Clock::time_point silentFrom = run.at(c.silentFrom);
        run.line.stations[2].answers = [silentFrom](int, Clock::time_point t) { return t < silentFrom; };
        std::vector<std::pair<Finished, Clock::time_point>> results;
        run.exchange->onResult = [&](const Finished& f) {
            if (f.request.channel != 0) results.push_back({f, run.clock.now()});
        };
        // A write, then a one-shot read: queued together, the write's
        // failure would drop the read of the same station from the driver's
        // list.
        QString reasonAtQueue;
        RW_VAR write = holdingWordWrite(2, 7, QStringLiteral("w"), QByteArray("\x12\x34", 2));
        RW_VAR once = write;
        once.channel = 1;
        once.requestTag = 8;
        once.operation = 0;
        once.data.clear();
        run.clock.at(run.at(5), [&] {
            reasonAtQueue = run.exchange->demotedReason(2);
            EXPECT_NE(::AddListWriteVar(&write, 1), 0);
            run.exchange->wake();
        });
        run.clock.at(run.at(5.5), [&] {
            EXPECT_NE(::AddListOnceReadVar(&once, 0), 0);
            run.exchange->wake();
        });
        ASSERT_TRUE(run.runFor(8));
        EXPECT_TRUE(reasonFits(reasonAtQueue, c.silentFrom, 5)) << qPrintable(reasonAtQueue);
        EXPECT_TRUE(run.exchange->demotedReason(1).isEmpty());
        ASSERT_EQ(results.size(), 2u);
        for (const auto& r : results) {
            SCOPED_TRACE(r.first.request.channel);
            EXPECT_EQ(results::decodeResult(r.first.result).kind, results::ResultKind::NoReply);
            const double queued = r.first.request.channel == 2 ? 5 : 5.5;
            EXPECT_TRUE(reasonFits(r.first.demotedReason, c.silentFrom, queued)) << qPrintable(r.first.demotedReason);
            EXPECT_LT(secondsBetween(run.at(queued), r.second), 0.05);
        }
        ASSERT_EQ(gCompletions.size(), 1u);
        EXPECT_EQ(gCompletions[0].requestTag, 8);
        EXPECT_EQ(gCompletions[0].status, 2);
        for (const SimLine::Sent& s : run.line.sent)
            EXPECT_FALSE(s.station() == 2 && s.at >= run.at(5)) << "a frame to the demoted station";
    }
}

// The trace: one line for each skipped frame, naming the station, and a
// probe's request marked as such.
TEST(ExchangeLoop, TraceMarksSkippedFramesAndProbes)
{
    LoopSetup setup;
    setup.tags = {holding(1, 0)};
    setup.multiStation = false;
    setup.retry = 1;
    setup.demoteAfter = 1;
    setup.demoteForS = 1;
    setup.pollMs = 300;
    setup.trace = true;
    testing::internal::CaptureStdout();
    long skipped = 0;
    int sent = 0;
    {
        LoopRun run(setup, Console::Mode::Plain);
        const bool ended = run.runFor(3.5);
        skipped = run.stats.framesSkipped.load();
        sent = int(run.line.sent.size());
        EXPECT_TRUE(ended);
    }
    const QStringList lines = QString::fromStdString(testing::internal::GetCapturedStdout()).split('\n');
    const QStringList skipLines =
        lines.filter(QRegularExpression(QStringLiteral(" SKIP 01 03 .* \\(skipped: station 1 demoted; result 41 ")));
    const QStringList probes = lines.filter(QRegularExpression(QStringLiteral(" TX .*\\(probe\\)$")));
    EXPECT_GE(skipped, 3);
    EXPECT_EQ(skipLines.size(), skipped);
    EXPECT_TRUE(lines.filter(QStringLiteral(" TX ")).size() == sent);
    // Two attempts before the demotion, then each probe once.
    EXPECT_EQ(probes.size(), sent - 2);
    EXPECT_GE(probes.size(), 2);
}

// ---- the demotion's own rules ----

TEST(Demotion, CountsOnlySilenceInARow)
{
    struct Case {
        int failures;
        const char* events;  // s: silent failure, a: an answer, g: a good reply
        bool demoted;
    };
    const Case cases[] = {
        {3, "ss", false},    {3, "sss", true}, {3, "ssassgss", false},
        {3, "ssgsss", true}, {1, "s", true},   {0, "ssssss", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        demotion::Demotion d({c.failures, seconds(10)});
        const Clock::time_point t{seconds(50)};
        for (const char* e = c.events; *e; ++e) {
            if (*e == 's')
                d.silentFailure(4, t);
            else
                d.answered(4, t, *e == 'g');
        }
        EXPECT_EQ(d.demoted(4), c.demoted);
        EXPECT_FALSE(d.demoted(5));
    }
}

TEST(Demotion, ProbeAfterThePeriod)
{
    demotion::Demotion d({2, seconds(10)});
    const Clock::time_point t0{seconds(50)};
    EXPECT_EQ(d.turnFor(3, t0), demotion::Turn::Send);
    EXPECT_EQ(d.silentFailure(3, t0), demotion::Change::None);
    EXPECT_EQ(d.silentFailure(3, t0), demotion::Change::Demoted);
    EXPECT_EQ(d.earliestProbe(), t0 + seconds(10));
    EXPECT_EQ(d.turnFor(3, t0 + seconds(9)), demotion::Turn::Skip);
    EXPECT_EQ(d.turnFor(3, t0 + seconds(10)), demotion::Turn::Probe);
    // Silence again: another period from the probe's failure.
    EXPECT_EQ(d.silentFailure(3, t0 + seconds(11)), demotion::Change::Extended);
    EXPECT_EQ(d.turnFor(3, t0 + seconds(20)), demotion::Turn::Skip);
    EXPECT_EQ(d.turnFor(3, t0 + seconds(21)), demotion::Turn::Probe);
    EXPECT_EQ(d.answered(3, t0 + seconds(21), true), demotion::Change::Restored);
    EXPECT_EQ(d.lastOffScan(3), seconds(21));
    EXPECT_EQ(d.turnFor(3, t0 + seconds(21)), demotion::Turn::Send);
    EXPECT_EQ(d.earliestProbe(), Clock::time_point::max());
    // Broadcasts and impossible stations are never demoted.
    for (int s : {0, 248, -1}) {
        d.silentFailure(s, t0);
        d.silentFailure(s, t0);
        EXPECT_EQ(d.turnFor(s, t0), demotion::Turn::Send);
    }
}

// ---- the host's writes ----

// The host's writes and one-shot reads beside the loop, handed the loop's
// events as the main loop hands them; pumped every 10 ms of line time.
class JobsBeside {
public:
    JobsBeside(LoopRun& run, const options::Options& opt)
        : run_(run), api_(staticDriver()), opt_(opt),
          jobs(opt_, run.setup().tags, api_, gSettings, run.console, *run.exchange, run.stats)
    {
        QString error;
        EXPECT_TRUE(jobs.add(&error)) << qPrintable(error);
        schedule(run.at(0));
    }
    // The line time at which the n-th failure (from 1) was reported; 0 when never.
    double failureAt(int n) const { return n <= int(failedAt_.size()) ? failedAt_[size_t(n - 1)] : 0; }
    int writeResults() const { return writeResults_; }
    QByteArray image(size_t tag) const { return readTagBytes(api_, run_.setup().tags[tag]); }

private:
    LoopRun& run_;
    DriverApi api_;
    const options::Options opt_;

public:
    Jobs jobs;

private:
    void schedule(Clock::time_point t)
    {
        run_.clock.at(t, [this, t] {
            pump();
            schedule(t + milliseconds(10));
        });
    }
    void pump()
    {
        for (const Finished& f : run_.exchange->takeFinished()) {
            if (f.request.channel == kWriteChannel) ++writeResults_;
            jobs.onFinished(f);
        }
        while (completionsSeen_ < gCompletions.size()) {
            const CompletionSeen& c = gCompletions[completionsSeen_++];
            jobs.onCompletion({kCallbackChannel, c.channel, c.requestTag, c.status});
        }
        while (int(failedAt_.size()) < jobs.failures()) failedAt_.push_back(run_.clock.elapsedS());
    }

    size_t completionsSeen_ = 0;
    std::vector<double> failedAt_;
    int writeResults_ = 0;
};

options::Options jobOptions(const LoopSetup& setup, const QStringList& writes, bool direct)
{
    options::Options opt;
    opt.multiStation = setup.multiStation;
    opt.slave = setup.tags[0].station;
    opt.retry = setup.retry;
    opt.timeoutMs = setup.timeoutMs;
    opt.writeMode = direct ? options::WriteMode::Direct : options::WriteMode::Queued;
    opt.writes = writes;
    return opt;
}

// Writes queued to a station that has just gone silent: the driver drops
// them with the station's failed read (with per-station values, only that
// station's), and each is reported failed at once, not when its time runs
// out. In direct mode the written value shows as pending meanwhile and the
// image goes back to the value last read.
TEST(ExchangeLoop, WritesTheDriverDropsFailAtOnce)
{
    struct Case {
        const char* name;
        bool multiStation;
        bool direct;
    };
    const Case cases[] = {{"per station, queued", true, false},
                          {"per station, direct", true, true},
                          {"one station, queued", false, false},
                          {"one station, direct", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopSetup setup;
        setup.multiStation = c.multiStation;
        setup.tags = {holding(2, 0), holding(2, 4)};
        if (c.multiStation) setup.tags.push_back(holding(1, 0));
        LoopRun run(setup);
        if (c.direct) gSettings.writeMode = 0;
        run.line.plc.station(2).holding[40001] = 54468;
        run.line.stations[1] = {};
        const Clock::time_point silentFrom = run.at(1);
        run.line.stations[2].answers = [silentFrom](int, Clock::time_point t) { return t < silentFrom; };
        const QStringList writes{"st2_w0=777", "st2_w4=778", "st1_w0=779"};
        JobsBeside beside(run, jobOptions(setup, writes.mid(0, int(setup.tags.size())), c.direct));
        QByteArray before;
        bool pendingMeanwhile = false;
        run.clock.at(run.at(1.05), [&] {
            before = beside.image(0);
            beside.jobs.startWrites();
            pendingMeanwhile = run.exchange->pending(0);
        });
        ASSERT_TRUE(run.runFor(3));
        ASSERT_EQ(beside.jobs.failures(), 2);
        // The frame in hand (a read of station 2, 0.3 s of attempts) fails first.
        EXPECT_LT(beside.failureAt(2), 1.5);
        EXPECT_TRUE(run.said(QStringLiteral("write st2_w0 failed: dropped by the driver with the pending writes "
                                            "after a failure of station 2: 41 (no reply")));
        EXPECT_TRUE(run.said(QStringLiteral("write st2_w4 failed: dropped by the driver")));
        EXPECT_EQ(beside.writeResults(), c.multiStation ? 1 : 0);
        if (c.multiStation) {
            EXPECT_TRUE(run.said(QStringLiteral("write st1_w0 = 779: read back 779, ok")));
        }
        EXPECT_TRUE(pendingMeanwhile);
        EXPECT_EQ(before, QByteArray("\xC4\xD4", 2));
        EXPECT_EQ(beside.image(0), before) << "the image keeps a value the PLC never confirmed";
        for (size_t t = 0; t < setup.tags.size(); ++t) EXPECT_FALSE(run.exchange->pending(t));
        EXPECT_TRUE(beside.jobs.allDone());
    }
}

// A write to a demoted station fails as it is made, with the reason, and
// the driver never sees it.
TEST(ExchangeLoop, WriteToADemotedStationRefusedAsItIsMade)
{
    LoopSetup setup;
    setup.tags = {holding(1, 0), holding(2, 0)};
    LoopRun run(setup);
    run.line.stations[1] = {};
    JobsBeside beside(run, jobOptions(setup, {"st2_w0=5"}, false));
    int failuresAtOnce = -1;
    run.clock.at(run.at(2), [&] {
        beside.jobs.startWrites();
        failuresAtOnce = beside.jobs.failures();
    });
    ASSERT_TRUE(run.runFor(3));
    EXPECT_EQ(failuresAtOnce, 1);
    EXPECT_EQ(beside.jobs.firstFailure(),
              QStringLiteral("write st2_w0 failed: station 2 is demoted (no good reply since the start)"));
    EXPECT_EQ(beside.writeResults(), 0);
    for (const SimLine::Sent& s : run.line.sent) EXPECT_NE(uint8_t(s.frame[1]), 6) << "a write frame went out";
}

}  // namespace
