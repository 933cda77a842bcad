#include "exchange.h"

#include "tcp_transport.h"

#include <sys/prctl.h>

#include <limits>
#include <thread>

using namespace std::chrono;
using Clock = steady_clock;

namespace {

// Cyclic entries made by the read-list rebuilding carry request tag -1; the
// host gives its own requests tags of 0 and up.
bool isCyclicRead(const RW_VAR& v) { return v.requestTag == -1 && v.operation == kOperationRead; }

using framing::LinkSource;

// Something came in the wait for the request: the reply, or any byte among
// the discarded ones. A line that carries bytes is alive, and noise in
// front of the station's reply is no silence of the station.
bool answeredInWait(const reader::Collected& got) { return !got.reply.isEmpty() || got.strayCount > 0; }

// A frame that starts with the station's address among the discarded ones
// of a drain: its late reply.
bool answeredBy(const reader::Collected& got, int station)
{
    for (const reader::Stray& stray : got.strays)
        if (!stray.bytes.isEmpty() && uint8_t(stray.bytes[0]) == station) return true;
    return false;
}

}  // namespace

Exchange::Exchange(const DriverApi& api, const Config& config, const std::vector<tags::Tag>& tags, ExchangeStats& stats,
                   Console& console, LinkFactory makeLink, LineClock* clock)
    : api_(api), config_(config), makeLink_(std::move(makeLink)), clock_(clock ? *clock : steadyClock_),
      demotion_(config.demotion), tags_(tags), tagIndex_(tags), stats_(stats), console_(console),
      tracer_(console, {config.trace, config.remote, config.timeoutMs}),
      lastRead_(new std::atomic<int64_t>[tags.size() + 1]), facts_(tags.size()),
      framing_(framing::framingFor(config.link.modbusTcp))
{
    if (!makeLink_) makeLink_ = [this] { return std::make_unique<TransportLink>(config_.link); };
    for (size_t i = 0; i <= tags.size(); ++i) lastRead_[i] = -1;
}

Exchange::~Exchange()
{
    requestStop();
    wait();
}

valueevents::TagFacts Exchange::factsOf(size_t tag) const
{
    std::lock_guard<std::mutex> lock(factsMutex_);
    return tag < facts_.size() ? facts_[tag] : valueevents::TagFacts{};
}

int64_t Exchange::lastReadMs(size_t tag) const { return tag < tags_.size() ? lastRead_[tag].load() : -1; }

QString Exchange::demotedReason(int station) const { return demotion_.reason(station, clock_.now()); }

QString Exchange::deviceRefusedReason() const
{
    std::lock_guard<std::mutex> lock(deviceMutex_);
    return deviceRefused_;
}

void Exchange::setPending(size_t tag, bool pending)
{
    if (tag >= tags_.size()) return;
    valueevents::Event e;
    e.kind = valueevents::Kind::TagPending;
    e.at = stationstats::WallClock::now();
    e.tag = tag;
    {
        std::lock_guard<std::mutex> lock(factsMutex_);
        facts_[tag].pending = pending;
        e.facts = facts_[tag];
    }
    if (config_.events) config_.events->publish(e);
}

bool Exchange::pending(size_t tag) const { return factsOf(tag).pending; }

bool Exchange::waitUntilOpened(QString* error)
{
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return openDecided_; });
    if (!openOk_) *error = openError_;
    return openOk_;
}

void Exchange::requestStop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
}

void Exchange::wake()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    cv_.notify_all();
}

void Exchange::setKeepGoing(bool keep) { keepGoing_ = keep; }

std::vector<Finished> Exchange::takeFinished()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Finished> out;
    out.swap(finished_);
    return out;
}

namespace {
// Scheduling and the other threads may hold the loop a little past a promise.
constexpr auto kProgressGrace = seconds(1);
// A connect to a device server gives up after this (tcp_transport).
constexpr auto kConnectBound = seconds(3);
}  // namespace

