#include "host.h"

#include "metrics.h"
#include "read_list.h"
#include "report.h"
#include "results.h"
#include "serial_port_transport.h"
#include "wire.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

using tags::Tag;

std::atomic<bool> gInterrupted{false};

int fail(int code, const QString& message)
{
    std::fprintf(stderr, "morvatic-host: %s\n", qPrintable(message));
    return code;
}

namespace {

// Completion callbacks, finished requests, the end of the first read cycle
// and the stop signals wake the main loop through one eventfd, which a
// signal handler may write too. The driver calls the callback inside
// DataCom with its list lock held: record and signal, nothing else.
std::mutex gEventMutex;
std::vector<Completion> gCompletions;
const int gWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

void signalEvent()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(gWakeFd, &one, sizeof one);
}

extern "C" void onCompletion(int callbackChannel, int channel, int requestTag, int status)
{
    {
        std::lock_guard<std::mutex> lock(gEventMutex);
        gCompletions.push_back({callbackChannel, channel, requestTag, status});
    }
    signalEvent();
}

extern "C" void onStopSignal(int)
{
    const int saved = errno;
    gInterrupted = true;
    signalEvent();
    errno = saved;
}

std::vector<Completion> takeCompletions()
{
    std::lock_guard<std::mutex> lock(gEventMutex);
    std::vector<Completion> out;
    out.swap(gCompletions);
    return out;
}

// Sleeps until something signals or until the deadline (time_point::max():
// no deadline), without a timed wake-up of its own.
void waitForEvent(std::chrono::steady_clock::time_point until)
{
    pollfd p{gWakeFd, POLLIN, 0};
    if (until == std::chrono::steady_clock::time_point::max()) {
        poll(&p, 1, -1);
    } else {
        const auto left = std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
        ppoll(&p, 1, &ts, nullptr);
    }
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(gWakeFd, &count, sizeof count);
}

// The settings record the driver keeps a pointer to; it outlives the library.
ComInfo gSettings;

}  // namespace

Host::Host(const options::Options& opt, std::vector<Tag> tagList, DriverApi& api)
    : opt_(opt), tags_(std::move(tagList)), api_(api)
{
}

Host::~Host() = default;

bool Host::setupDriver(QString* error)
{
    std::memset(&gSettings, 0, sizeof gSettings);
    gSettings.blockSize = opt_.blockSize;
    gSettings.defaultStation = opt_.slave;
    gSettings.retryLimit = opt_.retry;
    gSettings.retryCount = 0;
    gSettings.multiStation = opt_.multiStation ? 1 : 0;
    gSettings.remoteMode = opt_.remote ? 1 : 0;
    gSettings.localLinkId = 0;
    gSettings.writeMode = opt_.writeMode == options::WriteMode::Queued ? 2 : 0;
    gSettings.callbackChannel = kCallbackChannel;

    api_.SetComInfo(&gSettings);
    api_.RegistCallBackFuncIntf(&onCompletion, 0);
    api_.FlashLocalRegister(0, 0, 0);

    // The library must read the addresses as the host does.
    for (const Tag& tag : tags_) {
        QString text = tag.addressText;
        const int n = api_.PLCAddressChangeIntef(tag.area, &text);
        if (n != tag.address) {
            *error = QStringLiteral("the library converts address \"%1\" of area %2 to %3, the host to %4")
                         .arg(tag.addressText)
                         .arg(tag.area)
                         .arg(n)
                         .arg(tag.address);
            return false;
        }
    }
    QList<VarDesc> list = readListOf(tags_);
    api_.ReCreatReadVarList(&list);
    return true;
}

