#include "exchange.h"

#include <sys/prctl.h>

#include <thread>

using namespace std::chrono;
using Clock = steady_clock;

int ExchangeStats::failureIndex(wire::ResultKind kind, bool remote)
{
    int k = kind == wire::ResultKind::CheckFailed ? 0 : kind == wire::ResultKind::NoReply ? 1 : 2;
    return k + (remote ? 3 : 0);
}

namespace {

// Cyclic entries made by the read-list rebuilding carry request tag -1; the
// host gives its own requests tags of 0 and up.
bool isCyclicRead(const RW_VAR& v) { return v.requestTag == -1 && v.operation == 0; }

}  // namespace

Exchange::Exchange(const DriverApi& api, const Config& config, const std::vector<tags::Tag>& tags,
                   ExchangeStats& stats, Console& console)
    : api_(api), config_(config), tags_(tags), stats_(stats), console_(console),
      lastRead_(new std::atomic<int64_t>[tags.size() + 1])
{
    for (size_t i = 0; i <= tags.size(); ++i) lastRead_[i] = -1;
}

Exchange::~Exchange()
{
    requestStop();
    wait();
}

int64_t Exchange::lastReadMs(size_t tag) const { return tag < tags_.size() ? lastRead_[tag].load() : -1; }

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

// Sleeps, returning false at once when a stop is requested; a wakeable
// sleep also ends when wake() is called.
bool Exchange::sleepFor(microseconds d, bool wakeable)
{
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, d, [&] { return stop_ || (wakeable && woken_); });
    // A wake that came while the thread was busy ends the next wait at once,
    // so no request queued meanwhile waits a whole interval.
    if (wakeable) woken_ = false;
    return !stop_;
}

// Keeps the port open. When it has been lost, reports it and tries again at
// the reopen interval until it is back or a stop is requested. The driver is
// not called meanwhile, so its queued writes stay queued.
bool Exchange::ensureOpen(SerialLink& link)
{
    if (link.isOpen()) return true;
    bool reported = false;
    for (;;) {
        QString error;
        if (link.open(&error)) {
            stats_.linkUp = true;
            console_.message(QStringLiteral("device %1 is back, polling resumes").arg(config_.link.device));
            lastActivity_ = Clock::now();
            return true;
        }
        if (!reported) {
            console_.message(QStringLiteral("cannot reopen %1: %2; retrying every %3 ms")
                                 .arg(config_.link.device, error)
                                 .arg(config_.reopenMs));
            reported = true;
        }
        if (!sleepFor(milliseconds(config_.reopenMs), false)) return false;
    }
}

bool Exchange::openFirst(SerialLink& link)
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
    lastActivity_ = Clock::now();
    return true;
}

bool Exchange::stopRequested()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

// Marks the start of each read cycle at the first cyclic request, counts the
// cycle when that request comes round again, and keeps the poll interval;
// false when the exchange is to end before the request in hand.
bool Exchange::onCyclicRequest(const RW_VAR& request)
{
    const std::array<int, 4> key{request.station, request.area, request.address, request.count};
    const auto now = Clock::now();
    if (!haveCycleKey_) {
        haveCycleKey_ = true;
        cycleKey_ = key;
        cycleStart_ = now;
        return true;
    }
    if (key != cycleKey_) return true;
    stats_.cleanCycles = cycleTroubled_ ? 0 : stats_.cleanCycles + 1;
    cycleTroubled_ = false;
    stats_.cycles++;
    stats_.lastCycleUs = long(duration_cast<microseconds>(now - cycleStart_).count());
    firstCycleDone_ = true;
    if (config_.once) {
        if (!keepGoing_) return false;
        // One cycle only: the frame in hand goes out (the driver holds it),
        // then the cyclic reads end and only the writes and one-shot reads
        // are left.
        endCyclicReads_ = true;
    } else {
        const auto next = cycleStart_ + milliseconds(config_.pollMs);
        if (next > now && !sleepFor(duration_cast<microseconds>(next - now), false)) return false;
    }
    cycleStart_ = Clock::now();
    return true;
}

void Exchange::run()
{
    // The line's timing is kept by sleeps of a few hundred microseconds: the
    // kernel's default slack of 50 us on each would lengthen every exchange.
    prctl(PR_SET_TIMERSLACK, 1UL);
    SerialLink link(config_.link);
    if (!openFirst(link)) {
        done_ = true;
        return;
    }
    while (!stopRequested()) {
        Protocol* p = api_.ComCommunication();
        if (!p) {
            // Nothing to send: wait a poll interval, or less when the host
            // queues a request meanwhile.
            if (!sleepFor(milliseconds(std::max(config_.pollMs, 1)), true)) break;
            continue;
        }
        // A repeat of a failed frame is the same request, not a new turn.
        if (isCyclicRead(p->var) && !repeating_ && !onCyclicRequest(p->var)) break;
        repeating_ = exchangeOne(link, p) == 0;
        if (endCyclicReads_ && !repeating_) {
            endCyclicReads_ = false;
            QList<VarDesc> none;
            api_.ReCreatReadVarList(&none);
        }
    }
    link.close();
    done_ = true;
    cv_.notify_all();
}