Clock::time_point Exchange::aliveUntil() const { return Clock::time_point(nanoseconds(aliveUntilNs_.load())); }

void Exchange::promiseProgress(Clock::duration d)
{
    const auto until = clock_.now() + d + kProgressGrace;
    aliveUntilNs_ = duration_cast<nanoseconds>(until.time_since_epoch()).count();
}

Clock::duration Exchange::exchangeBound() const
{
    const wire::LineSettings& line = config_.link.line;
    return config_.requestGap + milliseconds(config_.drainMs + config_.timeoutMs + config_.turnaroundMs) +
           kConnectBound + 2 * wire::transmitTime(line, 512);
}

// Sleeps, returning false at once when a stop is requested; a wakeable
// sleep also ends when wake() is called.
bool Exchange::sleepFor(microseconds d, bool wakeable)
{
    promiseProgress(d + exchangeBound());
    std::unique_lock<std::mutex> lock(mutex_);
    clock_.waitUntil(lock, cv_, clock_.now() + d, [&] { return stop_ || (wakeable && woken_); });
    // A wake that came while the thread was busy ends the next wait at once,
    // so no request queued meanwhile waits a whole interval.
    if (wakeable) woken_ = false;
    return !stop_;
}

// Keeps the port open. When it has been lost, reports it and tries again at
// the reopen interval until it is back or a stop is requested. The driver is
// not called meanwhile, so its queued writes stay queued.
bool Exchange::ensureOpen(Link& link)
{
    if (link.isOpen()) return true;
    if (closedForCycle_ && reopenForCycle(link)) return true;
    const bool backOff = config_.link.modbusTcp;
    bool reported = false;
    for (;;) {
        if (backOff && !backOffBeforeConnect()) return false;
        QString error;
        if (link.open(&error)) {
            framing_->connected();
            // Closed by the framing rather than lost: its stream could not be framed.
            console_.message(stats_.linkUp
                                 ? QStringLiteral("device %1: a new connection, since the last one's "
                                                  "stream could not be cut into frames")
                                       .arg(config_.link.device)
                                 : QStringLiteral("device %1 is back, polling resumes").arg(config_.link.device));
            stats_.linkUp = true;
            noteDevice(QString());
            if (!link.otherDevice().isEmpty())
                console_.message(
                    QStringLiteral("device %1 now names another device (%2): accepted (--accept-new-device)")
                        .arg(config_.link.device, link.otherDevice()));
            lastActivity_ = clock_.now();
            return true;
        }
        // Refused before anything was sent to it; the held frame and the
        // writes in the driver wait for the device that was first opened.
        if (!link.otherDevice().isEmpty()) {
            noteDevice(error);
            reported = true;
        } else if (!reported) {
            console_.message(backOff ? QStringLiteral("cannot reconnect to %1: %2; trying again after 100 ms, "
                                                      "doubling to 5 s")
                                           .arg(config_.link.device, error)
                                     : QStringLiteral("cannot reopen %1: %2; retrying every %3 ms")
                                           .arg(config_.link.device, error)
                                           .arg(config_.reopenMs));
            reported = true;
        }
        if (!backOff && !sleepFor(milliseconds(config_.reopenMs), false)) return false;
    }
}

void Exchange::noteDevice(const QString& refused)
{
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        if (deviceRefused_ == refused) return;
        deviceRefused_ = refused;
    }
    if (!refused.isEmpty()) console_.message(QStringLiteral("device refused: %1").arg(refused));
    if (onFinished) onFinished();
}

// Before each new connection to a Modbus TCP device: a wait that doubles
// from 100 ms to 5 s while no reply comes, so that a device that refuses or
// drops connections is not hammered, shown and counted.
bool Exchange::backOffBeforeConnect()
{
    const milliseconds delay = reconnectDelay_;
    reconnectDelay_ = std::min(reconnectDelay_ * 2, kLongestReconnectDelay);
    stats_.reconnects++;
    console_.message(
        QStringLiteral("STATE device %1 reconnecting in %2 ms").arg(config_.link.device).arg(delay.count()));
    return sleepFor(delay, false);
}