Exchange::Config Host::exchangeConfig()
{
    Exchange::Config ec;
    ec.link.device = opt_.device;
    ec.link.line = opt_.line;
    ec.link.rs485 = opt_.rs485;
    ec.link.rs485DelayBeforeMs = opt_.rs485DelayBeforeMs;
    ec.link.rs485DelayAfterMs = opt_.rs485DelayAfterMs;
    ec.timeoutMs = opt_.timeoutMs;
    ec.pollMs = opt_.pollMs;
    ec.turnaroundMs = opt_.turnaroundMs;
    ec.drainMs = opt_.drainMs;
    ec.requestGap = wire::requestGap(opt_.line, isPseudoTerminal(opt_.device), opt_.gapUs);
    ec.reopenMs = opt_.reopenMs;
    ec.remote = opt_.remote;
    ec.deviceMap = opt_.deviceMap;
    ec.trace = opt_.trace;
    ec.once = opt_.once;
    ec.settings = &gSettings;
    ec.keepRetryCount = opt_.keepRetryCount;
    ec.demotion.failures = opt_.demoteAfter;
    ec.demotion.period =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(opt_.demoteForS));
    ec.events = &events_;
    return ec;
}

bool Host::openOutputs(QString* error)
{
    liveFiles_ = std::make_unique<LiveFiles>(opt_.statsIntervalS);
    liveFiles_->add(opt_.valuesFile, [this] { return snapshot_->values.toUtf8(); });
    liveFiles_->add(opt_.statsFile, [this] { return stationstats::csv(snapshot_->stations).toUtf8(); });
    liveFiles_->add(opt_.metricsFile, [this] { return metrics::text(stats_, snapshot_->stations).toUtf8(); });
    if (opt_.recordFile.isEmpty()) return true;
    recorder_ = std::make_unique<Recorder>();
    return recorder_->open(opt_.recordFile, error);
}

int Host::start()
{
    QString error;
    if (!setupDriver(&error)) return fail(kNoLibrary, error);
    const bool table = isatty(STDOUT_FILENO) && !opt_.plain && !opt_.trace;
    console_ = std::make_unique<Console>(table ? Console::Mode::Table : Console::Mode::Plain);
    subscription_ = events_.subscribe(unsigned(valueevents::Kind::FiguresTick));
    exchange_ = std::make_unique<Exchange>(api_, exchangeConfig(), tags_, stats_, *console_);
    exchange_->onFinished = signalEvent;
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    if (!openOutputs(&error)) return fail(kUsage, error);
    jobs_ = std::make_unique<Jobs>(opt_, tags_, api_, gSettings, *console_, *exchange_);
    if (!jobs_->add(&error)) return fail(kUsage, error);
    exchange_->setKeepGoing(jobs_->any());
    if (opt_.soakExchanges > 0) {
        soak_ = std::make_unique<SoakRunner>(opt_, tags_, api_, stats_, *console_, *exchange_);
        if (!soak_->start(&error)) return fail(kUsage, error);
    }
    // Subscribed before the first reply can come, started once the port is open.
    display_ = std::make_unique<Display>(opt_, tags_, api_, stats_, *console_, recorder_.get(), events_);
    exchange_->start();
    if (!exchange_->waitUntilOpened(&error)) {
        exchange_->wait();
        return fail(kNoDevice, error);
    }
    display_->start();
    if (!table)
        console_->message(
            QStringLiteral("polling %1 tags on %2 with %3").arg(tags_.size()).arg(opt_.device, api_.path));
    jobs_->queueOnceReads();
    return kOk;
}

void Host::handleEvents()
{
    const std::vector<Completion> completions = takeCompletions();
    for (const Finished& f : exchange_->takeFinished()) jobs_->onFinished(f);
    for (const Completion& c : completions) jobs_->onCompletion(c);
    for (const valueevents::Event& e : events_.take(subscription_))
        if (e.kind == valueevents::Kind::FiguresTick) writeTick(e.snapshot);
}

std::shared_ptr<const valueevents::Snapshot> Host::takeSnapshot()
{
    auto snapshot = std::make_shared<valueevents::Snapshot>();
    snapshot->at = stationstats::WallClock::now();
    snapshot->stations = stats_.stations.snapshot();
    if (!opt_.valuesFile.isEmpty()) snapshot->values = valuesText(tags_, api_, *exchange_);
    return snapshot;
}

