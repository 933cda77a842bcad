#include "host.h"

#include "metrics.h"
#include "read_list.h"
#include "report.h"
#include "results.h"
#include "serial_port_transport.h"
#include "wire.h"

#include <unistd.h>

#include <condition_variable>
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

// Completion callbacks and finished requests wake the main loop. The driver
// calls the callback inside DataCom with its list lock held: record and
// signal, nothing else.
std::mutex gEventMutex;
std::condition_variable gEventCv;
std::vector<Completion> gCompletions;
bool gEventPending = false;

extern "C" void onCompletion(int callbackChannel, int channel, int requestTag, int status)
{
    {
        std::lock_guard<std::mutex> lock(gEventMutex);
        gCompletions.push_back({callbackChannel, channel, requestTag, status});
        gEventPending = true;
    }
    gEventCv.notify_all();
}

void signalEvent()
{
    {
        std::lock_guard<std::mutex> lock(gEventMutex);
        gEventPending = true;
    }
    gEventCv.notify_all();
}

std::vector<Completion> takeCompletions()
{
    std::lock_guard<std::mutex> lock(gEventMutex);
    std::vector<Completion> out;
    out.swap(gCompletions);
    gEventPending = false;
    return out;
}

void waitForEvent()
{
    std::unique_lock<std::mutex> lock(gEventMutex);
    gEventCv.wait_for(lock, std::chrono::milliseconds(50), [] { return gEventPending; });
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

Exchange::Config Host::exchangeConfig() const
{
    Exchange::Config ec;
    ec.link.device = opt_.device;
    ec.link.line = opt_.line;
    ec.link.rs485 = opt_.rs485;
    ec.link.rs485DelayBeforeMs = opt_.rs485DelayBeforeMs;
    ec.link.rs485DelayAfterMs = opt_.rs485DelayAfterMs;
    if (opt_.modbusTcp) {
        ec.link.modbusTcp = true;
        ec.link.connectTimeout = std::chrono::milliseconds(opt_.timeoutMs);
        ec.tcpPerCycle = opt_.tcpPerCycle;
    }
    ec.timeoutMs = opt_.timeoutMs;
    ec.pollMs = opt_.pollMs;
    ec.turnaroundMs = opt_.turnaroundMs;
    ec.drainMs = opt_.drainMs;
    // TCP keeps frames apart by itself: no silence between them.
    ec.requestGap =
        opt_.modbusTcp ? wire::Micros(0) : wire::requestGap(opt_.line, isPseudoTerminal(opt_.device), opt_.gapUs);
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
    return ec;
}

bool Host::openOutputs(QString* error)
{
    liveFiles_ = std::make_unique<LiveFiles>(opt_.statsIntervalS);
    liveFiles_->add(opt_.valuesFile, [this] { return valuesText(tags_, api_, *exchange_).toUtf8(); });
    liveFiles_->add(opt_.statsFile, [this] { return stationstats::csv(stats_.stations.snapshot()).toUtf8(); });
    liveFiles_->add(opt_.metricsFile, [this] { return metrics::text(stats_, stats_.stations.snapshot()).toUtf8(); });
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
    exchange_ = std::make_unique<Exchange>(api_, exchangeConfig(), tags_, stats_, *console_);
    exchange_->onFinished = signalEvent;
    if (!openOutputs(&error)) return fail(kUsage, error);
    jobs_ = std::make_unique<Jobs>(opt_, tags_, api_, gSettings, *console_, *exchange_);
    if (!jobs_->add(&error)) return fail(kUsage, error);
    exchange_->setKeepGoing(jobs_->any());
    if (opt_.soakExchanges > 0) {
        soak_ = std::make_unique<SoakRunner>(opt_, tags_, api_, stats_, *console_, *exchange_);
        if (!soak_->start(&error)) return fail(kUsage, error);
    }
    exchange_->start();
    if (!exchange_->waitUntilOpened(&error)) {
        exchange_->wait();
        return fail(kNoDevice, error);
    }
    display_ = std::make_unique<Display>(opt_, tags_, api_, stats_, *console_, *exchange_, recorder_.get());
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
    for (const Finished& f : exchange_->takeFinished()) {
        if (f.request.operation == 0 && results::decodeResult(f.result).kind != results::ResultKind::Success)
            display_->noteFailure(f);
        jobs_->onFinished(f);
    }
    for (const Completion& c : completions) jobs_->onCompletion(c);
}

void Host::loop()
{
    const int64_t endMs = opt_.durationS > 0 ? Console::uptimeMs() + int64_t(opt_.durationS * 1000) : -1;
    for (;;) {
        waitForEvent();
        handleEvents();
        if (!jobs_->writesStarted() && exchange_->firstCycleDone() &&
            Console::uptimeMs() >= int64_t(opt_.writeAfterS * 1000))
            jobs_->startWrites();
        jobs_->checkDeadlines();
        if (liveFiles_->tick(std::chrono::steady_clock::now()) && recorder_)
            recorder_->stations(stationstats::WallClock::now(), stats_.stations.snapshot());
        if (soak_ && !soak_->step()) break;
        if (gInterrupted || exchange_->finished()) break;
        if (endMs >= 0 && Console::uptimeMs() >= endMs) break;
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
    if (recorder_) recorder_->stations(stationstats::WallClock::now(), stats_.stations.snapshot());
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