// --tcp-per-cycle: the connection closed after the last cycle is opened for
// this one; a failure is a lost device.
bool Exchange::reopenForCycle(Link& link)
{
    closedForCycle_ = false;
    QString error;
    if (link.open(&error)) {
        framing_->connected();
        lastActivity_ = clock_.now();
        return true;
    }
    loseDevice(link, error);
    return false;
}

bool Exchange::openFirst(Link& link)
{
    QString error;
    const bool ok = link.open(&error);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        openDecided_ = true;
        openOk_ = ok;
        openError_ = error;
    }
    cv_.notify_all();
    if (!ok) return false;
    stats_.linkUp = true;
    lastActivity_ = clock_.now();
    return true;
}

bool Exchange::pause(milliseconds within)
{
    std::unique_lock<std::mutex> lock(mutex_);
    pauseRequested_ = true;
    woken_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, within, [this] { return paused_ || stop_ || done_.load(); });
    return paused_;
}

void Exchange::resume()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pauseRequested_ = false;
    }
    cv_.notify_all();
}

bool Exchange::holdWhilePaused()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (pauseRequested_ && !stop_) {
        paused_ = true;
        cv_.notify_all();
        // Held for as long as the host changes the tags; no progress is owed.
        aliveUntilNs_ = std::numeric_limits<int64_t>::max();
        cv_.wait(lock, [this] { return !pauseRequested_ || stop_; });
        paused_ = false;
    }
    return !stop_;
}

void Exchange::retag(const std::vector<int>& carried)
{
    tagIndex_ = TagIndex(tags_);
    std::unique_ptr<std::atomic<int64_t>[]> lastRead(new std::atomic<int64_t>[tags_.size() + 1]);
    std::vector<valueevents::TagFacts> facts(tags_.size());
    {
        std::lock_guard<std::mutex> lock(factsMutex_);
        for (size_t i = 0; i <= tags_.size(); ++i) {
            const int from = i < carried.size() ? carried[i] : -1;
            lastRead[i] = from >= 0 ? lastRead_[size_t(from)].load() : -1;
            if (i < facts.size() && from >= 0) facts[i] = facts_[size_t(from)];
        }
        facts_.swap(facts);
    }
    lastRead_.swap(lastRead);
    cycle_ = CycleState::Unstarted;
}

bool Exchange::stopRequested()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

// Marks the start of each read cycle at the first cyclic request, counts the
// cycle when that request comes round again, and keeps the poll interval;
// false when the exchange is to end before the request in hand.
bool Exchange::onCyclicRequest(Link& link, const RW_VAR& request)
{
    const std::array<int, 4> key{request.station, request.area, request.address, request.count};
    const auto now = clock_.now();
    if (cycle_ == CycleState::Unstarted) {
        cycle_ = CycleState::Clean;
        cycleKey_ = key;
        cycleStart_ = now;
        cycleFramesSent_ = 0;
        return true;
    }
    if (key != cycleKey_ || cycle_ == CycleState::Ending || cycle_ == CycleState::Ended) return true;
    stats_.cleanCycles = cycle_ == CycleState::Troubled ? 0 : stats_.cleanCycles + 1;
    cycle_ = CycleState::Clean;
    stats_.cycles++;
    stats_.lastCycleUs = long(duration_cast<microseconds>(now - cycleStart_).count());
    if (!firstCycleDone_.exchange(true) && onFinished) onFinished();
    valueevents::Event done;
    done.kind = valueevents::Kind::CycleDone;
    done.cycle = stats_.cycles.load();
    publish(done);
    if (config_.tcpPerCycle) {
        link.close();
        closedForCycle_ = true;
    }
    if (config_.once) {
        if (!keepGoing_) return false;
        // One cycle only: the frame in hand goes out (the driver holds it),
        // then the cyclic reads end and only the writes and one-shot reads
        // are left.
        cycle_ = CycleState::Ending;
    } else {
        if (!waitForNextCycle(now)) return false;
    }
    cycleStart_ = clock_.now();
    cycleFramesSent_ = 0;
    return true;
}