// The live files and the recording's station rows of one tick, all from its
// one snapshot.
void Host::writeTick(const std::shared_ptr<const valueevents::Snapshot>& snapshot)
{
    snapshot_ = snapshot;
    if (liveFiles_->tick(std::chrono::steady_clock::now()) && recorder_)
        recorder_->stations(snapshot->at, snapshot->stations);
}

// The earliest of what the loop must do by time: the next tick, the writes'
// start, the end of the run. While requests are open (their deadlines are
// the jobs' own) or a soak runs, a turn every 50 ms.
std::chrono::steady_clock::time_point Host::nextDeadline(std::chrono::steady_clock::time_point end) const
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point next = std::min(end, liveFiles_->nextTick());
    if (jobs_->hasWrites() && !jobs_->writesStarted() && exchange_->firstCycleDone())
        next = std::min(next, startedAt_ + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(opt_.writeAfterS)));
    const bool requestsOpen = (jobs_->writesStarted() || !opt_.onceReads.isEmpty()) && !jobs_->allDone();
    if (soak_ || requestsOpen) next = std::min(next, Clock::now() + std::chrono::milliseconds(50));
    return next;
}

void Host::loop()
{
    using Clock = std::chrono::steady_clock;
    // --duration counts from here, once the port is open and the threads run.
    const Clock::time_point end =
        opt_.durationS > 0
            ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt_.durationS))
            : Clock::time_point::max();
    for (;;) {
        waitForEvent(nextDeadline(end));
        handleEvents();
        const auto now = Clock::now();
        if (!jobs_->writesStarted() && exchange_->firstCycleDone() &&
            now >= startedAt_ +
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt_.writeAfterS)))
            jobs_->startWrites();
        jobs_->checkDeadlines();
        if (now >= liveFiles_->nextTick()) {
            valueevents::Event tick;
            tick.kind = valueevents::Kind::FiguresTick;
            tick.snapshot = takeSnapshot();
            tick.at = tick.snapshot->at;
            events_.publish(tick);
            handleEvents();
        }
        if (soak_ && !soak_->step()) break;
        if (gInterrupted || exchange_->finished()) break;
        if (now >= end) break;
        if (opt_.once && exchange_->firstCycleDone() && jobs_->writesStarted() && jobs_->allDone()) break;
    }
}

void Host::finish()
{
    if (soak_) soak_->stopThreads();
    exchange_->requestStop();
    exchange_->wait();
    handleEvents();
    display_->stop();
    if (console_->mode() == Console::Mode::Table) console_->endTable();
    jobs_->reportUnfinished();
    printSummary(stats_, soak_ ? soak_->figures() : QString());
}

int Host::exitCode()
{
    QString error;
    snapshot_ = takeSnapshot();
    if (recorder_) recorder_->stations(snapshot_->at, snapshot_->stations);
    if (!liveFiles_->write(&error)) return fail(kFailed, error);
    if (recorder_ && !recorder_->error().isEmpty()) return fail(kFailed, recorder_->error());
    if (jobs_->failures() > 0)
        return fail(kFailed, QStringLiteral("writes or one-shot reads failed: %1; the first: %2")
                                 .arg(jobs_->failures())
                                 .arg(jobs_->firstFailure()));
    if (soak_ && !soak_->passed()) return fail(kFailed, QStringLiteral("the soak failed: %1").arg(soak_->figures()));
    if (opt_.once && !exchange_->firstCycleDone())
        return fail(kFailed, QStringLiteral("-1: the read cycle was not completed"));
    if (opt_.once && reportedFailures(stats_) > 0)
        return fail(kFailed, QStringLiteral("-1: failures reported in the cycle: %1").arg(failureSummary(stats_)));
    return kOk;
}

int Host::run()
{
    const int started = start();
    if (started != kOk) return started;
    loop();
    finish();
    return exitCode();
}