void Exchange::reportStrays(const reader::Collected& got, const QString& what)
{
    stats_.strays += got.strayCount;
    if (!config_.trace) return;
    for (const reader::Stray& stray : got.strays)
        console_.line(QStringLiteral("%1 RX %2  | %3: %4")
                          .arg(Console::timestamp(), wire::hexBytes(stray.bytes, stray.length), what,
                               wire::describeReply(stray.bytes)));
    if (got.strayCount > got.strays.size())
        console_.line(QStringLiteral("%1 RX (%2 more strays)  | %3")
                          .arg(Console::timestamp())
                          .arg(got.strayCount - got.strays.size())
                          .arg(what));
}

void Exchange::reportReply(const reader::Collected& got)
{
    reportStrays(got, QStringLiteral("stray, discarded"));
    if (got.end == reader::End::Glued) stats_.strays++;
    if (!config_.trace) return;
    if (got.end == reader::End::Glued)
        console_.line(QStringLiteral("%1 RX %2  | glued: no frame gap after the reply, handed over as a wrong length")
                          .arg(Console::timestamp(), wire::hexBytes(got.reply, got.gluedLength)));
    else if (got.reply.isEmpty())
        console_.line(QStringLiteral("%1 RX (nothing within %2 ms)").arg(Console::timestamp()).arg(config_.timeoutMs));
    else
        console_.line(QStringLiteral("%1 RX %2  | %3%4")
                          .arg(Console::timestamp(), wire::hexBytes(got.reply), wire::describeReply(got.reply),
                               got.end == reader::End::Timeout ? QStringLiteral(" (incomplete at timeout)") : QString()));
}

void Exchange::traceRequest(const QByteArray& frame)
{
    if (config_.trace)
        console_.line(QStringLiteral("%1 TX %2  | %3")
                          .arg(Console::timestamp(), wire::hexBytes(frame), wire::describeRequest(frame, config_.remote)));
}

void Exchange::traceResult(int code, int exceptionCode)
{
    if (config_.trace)
        console_.line(QStringLiteral("%1 RESULT %2 %3").arg(Console::timestamp()).arg(code).arg(wire::resultWords(code, exceptionCode)));
}

void Exchange::loseDevice(SerialLink& link, const QString& error)
{
    stats_.linkUp = false;
    stats_.deviceLosses++;
    console_.message(QStringLiteral("device lost: %1").arg(error));
    link.close();
}

// Sends the frame and collects what answers it; false when a stop came
// first. The frame is held through a loss of the device and sent again once
// it is back.
bool Exchange::sendAndCollect(SerialLink& link, const Protocol& p, reader::Collected* got)
{
    const wire::LineSettings& line = config_.link.line;
    const QByteArray frame = p.frame.left(p.sendLength);
    wire::Expectation expect;
    expect.length = p.replyLength;
    expect.station = p.var.station;
    expect.stationMayBeBehind = history_.mayBeBehind(expect.station);
    expect.recent = history_.recent(expect.station);
    expect.request = history::frameKey(frame);
    expect.function = config_.remote ? -1 : wire::requestFunction(frame);
    if (!config_.remote) expect.echo = wire::writeEcho(frame);
    struct LinkSource {
        SerialLink& link;
        reader::Wait receive(QByteArray* into, Clock::time_point deadline, QString* e)
        {
            return link.receive(into, deadline, e);
        }
        static Clock::time_point now() { return Clock::now(); }
        static void sleepUntil(Clock::time_point t) { std::this_thread::sleep_until(t); }
    } source{link};
    for (;;) {
        if (!ensureOpen(link)) return false;
        // At least a frame gap of silence since the line was last busy.
        const auto quietUntil = lastActivity_ + config_.requestGap;
        const auto now = Clock::now();
        if (quietUntil > now && !sleepFor(duration_cast<microseconds>(quietUntil - now), false)) return false;
        link.flushInput();

        QString error;
        if (!link.send(frame, &error)) {
            loseDevice(link, error);
            continue;
        }
        stats_.framesSent++;
        // The response timeout and a broadcast's turnaround run from the
        // request's last byte on the wire.
        const auto sent =
            Clock::now() + (link.sendReturnsAtOnce() ? wire::transmitTime(line, frame.size()) : wire::Micros(0));
        requestSent_ = sent;
        traceRequest(frame);
        if (p.replyLength == 0) {
            stats_.broadcasts++;
            got->restart(Clock::now());
            const auto turnaroundLeft = sent + milliseconds(config_.turnaroundMs) - Clock::now();
            if (turnaroundLeft > Clock::duration::zero() &&
                !sleepFor(duration_cast<microseconds>(turnaroundLeft), false))
                return false;
            lastActivity_ = Clock::now();
            if (config_.trace) console_.line(QStringLiteral("%1 RX (broadcast, no reply awaited)").arg(Console::timestamp()));
            return true;
        }
        reader::collectReply(expect, milliseconds(config_.timeoutMs), line, sent, source, got);
        if (got->end == reader::End::PortFailed) {
            loseDevice(link, got->error);
            continue;
        }
        history_.record(expect.station, expect.request, *got);
        reportReply(*got);
        // The line was last busy with the last byte that came, or, when
        // nothing came in the end, at the end of the wait.
        const bool nothing = got->end == reader::End::Timeout && got->reply.isEmpty();
        lastActivity_ = nothing ? Clock::now() : got->lastByte;
        // No reply, or not all of it: the line is drained before the next
        // request, so that a late reply cannot be taken for that one's.
        if (got->end != reader::End::Timeout || config_.drainMs <= 0 || stopRequested()) return true;
        const reader::Collected drained = reader::drainLine(line, Clock::now() + milliseconds(config_.drainMs), source);
        reportStrays(drained, QStringLiteral("stray, discarded while draining the line"));
        if (drained.end == reader::End::PortFailed) {
            loseDevice(link, drained.error);
            continue;
        }
        lastActivity_ = drained.strayCount == 0 ? Clock::now() : drained.lastByte;
        return true;
    }
}