// Keeps the poll interval from the cycle's start. When every frame of the
// cycle was skipped, its stations are all off scan: going round again before
// one is due for its probe would only skip the same frames once more, so the
// wait lasts until then, or until a request is queued.
bool Exchange::waitForNextCycle(Clock::time_point now)
{
    auto next = cycleStart_ + milliseconds(config_.pollMs);
    // A cycle that sent frames needs no probe time: looking it up costs a
    // pass over every station, once a cycle.
    const auto probe = cycleFramesSent_ == 0 ? demotion_.earliestProbe() : Clock::time_point::max();
    const bool idle = probe != Clock::time_point::max();
    if (idle) next = std::max(next, probe + microseconds(1));
    return next <= now || sleepFor(duration_cast<microseconds>(next - now), idle);
}

void Exchange::run()
{
    // The line's timing is kept by sleeps of a few hundred microseconds: the
    // kernel's default slack of 50 us on each would lengthen every exchange.
    prctl(PR_SET_TIMERSLACK, 1UL);
    promiseProgress(exchangeBound());
    const std::unique_ptr<Link> link = makeLink_();
    if (!openFirst(*link)) {
        done_ = true;
        return;
    }
    loop(*link);
    link->close();
    done_ = true;
    cv_.notify_all();
    if (onFinished) onFinished();
}

void Exchange::loop(Link& link)
{
    while (holdWhilePaused()) {
        promiseProgress(exchangeBound());
        Protocol* p = api_.ComCommunication();
        if (!p) {
            // Nothing to send: wait a poll interval, or less when the host
            // queues a request meanwhile.
            if (!sleepFor(milliseconds(std::max(config_.pollMs, 1)), true)) break;
            continue;
        }
        // A repeat of a failed frame is the same request, not a new turn.
        if (frameMode_ == FrameMode::Fresh && isCyclicRead(p->var) && !onCyclicRequest(link, p->var)) break;
        const int result = handleFrame(link, p);
        if (result < 0) break;
        if (result != kResultRepeat && cycle_ == CycleState::Ending) {
            cycle_ = CycleState::Ended;
            QList<VarDesc> none;
            api_.ReCreatReadVarList(&none);
        }
    }
}

// Sends the frame, probes with it or finishes it unsent, as its station's
// demotion and the frame's earlier attempts decide.
int Exchange::handleFrame(Link& link, Protocol* p)
{
    const FrameMode mode = frameMode_;
    const int station = p->var.station;
    demotion::Turn turn = demotion::Turn::Send;
    if (mode == FrameMode::Fresh) {
        drain_.newFrame();
        turn = demotion_.turnFor(station, clock_.now());
    }
    int result = 0;
    if (mode == FrameMode::Skipped || mode == FrameMode::Unsent || turn == demotion::Turn::Skip) {
        if (turn == demotion::Turn::Skip) {
            stats_.framesSkipped++;
            stats_.stations.recordSkipped(station);
            tracer_.holdSkipped(p->frame, p->sendLength);
        }
        result = finishUnsent(p);
        if (result == kResultRepeat) frameMode_ = mode == FrameMode::Unsent ? FrameMode::Unsent : FrameMode::Skipped;
    } else {
        result = exchangeOne(link, p, turn == demotion::Turn::Probe);
        if (result < 0) return result;
        cycleFramesSent_++;
        // Once its station is off scan (a probe that got nothing, or the
        // attempt that demoted it), the frame's repeats are not sent.
        if (result == kResultRepeat) frameMode_ = demotion_.demoted(station) ? FrameMode::Unsent : FrameMode::Repeat;
    }
    if (result != kResultRepeat) frameMode_ = FrameMode::Fresh;
    return result;
}

