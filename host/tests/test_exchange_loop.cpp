// The exchange loop in-process: the driver linked statically, the line a
// simulated multi-drop line on a fake clock (sim_line.h). Each case runs
// seconds of line time in milliseconds; a loop that stops moving the clock
// (a busy loop) fails by the real-time limit instead of hanging.
#include "channels.h"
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
    for (bool remote : {false, true})
        for (const auto& f : s.failures(remote)) n += f.load();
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
// the run ends after (retry + 1) response timeouts and their frames' time;
// with demotion, after one, since a station that never answered is taken
// off scan at its first silence and its repeats are not sent.
TEST(ExchangeLoop, OneCycleOfAMissingStationEndsAfterItsTimeouts)
{
    struct Case {
        int retry, demoteAfter, attempts;
    };
    for (const Case& c : {Case{0, 0, 1}, Case{1, 0, 2}, Case{2, 0, 3}, Case{5, 0, 6}, Case{5, 3, 1}}) {
        SCOPED_TRACE(testing::Message() << "retry " << c.retry << ", demote after " << c.demoteAfter);
        LoopSetup setup;
        setup.retry = c.retry;
        setup.demoteAfter = c.demoteAfter;
        setup.once = true;
        setup.timeoutMs = 200;
        setup.drainMs = 200;
        setup.tags = {holding(1, 0)};
        LoopRun run(setup);
        ASSERT_TRUE(run.runFor(60));
        EXPECT_EQ(run.line.sent.size(), size_t(c.attempts));
        // The wait runs from the request's last byte and is lengthened by the
        // reply's wire time (7 bytes) and its hand-over.
        const double perAttempt =
            0.2 + duration<double>(run.transmit(8) + run.transmit(7) + run.handOver() + run.gap()).count();
        EXPECT_GE(run.clock.elapsedS(), c.attempts * 0.2);
        EXPECT_LE(run.clock.elapsedS(), c.attempts * perAttempt + 0.001);
        EXPECT_TRUE(run.exchange->firstCycleDone());
        // Whether its repeats went out or not, the frame failed once.
        EXPECT_EQ(reported(run.stats), 1);
        EXPECT_EQ(run.stats.repeats.load(), c.demoteAfter ? 0 : c.retry);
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
        setup.demoteAfter = 0;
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

// The shares of --demote-for that a demotion's periods last in turn.
const std::vector<double> kPeriods{0.85, 0.55, 0.55, 0.85};

simline::Station presentUntil(Clock::time_point until)
{
    simline::Station s;
    s.answers = [until](int, Clock::time_point t) { return t < until; };
    return s;
}

// A copy of the reply with its CRC broken.
QByteArray damaged(const QByteArray& proper)
{
    QByteArray b = proper;
    b[b.size() - 1] = char(~b[b.size() - 1]);
    return b;
}

// A silent station among live ones, and alone on its line, in each frame
// layout: one that never answered is demoted at its first silent attempt,
// one that went silent after three frames in a row got nothing. Then one probe
// frame a period, the periods spread, and nothing else, while the live
// station keeps its pace.
TEST(ExchangeLoop, SilentStationDemotedAndProbedOncePerPeriod)
{
    struct Case {
        const char* name;
        bool multiStation, remote;
        int silentStation;
        std::vector<tags::Tag> tags;
        double silentFrom;  // 0: never answers
    };
    const std::vector<tags::Tag> two{holding(1, 0, 4), holding(2, 0, 2), holding(2, 40)};
    const std::vector<tags::Tag> one{holding(1, 0, 4), holding(1, 40)};
    const Case cases[] = {
        {"multi-station, never answers", true, false, 2, two, 0},
        {"multi-station, silent from 2 s", true, false, 2, two, 2},
        {"multi-station, remote frames", true, true, 2, two, 0},
        {"single station, never answers", false, false, 1, one, 0},
        {"single station, silent from 2 s", false, false, 1, one, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopSetup setup;
        setup.tags = c.tags;
        setup.multiStation = c.multiStation;
        setup.remote = c.remote;
        LoopRun run(setup);
        const int silent = c.silentStation;
        run.line.stations[1] = {};
        if (c.silentFrom > 0)
            run.line.stations[silent] = presentUntil(run.at(c.silentFrom));
        else
            run.line.stations.erase(silent);
        ASSERT_TRUE(run.runFor(35));

        std::vector<Clock::time_point> toSilent;
        for (const SimLine::Sent& s : run.line.sent)
            if (s.station() == silent && s.at >= run.at(c.silentFrom) - milliseconds(10)) toSilent.push_back(s.at);
        const size_t before = c.silentFrom > 0 ? 9 : 1;  // the attempts that demote it
        ASSERT_GE(toSilent.size(), before + 3);
        const std::vector<double>& periods = kPeriods;
        // Each probe a period after the one before got nothing (its response
        // timeout, 0.1 s), and none missing at the end.
        for (size_t i = before; i < toSilent.size(); ++i) {
            const double period = 10 * periods[(i - before) % periods.size()];
            const double apart = secondsBetween(toSilent[i - 1], toSilent[i]);
            EXPECT_GE(apart, period + 0.1) << "probe " << i - before;
            EXPECT_LE(apart, period + 0.5) << "probe " << i - before;
        }
        const double nextPeriod = 10 * periods[(toSilent.size() - before) % periods.size()];
        EXPECT_GT(secondsBetween(toSilent.back(), run.at(35)), 0);
        EXPECT_LT(secondsBetween(toSilent.back(), run.at(35)), nextPeriod + 0.5);

        const stationstats::Figures f = run.figures(silent);
        EXPECT_EQ(f.demotions, 1);
        EXPECT_TRUE(f.demoted);
        // Alone on its line, it is skipped about once a period; beside a
        // live station, at every cycle.
        EXPECT_GT(f.framesSkipped, silent == 1 ? 2 : 100);
        EXPECT_EQ(run.stats.demotions.load(), 1);
        EXPECT_TRUE(
            run.said(QStringLiteral("station %1 demoted: %2; its frames are skipped for 8.5 s, then probed")
                         .arg(silent)
                         .arg(c.silentFrom > 0 ? "3 failures in a row without a reply" : "no reply since the start")));
        EXPECT_TRUE(run.said(QStringLiteral("STATE station %1 demoted until ").arg(silent)));
        EXPECT_FALSE(run.said(QStringLiteral("restored")));
        if (silent != 1 && c.silentFrom == 0) {
            // Once the silent station is off scan (after its first timeout),
            // the live one's exchanges follow one another at the line's
            // pace. Station 1's request (8 bytes, more as a remote frame),
            // 1 ms, its reply of 4 words (13 bytes), the gap.
            const int request = int(run.line.sent.front().frame.size());
            const double perExchange =
                duration<double>(run.transmit(request) + milliseconds(1) + run.transmit(13) + run.gap()).count();
            EXPECT_GT(double(run.figures(1).goodReplies), 0.95 * (35 - 0.2) / perExchange);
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
    EXPECT_TRUE(demotedAtFailure.front()) << "never heard from: off scan at its first failure";
    EXPECT_TRUE(demotedAtFailure.back()) << "off scan once skipped";
}

// Which ways of answering take a station off scan, beside a live one:
// refusals, and answers or silence at every other request, never do;
// failing most attempts does, by silence in a row or by replies the driver
// cannot take, and then the live station keeps the line's pace.
TEST(ExchangeLoop, StationsThatFailMostAttemptsAreDemoted)
{
    const auto exception = [](const QByteArray& proper) {
        QByteArray e;
        e.append(proper[0]).append(char(uint8_t(proper[1]) | 0x80)).append(char(2));
        const uint16_t crc = wire::crc16(reinterpret_cast<const uint8_t*>(e.constData()), 3);
        return e.append(char(crc & 0xFF)).append(char(crc >> 8));
    };
    const auto mismatched = [](const QByteArray& p) { return p.left(3) + QByteArray(40, '\x55'); };
    // Garbles the replies of the listed ones of every `of` requests it answers.
    const auto someOf = [](std::function<QByteArray(const QByteArray&)> garble, std::vector<int> which, int of) {
        auto n = std::make_shared<int>(0);
        return [=](const QByteArray& proper) {
            const int k = (*n)++ % of;
            return std::find(which.begin(), which.end(), k) != which.end() ? garble(proper) : proper;
        };
    };
    struct Case {
        const char* name;
        std::function<QByteArray(const QByteArray&)> garble;
        std::function<bool(int, Clock::time_point)> answers;
        int retry;
        const char* cause;  // nullptr: stays on scan
    };
    const Case cases[] = {
        {"an exception reply to every request", exception, nullptr, 2, nullptr},
        {"a damaged reply to every other request", someOf(damaged, {1}, 2), nullptr, 2, nullptr},
        {"a single byte for every other request", someOf([](const QByteArray& p) { return p.left(1); }, {1}, 2),
         nullptr, 2, nullptr},
        {"silence at every other request", nullptr, [](int n, Clock::time_point) { return n % 2 == 0; }, 2, nullptr},
        {"a damaged reply to 5 requests of 6", someOf(damaged, {0, 1, 2, 3, 4}, 6), nullptr, 2,
         "of its last 20 attempts failed"},
        {"a mismatched frame to every request", mismatched, nullptr, 2, "20 of its last 20 attempts failed"},
        {"an answer to 1 request of 6, retry 1", nullptr, [](int n, Clock::time_point) { return n % 6 == 0; }, 1,
         "of its last 20 attempts failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopSetup setup;
        setup.tags = {holding(1, 0), holding(2, 0), holding(2, 40)};
        setup.retry = c.retry;
        LoopRun run(setup);
        run.line.stations[1] = {};
        if (c.garble) run.line.stations[2].garble = c.garble;
        if (c.answers) run.line.stations[2].answers = c.answers;
        ASSERT_TRUE(run.runFor(5));
        if (!c.cause) {
            EXPECT_EQ(run.stats.demotions.load(), 0);
            EXPECT_EQ(run.stats.framesSkipped.load(), 0);
            EXPECT_GT(run.line.sentTo(2), 20);
            continue;
        }
        EXPECT_EQ(run.stats.demotions.load(), 1);
        EXPECT_TRUE(run.said(QStringLiteral("station 2 demoted: ")));
        EXPECT_TRUE(run.said(QString::fromLatin1(c.cause)));
        // No probe within the run (its first period is 8.5 s): after the
        // last frame to station 2, its wait and the drain, station 1's
        // exchanges (8 bytes, 1 ms, 7 bytes, the gap) follow one another.
        Clock::time_point last{};
        for (const SimLine::Sent& s : run.line.sent)
            if (s.station() == 2) last = s.at;
        ASSERT_LT(last, run.at(3));
        const double perExchange =
            duration<double>(run.transmit(8) + milliseconds(1) + run.transmit(7) + run.gap()).count();
        long after = 0;
        for (const SimLine::Sent& s : run.line.sent)
            if (s.station() == 1 && s.at > last) ++after;
        const double lastWait = (setup.timeoutMs + setup.drainMs) / 1000.0;
        EXPECT_GT(double(after), 0.95 * (secondsBetween(last, run.at(5)) - lastWait) / perExchange);
    }
}

// A station that comes back is read again at its next probe, within the
// longest period.
TEST(ExchangeLoop, StationThatRecovers)
{
    LoopSetup setup;
    setup.tags = {holding(1, 0), holding(2, 0)};
    LoopRun run(setup);
    run.line.stations[1] = {};
    run.line.stations[2] = presentFrom(run.at(15));
    ASSERT_TRUE(run.runFor(40));
    Clock::time_point firstBack = Clock::time_point::max();
    for (const SimLine::Sent& s : run.line.sent)
        if (s.station() == 2 && s.at >= run.at(15)) firstBack = std::min(firstBack, s.at);
    EXPECT_LE(secondsBetween(run.at(15), firstBack), 8.7);
    EXPECT_FALSE(run.figures(2).demoted);
    EXPECT_EQ(run.figures(2).demotions, 1);
    EXPECT_GT(run.figures(2).goodReplies, 500);
    EXPECT_TRUE(run.said(QStringLiteral("STATE station 2 restored")));
    EXPECT_TRUE(run.said(QStringLiteral("station 2 restored: it answered after ")));
    EXPECT_TRUE(run.exchange->demotedReason(2).isEmpty());
}

// A station present 5 s of every 10, whatever the phase of its absences
// against the default period of 10 s: each time it was taken off scan, a
// probe finds it within two periods, so that no gap between its good
// replies is longer than that (with the absence before its demotion).
TEST(ExchangeLoop, StationAbsentHalfOfEveryPeriodIsFound)
{
    for (int offset = 0; offset < 10; ++offset) {
        SCOPED_TRACE(testing::Message() << "present from " << offset << " s of every 10");
        LoopSetup setup;
        setup.tags = {holding(1, 0), holding(2, 0)};
        LoopRun run(setup);
        run.line.stations[1] = {};
        const Clock::time_point start = run.clock.start;
        run.line.stations[2].answers = [start, offset](int, Clock::time_point t) {
            return (t - start + seconds(10 - offset)) % seconds(10) < seconds(5);
        };
        std::vector<Clock::time_point> good;
        run.exchange->onResult = [&](const Finished& f) {
            if (f.request.station == 2 && f.result == 1) good.push_back(run.clock.now());
        };
        ASSERT_TRUE(run.runFor(120));
        ASSERT_FALSE(good.empty());
        good.insert(good.begin(), start);
        good.push_back(run.at(120));
        double longest = 0;
        for (size_t i = 1; i < good.size(); ++i) longest = std::max(longest, secondsBetween(good[i - 1], good[i]));
        EXPECT_LE(longest, 20.0);
        EXPECT_GE(run.stats.demotions.load(), 6);
    }
}

// Four stations of three blocks each at the host's defaults (1 s response
// timeout and drain, 2 repeats, a cycle a second), stations 2 and 4 not on
// the line: the first cycle is complete within 5 s, and over the last 15 s
// of 30 station 1 keeps at least 80 % of the good replies it gets on a line
// without the absent stations' tags. The counts take the skipped frames
// for skipped only: the line's repeats, failures and exchanges are those
// of the frames that went out, as the station figures have them.
TEST(ExchangeLoop, AbsentStationsShedInSeconds)
{
    struct Result {
        long lateGood = 0;  // station 1's good replies from 15 s on
        bool cycleBy5s = false;
    };
    // Polls the tags of these stations for 30 s, 1 and 3 on the line.
    const auto poll = [](const std::vector<int>& stations, const std::function<void(const ExchangeStats&)>& check) {
        LoopSetup setup;
        for (int st : stations)
            for (int word : {0, 100, 200}) setup.tags.push_back(holding(st, word, 2));
        setup.timeoutMs = 1000;
        setup.drainMs = 1000;
        setup.pollMs = 1000;
        LoopRun run(setup);
        run.line.stations[1] = {};
        run.line.stations[3] = {};
        Result r;
        run.exchange->onResult = [&](const Finished& f) {
            if (f.request.station == 1 && f.result == 1 && run.clock.now() >= run.at(15)) ++r.lateGood;
        };
        run.clock.at(run.at(5), [&] { r.cycleBy5s = run.exchange->firstCycleDone(); });
        EXPECT_TRUE(run.runFor(30));
        check(run.stats);
        return r;
    };
    const Result with = poll({1, 2, 3, 4}, [](const ExchangeStats& stats) {
        int64_t sent = 0, repeats = 0, failed = 0, skipped = 0;
        for (const stationstats::Figures& f : stats.stations.snapshot()) {
            sent += f.framesSent;
            repeats += f.repeats;
            failed += f.reported;
            skipped += f.framesSkipped;
        }
        EXPECT_GT(skipped, 50);
        EXPECT_EQ(stats.framesSkipped.load(), skipped);
        EXPECT_EQ(stats.framesSent.load(), sent);
        EXPECT_EQ(stats.exchanges.load(), sent);
        EXPECT_EQ(stats.repeats.load(), repeats);
        EXPECT_EQ(reported(stats), failed);
        int64_t codes = 0;
        for (const auto& n : stats.resultCodes) codes += n.load();
        EXPECT_EQ(codes, stats.goodReplies.load() + repeats + failed);
    });
    const Result without = poll({1, 3}, [](const ExchangeStats&) {});
    EXPECT_TRUE(with.cycleBy5s);
    EXPECT_GT(without.lateGood, 40);
    EXPECT_GE(double(with.lateGood), 0.8 * double(without.lateGood))
        << with.lateGood << " good replies of station 1 from 15 s to 30 s, against " << without.lateGood;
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
            // The attempt that demoted it, then a probe at about 8.6, 14.2,
            // 19.8, 28.4, ... 56.8 s.
            EXPECT_GE(run.line.sentTo(station), 1 + 7) << station;
            EXPECT_LE(run.line.sentTo(station), 1 + 8) << station;
        }
        EXPECT_LT(run.stats.exchanges.load(), 400);
        EXPECT_LT(run.clock.waits.load(), 150);
    }
}

// Requests for a demoted station fail at once, without a frame on the
// line, with the station and the time since its last good reply (a good
// one: not a damaged reply that came later); the host's own are refused
// before they reach the driver.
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
        double silentFrom;  // station 2's good replies come before this
        bool damagedAfter;  // then damaged ones instead of silence
    };
    const Case cases[] = {
        {"never answered", 0, false},
        {"answered for 2 s", 2, false},
        {"answered for 2 s, then with damaged replies", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopSetup setup;
        setup.tags = {holding(1, 0), holding(2, 0)};
        LoopRun run(setup);
        run.line.stations[1] = {};
        const Clock::time_point silentFrom = run.at(c.silentFrom);
        if (c.damagedAfter)
            run.line.stations[2].garble = [&run, silentFrom](const QByteArray& p) {
                return run.clock.now() < silentFrom ? p : damaged(p);
            };
        else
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
        // The host's own write and one-shot read of the station are refused
        // when they are queued, and never reach the driver.
        options::Options opt;
        opt.multiStation = true;
        opt.writes = QStringList{QStringLiteral("st2_w0=4660")};
        opt.onceReads = QStringList{QStringLiteral("st2_w0")};
        const DriverApi api = staticDriver();
        Jobs jobs(opt, setup.tags, api, gSettings, run.console, *run.exchange, run.stats);
        QString error;
        ASSERT_TRUE(jobs.add(&error)) << qPrintable(error);
        int refusedAtOnce = -1;
        run.clock.at(run.at(6), [&] {
            jobs.startWrites();
            jobs.queueOnceReads();
            refusedAtOnce = jobs.failures();
        });
        ASSERT_TRUE(run.runFor(8));
        EXPECT_EQ(refusedAtOnce, 2);
        EXPECT_TRUE(run.said(QStringLiteral("write st2_w0 failed: station 2 is demoted (")));
        EXPECT_TRUE(run.said(QStringLiteral("one-shot read of st2_w0 failed: station 2 is demoted (")));
        EXPECT_TRUE(reasonFits(reasonAtQueue, c.silentFrom, 5)) << qPrintable(reasonAtQueue);
        EXPECT_TRUE(run.exchange->demotedReason(1).isEmpty());
        ASSERT_EQ(results.size(), 2u);
        for (const auto& r : results) {
            SCOPED_TRACE(r.first.request.channel);
            EXPECT_EQ(results::decodeResult(r.first.result).kind, results::Outcome::NoReply);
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
    // One attempt before the demotion (its repeat is not sent), then each
    // probe once.
    EXPECT_EQ(probes.size(), sent - 1);
    EXPECT_GE(probes.size(), 2);
}

// ---- the demotion's own rules ----

// Attempts as letters: g a good reply, r a refusal (an exception reply), b a
// reply the driver did not take, s nothing at all; in lower case the last
// attempt of its frame, in upper case one the frame's repeat follows.
demotion::Change attempt(demotion::Demotion& d, int station, Clock::time_point t, char c)
{
    const char lower = char(std::tolower(c));
    const demotion::Reply reply = lower == 'g'   ? demotion::Reply::Good
                                  : lower == 'r' ? demotion::Reply::Refused
                                  : lower == 'b' ? demotion::Reply::Bad
                                                 : demotion::Reply::Silent;
    return d.attempted(station, t, reply, lower == c);
}

std::string times(const std::string& text, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

// When each rule demotes: the station's state is checked after every
// attempt, so that a count that is not reset shows where it demotes too
// early. Station 247 is demoted like station 1; 248 and 0 never.
TEST(Demotion, WhichAttemptsDemote)
{
    struct Case {
        const char* name;
        int failures;
        std::string attempts;
        int demotedAt;  // the attempt that demotes, from 0; -1: none
    };
    const Case cases[] = {
        {"two silent frames after a reply", 3, "gss", -1},
        {"three silent frames after a reply", 3, "gsss", 3},
        {"three silent frames of three attempts", 3, "gSSsSSsSSs", 9},
        {"a good reply starts the count again", 3, "gssgss", -1},
        {"a refusal starts the count again", 3, "gssrss", -1},
        {"a damaged reply starts the count again", 3, "gssbss", -1},
        {"an answer within a frame starts it again", 3, "gssBss", -1},
        {"a frame with an answer is no silent failure", 3, "gsSbs", -1},
        {"one silent frame, --demote-after 1", 1, "gs", 1},
        {"never with --demote-after 0", 0, "sssss", -1},
        {"silent before any answer, its repeats to come", 3, "S", 0},
        {"silent after a damaged reply as its first answer", 3, "bs", -1},
        {"silent after a refusal as its first answer", 3, "rss", -1},
        {"all of 20 failed, no three silent in a row", 3, "g" + times("sb", 10), 19},
        {"16 of the last 20 failed", 3, times("bbbbg", 6), 20},
        {"15 of every 20 failed", 3, times("bbbg", 10), -1},
        {"every other attempt failed", 3, times("gb", 20), -1},
        {"every other attempt silent", 3, times("gs", 20), -1},
        {"every attempt refused", 3, times("r", 30), -1},
        {"an answer to 1 attempt of 6 in frames of 2", 3, "g" + times("SsSsSg", 4), 19},
    };
    for (const Case& c : cases) {
        for (int station : {1, 247}) {
            SCOPED_TRACE(testing::Message() << c.name << ", station " << station);
            demotion::Demotion d({c.failures, seconds(10)});
            const Clock::time_point t{seconds(50)};
            int demotedAt = -1;
            for (size_t i = 0; i < c.attempts.size() && demotedAt < 0; ++i) {
                const demotion::Change change = attempt(d, station, t, c.attempts[i]);
                EXPECT_EQ(d.demoted(station), change == demotion::Change::Demoted) << "after attempt " << i;
                if (change == demotion::Change::Demoted) demotedAt = int(i);
            }
            EXPECT_EQ(demotedAt, c.demotedAt);
            EXPECT_FALSE(d.demoted(station + 1));
        }
    }
    demotion::Demotion d({1, seconds(10)});
    for (int station : {0, 248, -1}) {
        for (int i = 0; i < 3; ++i) d.attempted(station, Clock::time_point{seconds(50)}, demotion::Reply::Silent, true);
        EXPECT_EQ(d.turnFor(station, Clock::time_point{seconds(50)}), demotion::Turn::Send) << station;
        EXPECT_FALSE(d.demoted(station)) << station;
    }
}

// The cause each rule names in the demotion's event line.
TEST(Demotion, CauseNamed)
{
    struct Case {
        std::string attempts;
        const char* cause;
    };
    const Case cases[] = {
        {"s", "no reply since the start"},
        {"gsss", "3 failures in a row without a reply"},
        {times("bbbbg", 3) + "bbbbb", "17 of its last 20 attempts failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempts);
        demotion::Demotion d({3, seconds(10)});
        for (char a : c.attempts) attempt(d, 9, Clock::time_point{seconds(50)}, a);
        EXPECT_TRUE(d.demoted(9));
        EXPECT_EQ(d.cause(9), QString::fromLatin1(c.cause));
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

// The periods of a demotion in turn, the probe after each, and what a
// probe's reply does: a station demoted for silence comes back with any
// answer, one demoted for failing with a good reply or a refusal only.
TEST(Demotion, PeriodsAndProbes)
{
    struct Case {
        const char* name;
        std::string before;           // attempts that demote it
        std::string probes;           // the probes' replies, one a period
        std::vector<double> periods;  // their periods, in parts of the set one
        bool restored;                // by the last probe
    };
    const Case cases[] = {
        {"silent after replies, back at the fifth probe", "gsss", "ssssg", {0.85, 0.55, 0.55, 0.85, 0.85}, true},
        {"silent after replies, a damaged reply to the probe", "gsss", "b", {0.85}, true},
        {"never answered, back at the fourth probe", "s", "sssg", {0.85, 0.55, 0.55, 0.85}, true},
        {"failing, a damaged reply to the probe", times("b", 20), "bb", {0.85, 0.55}, false},
        {"failing, a refusal to the probe", times("b", 20), "sr", {0.85, 0.55}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        demotion::Demotion d({3, seconds(10)});
        Clock::time_point t{seconds(50)};
        for (char a : c.before) attempt(d, 3, t, a);
        ASSERT_TRUE(d.demoted(3));
        const Clock::time_point demotedAt = t;
        demotion::Change last = demotion::Change::None;
        for (size_t i = 0; i < c.probes.size(); ++i) {
            SCOPED_TRACE(i);
            const auto period = duration_cast<Clock::duration>(seconds(10) * c.periods[i]);
            EXPECT_EQ(d.earliestProbe(), t + period);
            EXPECT_EQ(d.turnFor(3, t + period - microseconds(1)), demotion::Turn::Skip);
            t += period;
            EXPECT_EQ(d.turnFor(3, t), demotion::Turn::Probe);
            EXPECT_EQ(d.earliestProbe(), Clock::time_point::max());
            t += milliseconds(100);  // the probe's response timeout
            last = attempt(d, 3, t, c.probes[i]);
            EXPECT_EQ(last,
                      i + 1 < c.probes.size() || !c.restored ? demotion::Change::Extended : demotion::Change::Restored);
        }
        EXPECT_EQ(d.demoted(3), !c.restored);
        if (c.restored) {
            EXPECT_EQ(d.lastOffScan(3), t - demotedAt);
            EXPECT_EQ(d.turnFor(3, t), demotion::Turn::Send);
            EXPECT_EQ(d.earliestProbe(), Clock::time_point::max());
        }
    }
}

// The earliest probe among several stations as their periods start and
// end: always the smallest end of a station still waiting for its probe.
TEST(Demotion, EarliestProbeInOrder)
{
    demotion::Demotion d({1, seconds(10)});
    const Clock::time_point t{seconds(50)};
    const auto part = [](double share) { return duration_cast<Clock::duration>(seconds(10) * share); };
    d.attempted(5, t, demotion::Reply::Silent, true);               // until t + 8.5
    d.attempted(7, t + seconds(2), demotion::Reply::Silent, true);  // until t + 10.5
    d.attempted(2, t + seconds(1), demotion::Reply::Silent, true);  // until t + 9.5
    EXPECT_EQ(d.earliestProbe(), t + part(0.85));
    EXPECT_EQ(d.turnFor(5, t + part(0.85)), demotion::Turn::Probe);
    EXPECT_EQ(d.earliestProbe(), t + seconds(1) + part(0.85));
    // Station 5's probe got nothing: its next period is the latest.
    d.attempted(5, t + seconds(9), demotion::Reply::Silent, true);  // until t + 14.5
    EXPECT_EQ(d.earliestProbe(), t + seconds(1) + part(0.85));
    // A late reply restores station 2 between its probes.
    EXPECT_EQ(d.answeredLate(2, t + seconds(9)), demotion::Change::Restored);
    EXPECT_EQ(d.earliestProbe(), t + seconds(2) + part(0.85));
    EXPECT_EQ(d.turnFor(7, t + seconds(11)), demotion::Turn::Probe);
    EXPECT_EQ(d.earliestProbe(), t + seconds(9) + part(0.55));
    EXPECT_EQ(d.attempted(7, t + seconds(11), demotion::Reply::Good, true), demotion::Change::Restored);
    EXPECT_EQ(d.turnFor(5, t + seconds(20)), demotion::Turn::Probe);
    EXPECT_EQ(d.earliestProbe(), Clock::time_point::max());
}

}  // namespace