// Counts the result and hands what the driver finished to the main thread.
void Exchange::account(const RW_VAR& reply, int exceptionCode)
{
    stats_.exchanges++;
    const int code = reply.result;
    if (code >= 0 && code < int(stats_.resultCodes.size())) stats_.resultCodes[size_t(code)]++;
    const wire::ResultInfo info = wire::decodeResult(code);
    switch (info.kind) {
    case wire::ResultKind::Repeat:
        stats_.repeats++;
        cycleTroubled_ = true;
        return;  // the same frame comes again; the reply record is unchanged
    case wire::ResultKind::Success:
        stats_.goodReplies++;
        // The driver counts failures since the last reported one, successes
        // between them included, so scattered failures over hours would end
        // in one reported at once, with no repeat, and the pending writes
        // dropped. Counting from the last success gives every failed frame
        // its repeats.
        if (config_.settings && !config_.keepRetryCount) config_.settings->retryCount = 0;
        break;
    case wire::ResultKind::Unknown:
        stats_.otherResults++;
        cycleTroubled_ = true;
        break;
    default:
        if (exceptionCode >= 0)
            stats_.exceptionFailures[size_t(exceptionCode)]++;
        else
            stats_.failures[size_t(ExchangeStats::failureIndex(info.kind, info.remote))]++;
        cycleTroubled_ = true;
        break;
    }

    Finished f;
    f.result = code;
    f.exceptionCode = exceptionCode;
    f.request = reply;  // copy now: the record changes at the next DataCom
    if (onResult) onResult(f);
    if (info.kind == wire::ResultKind::Success && f.request.operation == 0) markRead(f.request);
    if (!isCyclicRead(f.request) || info.kind != wire::ResultKind::Success) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_.push_back(f);
        }
        if (onFinished) onFinished();
    }
}

void Exchange::markRead(const RW_VAR& request)
{
    const int64_t t = Console::uptimeMs();
    for (size_t i = 0; i < tags_.size(); ++i) {
        const tags::Tag& tag = tags_[i];
        if (tag.station == request.station && tags::blockOverlaps(request.area, request.address, request.count, tag))
            lastRead_[i] = t;
    }
}

// One exchange: send the frame, collect the reply, hand it to DataCom.
int Exchange::exchangeOne(SerialLink& link, Protocol* p)
{
    reader::Collected& got = received_;
    if (!sendAndCollect(link, *p, &got)) return -1;
    const int exceptionCode = got.end == reader::End::Exception ? uint8_t(got.reply[2]) : -1;
    if (exceptionCode >= 0) stats_.exceptionReplies[size_t(exceptionCode)]++;
    QByteArray reply = got.reply;
    const int station = p->var.station;  // DataCom destroys the frame it finishes
    if (beforeDataCom) beforeDataCom();
    RW_VAR* r = api_.DataCom(&reply, reply.size());
    traceResult(r->result, exceptionCode);
    stats_.stations.record(stationstats::attemptOf(station, r->result, exceptionCode, got, requestSent_),
                           stationstats::WallClock::now());
    account(*r, exceptionCode);
    return r->result;
}