int Exchange::finishUnsent(Protocol* p)
{
    const int station = p->var.station;
    const bool wentOut = frameMode_ == FrameMode::Unsent;
    QByteArray none;
    if (beforeDataCom) beforeDataCom();
    RW_VAR* r = api_.DataCom(&none, 0);
    const int result = r->result;
    if (wentOut)
        tracer_.result(result, -1);
    else if (result != kResultRepeat)
        tracer_.skipped(result, station);
    account(*r, -1, wentOut && result != kResultRepeat ? Tally::Failure : Tally::Skipped);
    return result;
}

void Exchange::reportReply(const reader::Collected& got)
{
    stats_.strays += got.strayCount;
    if (got.end == reader::End::Glued) stats_.strays++;
    tracer_.received(got);
}

void Exchange::loseDevice(Link& link, const QString& error)
{
    stats_.linkUp = false;
    stats_.deviceLosses++;
    console_.message(QStringLiteral("device lost: %1").arg(error));
    link.close();
    // The main thread records the loss at its time.
    if (onFinished) onFinished();
}

bool Exchange::drainBefore(Link& link, const QByteArray& frame)
{
    // A stop ends the exchange at once: nothing is to be sent after the drain.
    if (drain_.state() != drain::State::Owed) return true;
    if (drain_.beforeSend(frame, stopRequested()) != drain::Action::Drain) return true;
    const auto until = drain_.until();
    const int station = drain_.station();
    LinkSource source{link, clock_};
    const reader::Collected drained = reader::drainLine(config_.link.line, until, source);
    drain_.ended();
    stats_.strays += drained.strayCount;
    tracer_.drained(drained);
    if (drained.end == reader::End::PortFailed) {
        loseDevice(link, drained.error);
        return false;
    }
    // A late reply of the station that got no reply shows it alive, and
    // puts it in doubt.
    if (answeredBy(drained, station)) {
        reportChange(demotion_.answeredLate(station, clock_.now()), station);
        history_.lateFrame(station, drained.lastByte);
    }
    if (drained.strayCount > 0) lastActivity_ = drained.lastByte;
    return true;
}

// Until when a late reply to the frame may still come, for the drain before
// a different frame. After no reply (or part of one) to an attempt, until
// the drain time past the end of its wait, as libmodbus flushes after one
// more timeout. A reply to a repeat may be an earlier attempt's late one:
// the repeat's own then comes as late after it, which the reply's lateness
// since the attempt before tells (at most as late as the drain allows).
void Exchange::noteLateReplies(const Protocol& p, const QByteArray& frame, Clock::time_point sent,
                               const reader::Collected& got)
{
    const bool timedOut = got.end == reader::End::Timeout;
    const auto previousSent = drain_.attemptSent(sent);
    if (config_.drainMs <= 0) return;
    const wire::LineSettings& line = config_.link.line;
    const auto replyTime = wire::transmitTime(line, std::max(p.replyLength, 0));
    const auto latest =
        milliseconds(config_.timeoutMs) + replyTime + wire::handOverTime(line) + milliseconds(config_.drainMs);
    const auto lateUntil = timedOut ? sent + latest
                                    : sent + std::min<Clock::duration>(got.lastByte - previousSent, latest) +
                                          replyTime + wire::frameGap(line);
    drain_.attempted(!timedOut, frame, p.var.station, lateUntil);
}

// Sends the frame and collects what answers it; false when a stop came
// first. The frame is held through a loss of the device and sent again once
// it is back.
bool Exchange::sendAndCollect(Link& link, const Protocol& p, bool probe, reader::Collected* got)
{
    const wire::LineSettings& line = config_.link.line;
    const QByteArray driverFrame = p.frame.left(p.sendLength);
    const QByteArray frame = config_.remote ? driverFrame : devicemap::toDevice(config_.deviceMap, driverFrame);
    wire::Expectation expect;
    expect.length = p.replyLength;
    expect.station = p.var.station;
    expect.stationMayBeBehind = history_.mayBeBehind(expect.station);
    expect.recent = history_.recent(expect.station);
    expect.request = history::frameKey(frame);
    expect.overTcp = isTcpDevice(config_.link.device);
    expect.function = config_.remote ? -1 : wire::requestFunction(frame);
    if (!config_.remote) expect.echo = wire::writeEcho(frame);
    for (;;) {
        if (!ensureOpen(link)) return false;
        if (!drainBefore(link, frame)) continue;
        // At least a frame gap of silence since the line was last busy.
        const auto quietUntil = lastActivity_ + config_.requestGap;
        const auto now = clock_.now();
        if (quietUntil > now && !sleepFor(duration_cast<microseconds>(quietUntil - now), false)) return false;
        link.flushInput();

        QString error;
        if (!framing_->send(link, frame, &error)) {
            loseDevice(link, error);
            continue;
        }
        stats_.framesSent++;
        // The response timeout and a broadcast's turnaround run from the
        // request's last byte on the wire.
        const auto sent =
            clock_.now() + (link.sendReturnsAtOnce() ? wire::transmitTime(line, frame.size()) : wire::Micros(0));
        requestSent_ = sent;
        tracer_.sent(frame, driverFrame, probe);
        if (p.replyLength == 0) {
            stats_.broadcasts++;
            got->restart(clock_.now());
            const auto turnaroundLeft = sent + milliseconds(config_.turnaroundMs) - clock_.now();
            if (turnaroundLeft > Clock::duration::zero() &&
                !sleepFor(duration_cast<microseconds>(turnaroundLeft), false))
                return false;
            lastActivity_ = clock_.now();
            tracer_.broadcastSent();
            return true;
        }
        expect.stationInDoubt = history_.inDoubt(expect.station, sent);
        expect.suspectCopies = history_.suspectsCopies(expect.station, sent);
        framing_->collect(expect, milliseconds(config_.timeoutMs), line, sent, link, clock_, got);
        if (got->end == reader::End::PortFailed) {
            loseDevice(link, got->error);
            continue;
        }
        QString evidence;
        const bool doubtStarts = history_.record(expect.station, expect.request, *got, &evidence);
        reportReply(*got);
        if (doubtStarts) tracer_.doubt(expect.station, evidence);
        // The line was last busy with the last byte that came, or, when
        // nothing came in the end, at the end of the wait.
        const bool nothing = got->end == reader::End::Timeout && got->reply.isEmpty();
        lastActivity_ = nothing ? clock_.now() : got->lastByte;
        noteLateReplies(p, frame, sent, *got);
        return true;
    }
}

void Exchange::noteOutcome(int station, int result, int exceptionCode, bool answered)
{
    const bool good = results::decodeResult(result).kind == results::Outcome::Ok;
    const demotion::Reply reply = good                 ? demotion::Reply::Good
                                  : exceptionCode >= 0 ? demotion::Reply::Refused
                                  : answered           ? demotion::Reply::Bad
                                                       : demotion::Reply::Silent;
    reportChange(demotion_.attempted(station, clock_.now(), reply, result != kResultRepeat), station);
    // A station off scan gets no frame until its probe, and a late reply
    // of it cannot pass for another station's: the line needs no drain
    // after its silence.
    if (demotion_.demoted(station)) drain_.stationOff(station);
}

void Exchange::reportChange(demotion::Change change, int station)
{
    if (change == demotion::Change::None) return;
    valueevents::Event e;
    e.kind = valueevents::Kind::StationChanged;
    e.station = station;
    e.change = change;
    publish(e);
    const auto now = clock_.now();
    if (change == demotion::Change::Restored) {
        stats_.stations.recordRestored(station);
        const double off = duration<double>(demotion_.lastOffScan(station)).count();
        console_.message(
            QStringLiteral("station %1 restored: it answered after %2 s off scan").arg(station).arg(off, 0, 'f', 1));
        console_.message(QStringLiteral("STATE station %1 restored").arg(station));
        return;
    }
    const auto until = demotion_.demotedUntil(station);
    const auto wallUntil =
        stationstats::WallClock::now() + duration_cast<stationstats::WallClock::duration>(until - now);
    if (change == demotion::Change::Extended) {
        stats_.stations.recordDemoted(station, wallUntil, false);
        tracer_.probeMissed(station, wallUntil);
        return;
    }
    const QString at = stationstats::isoTime(wallUntil, 3);
    stats_.demotions++;
    stats_.stations.recordDemoted(station, wallUntil, true);
    const double period = duration<double>(until - now).count();
    console_.message(QStringLiteral("station %1 demoted: %2; its frames are skipped for %3 s, then probed")
                         .arg(station)
                         .arg(demotion_.cause(station))
                         .arg(period, 0, 'f', 1));
    console_.message(QStringLiteral("STATE station %1 demoted until %2").arg(station).arg(at));
}

// Hands what the driver finished to the main thread, and counts the result
// as `tally` says.
void Exchange::account(const RW_VAR& reply, int exceptionCode, Tally tally)
{
    const int code = reply.result;
    const results::ResultInfo info = results::decodeResult(code);
    if (tally == Tally::Exchange || tally == Tally::LastAttempt) stats_.exchanges++;
    if (tally == Tally::Exchange || tally == Tally::Failure) countResult(info, code, exceptionCode);
    if (info.kind != results::Outcome::Ok && cycle_ == CycleState::Clean) cycle_ = CycleState::Troubled;
    if (info.kind == results::Outcome::Repeat) return;  // the same frame comes again; the record is unchanged
    // The driver counts failures since the last reported one, successes
    // between them included, so scattered failures over hours would end in
    // one reported at once, with no repeat, and the pending writes dropped.
    // Counting from the last success gives every failed frame its repeats.
    if (info.kind == results::Outcome::Ok && config_.settings && !config_.keepRetryCount)
        config_.settings->retryCount = 0;

    Finished f;
    f.result = code;
    f.exceptionCode = exceptionCode;
    f.exchange = stats_.exchanges.load();
    f.request = reply;  // copy now: the record changes at the next DataCom
    // Only writes and one-shot reads report the reason; a demoted station's
    // skipped cyclic reads would format it for nothing, once a frame.
    if (info.kind != results::Outcome::Ok && !isCyclicRead(reply))
        f.demotedReason = demotion_.reason(reply.station, clock_.now());
    if (onResult) onResult(f);
    if (f.request.operation == kOperationRead) {
        if (info.kind == results::Outcome::Ok)
            markRead(f.request);
        else
            markFailed(f.request, exceptionCode);
    }
    if (!isCyclicRead(f.request)) {
        valueevents::Event done;
        done.kind = valueevents::Kind::RequestDone;
        done.station = f.request.station;
        done.result = code;
        done.exceptionCode = exceptionCode;
        done.operation = f.request.operation;
        done.channel = f.request.channel;
        done.requestTag = f.request.requestTag;
        publish(done);
    }
    if (!isCyclicRead(f.request) || info.kind != results::Outcome::Ok) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_.push_back(f);
        }
        if (onFinished) onFinished();
    }
}

void Exchange::publish(const valueevents::Event& event)
{
    if (!config_.events || !config_.events->wants(event.kind)) return;
    valueevents::Event e = event;
    e.at = stationstats::WallClock::now();
    config_.events->publish(e);
}

void Exchange::countResult(const results::ResultInfo& info, int code, int exceptionCode)
{
    if (code >= 0 && code < int(stats_.resultCodes.size())) stats_.resultCodes[size_t(code)]++;
    switch (info.kind) {
    case results::Outcome::Repeat: stats_.repeats++; break;
    case results::Outcome::Ok: stats_.goodReplies++; break;
    case results::Outcome::Unknown: stats_.otherResults++; break;
    default:
        if (exceptionCode >= 0)
            stats_.exceptionFailures[size_t(exceptionCode)]++;
        else
            stats_.failures(info.remote)[size_t(info.kind)]++;
        break;
    }
}

// A read or failure event of each tag, for those that take them.
void Exchange::publishTags(valueevents::Kind kind, const std::vector<size_t>& tags)
{
    if (tags.empty()) return;
    outgoing_.resize(tags.size());
    const auto at = stationstats::WallClock::now();
    std::unique_lock<std::mutex> lock(factsMutex_);
    for (size_t k = 0; k < tags.size(); ++k) {
        outgoing_[k].kind = kind;
        outgoing_[k].at = at;
        outgoing_[k].tag = tags[k];
        outgoing_[k].facts = facts_[tags[k]];
    }
    lock.unlock();
    config_.events->publish(outgoing_);
}

void Exchange::markRead(const RW_VAR& request)
{
    const int64_t t = Console::uptimeMs();
    const bool publishing = config_.events && config_.events->wants(valueevents::Kind::TagRead);
    touched_.clear();
    std::unique_lock<std::mutex> lock(factsMutex_);
    tagIndex_.forEachCovered(request.station, request.area, request.address, request.count, [&](size_t i) {
        lastRead_[i] = t;
        valueevents::TagFacts& facts = facts_[i];
        facts.sequence++;
        facts.readMs = t;
        facts.stationDemoted = false;
        if (publishing) touched_.push_back(i);
    });
    lock.unlock();
    if (publishing) publishTags(valueevents::Kind::TagRead, touched_);
}

// Without per-station values every tag shares the one image, whatever
// station the failed request went to.
void Exchange::markFailed(const RW_VAR& request, int exceptionCode)
{
    const bool perStation = config_.settings && config_.settings->multiStation;
    const int64_t t = Console::uptimeMs();
    const bool demoted = demotion_.demoted(request.station);
    const bool publishing = config_.events && config_.events->wants(valueevents::Kind::TagFailed);
    touched_.clear();
    std::unique_lock<std::mutex> lock(factsMutex_);
    tagIndex_.forEachCovered(perStation ? request.station : -1, request.area, request.address, request.count,
                             [&](size_t i) {
                                 valueevents::TagFacts& facts = facts_[i];
                                 facts.failedMs = t;
                                 facts.failureResult = request.result;
                                 facts.failureException = exceptionCode;
                                 facts.stationDemoted = demoted;
                                 if (publishing) touched_.push_back(i);
                             });
    lock.unlock();
    if (publishing) publishTags(valueevents::Kind::TagFailed, touched_);
}

// One exchange: send the frame, collect the reply, hand it to DataCom.
int Exchange::exchangeOne(Link& link, Protocol* p, bool probe)
{
    reader::Collected& got = received_;
    if (!sendAndCollect(link, *p, probe, &got)) return -1;
    if (!got.reply.isEmpty()) reconnectDelay_ = kFirstReconnectDelay;
    const int exceptionCode = got.end == reader::End::Exception ? uint8_t(got.reply[2]) : -1;
    if (exceptionCode >= 0) stats_.exceptionReplies[size_t(exceptionCode)]++;
    QByteArray reply = config_.remote ? got.reply : devicemap::toDriver(config_.deviceMap, got.reply);
    const int station = p->var.station;  // DataCom destroys the frame it finishes
    const bool answered = answeredInWait(got);
    if (beforeDataCom) beforeDataCom();
    RW_VAR* r = api_.DataCom(&reply, reply.size());
    tracer_.result(r->result, exceptionCode);
    noteOutcome(station, r->result, exceptionCode, answered);
    // When the attempt took its station off scan, its repeats are not sent:
    // it was the frame's last, and the failure the driver reports next is
    // its own.
    const bool last = r->result == kResultRepeat && demotion_.demoted(station);
    stationstats::Attempt attempt = stationstats::attemptOf(station, r->result, exceptionCode, got, requestSent_);
    if (last) attempt.repeat = false;
    stats_.stations.record(attempt, stationstats::WallClock::now());
    account(*r, exceptionCode, last ? Tally::LastAttempt : Tally::Exchange);
    return r->result;
}
