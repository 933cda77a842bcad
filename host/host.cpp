#include "host.h"

#include "failure.h"
#include "image.h"
#include "metrics.h"
#include "read_list.h"
#include "report.h"
#include "results.h"
#include "serial_port_transport.h"
#include "wire.h"

#include <QDateTime>
#include <QFile>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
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

// A good read wakes the main loop, at most every 10 ms, so that a changed
// value goes out over MQTT soon after it came rather than at the next look.
void wakeOnGoodRead(const Finished& f)
{
    static std::atomic<int64_t> lastWakeMs{0};
    if (f.request.operation != 0 || results::decodeResult(f.result).kind != results::ResultKind::Success) return;
    const int64_t now = Console::uptimeMs();
    if (now - lastWakeMs.load(std::memory_order_relaxed) < 10) return;
    lastWakeMs.store(now, std::memory_order_relaxed);
    signalEvent();
}

// A tag's quality from what the exchange keeps: demoted while its station is
// off scan, never before a good read, failed when its last read failed,
// stale when the device is lost or the last good read is older than
// staleMs, else good.
QString qualityOf(bool demoted, int64_t readMs, int64_t failedMs, bool linkUp, int64_t ageMs, int64_t staleMs)
{
    if (demoted) return QStringLiteral("demoted");
    if (readMs < 0) return QStringLiteral("never");
    if (failedMs > readMs) return QStringLiteral("failed");
    if (!linkUp || ageMs > staleMs) return QStringLiteral("stale");
    return QStringLiteral("good");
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
    return ec;
}

bool Host::openOutputs(QString* error)
{
    liveFiles_ = std::make_unique<LiveFiles>(opt_.statsIntervalS);
    liveFiles_->add(opt_.valuesFile, [this] { return valuesText(tags_, api_, *exchange_).toUtf8(); });
    liveFiles_->add(opt_.statsFile, [this] { return stationstats::csv(stats_.stations.snapshot()).toUtf8(); });
    liveFiles_->add(opt_.metricsFile, [this] {
        const mqtt::LinkFigures link = mqtt_ ? mqtt_->figures() : mqtt::LinkFigures{};
        return metrics::text(stats_, stats_.stations.snapshot(), mqtt_ ? &link : nullptr).toUtf8();
    });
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
    if (opt_.mqtt.enabled() && !soak_) exchange_->onResult = wakeOnGoodRead;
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
    if (!startMqtt(&error)) return fail(kUsage, error);
    return kOk;
}

bool Host::startMqtt(QString* error)
{
    const mqtt::Settings& s = opt_.mqtt;
    if (!s.enabled()) return true;
    for (const QString& label : s.writable)
        if (std::none_of(tags_.begin(), tags_.end(), [&](const Tag& t) { return t.label == label; }))
            return failWith(error, QStringLiteral("--mqtt-writable: no tag \"%1\"").arg(label));
    QString password;
    if (!s.passwordFile.isEmpty()) {
        QFile file(s.passwordFile);
        if (!file.open(QIODevice::ReadOnly))
            return failWith(error,
                            QStringLiteral("--mqtt-password-file %1: %2").arg(s.passwordFile, file.errorString()));
        password = QString::fromUtf8(file.readLine()).remove('\n').remove('\r');
    }
    const QString prefix = s.prefix.isEmpty() ? mqtt::defaultPrefix(QString(), opt_.device) : s.prefix;
    mqtt_ = std::make_unique<mqtt::Client>(s, prefix, password);
    mqtt_->log = [this](const QString& line) { console_->message(line); };
    mqtt_->onSetRequest = signalEvent;
    for (const Tag& tag : tags_) {
        mqtt::TagUpdate u;
        u.station = opt_.multiStation ? tag.station : opt_.slave;
        u.label = tag.label;
        u.quality = QStringLiteral("never");
        u.severalValues = tag.count > 1;
        u.unixMs = QDateTime::currentMSecsSinceEpoch();
        mqtt_->addTag(u, tags::isBitArea(tag.area) && tag.count == 1);
        mqtt_->addStation(u.station);
    }
    mqttFed_.assign(tags_.size(), MqttFed{});
    readFailedMs_.assign(tags_.size(), -1);
    mqttRefreshMs_ = Console::uptimeMs() + int64_t(s.refreshS * 1000);
    mqttWrites_ = std::make_unique<MqttWrites>(opt_, tags_, api_, gSettings, *console_, *exchange_, *mqtt_);
    return mqtt_->start(error);
}

// Stale after three poll intervals without a good read, at least 10 s. A
// station is online while one of its tags is good and the device is up.
void Host::feedMqtt()
{
    if (!mqtt_) return;
    mqttWrites_->take(mqtt_->takeSetRequests());
    mqttWrites_->step(exchange_->firstCycleDone() && (!jobs_->any() || (jobs_->writesStarted() && jobs_->allDone())));
    const int64_t now = Console::uptimeMs();
    const int64_t unixNow = QDateTime::currentMSecsSinceEpoch();
    const int64_t staleMs = std::max<int64_t>(3 * int64_t(opt_.pollMs), 10000);
    const bool refresh = now >= mqttRefreshMs_;
    if (refresh) mqttRefreshMs_ = now + int64_t(opt_.mqtt.refreshS * 1000);
    std::map<int, QString> demoted;
    std::map<int, bool> online;
    for (size_t i = 0; i < tags_.size(); ++i) {
        const Tag& tag = tags_[i];
        const int station = opt_.multiStation ? tag.station : opt_.slave;
        if (!demoted.count(station)) demoted[station] = exchange_->demotedReason(station);
        const int64_t readMs = exchange_->lastReadMs(i);
        const QString quality =
            qualityOf(!demoted[station].isEmpty(), readMs, readFailedMs_[i], stats_.linkUp, now - readMs, staleMs);
        online[station] = online[station] || quality == QStringLiteral("good");
        if (!refresh && readMs == mqttFed_[i].readMs && quality == mqttFed_[i].quality) continue;
        mqttFed_[i] = {readMs, quality};
        mqtt::TagUpdate u;
        u.station = station;
        u.label = tag.label;
        if (readMs >= 0) u.values = tags::formatValues(tag, readTagBytes(api_, tag));
        u.severalValues = tag.count > 1;
        u.quality = quality;
        u.unixMs = readMs >= 0 ? unixNow - (now - readMs) : unixNow;
        mqtt_->updateTag(i, u);
    }
    for (const auto& [station, up] : online) mqtt_->updateStation(station, up && stats_.linkUp);
    if (refresh) mqtt_->refreshAll();
}

void Host::handleEvents()
{
    const std::vector<Completion> completions = takeCompletions();
    for (const Finished& f : exchange_->takeFinished()) {
        if (f.request.operation == 0 && results::decodeResult(f.result).kind != results::ResultKind::Success) {
            display_->noteFailure(f);
            for (size_t i = 0; i < readFailedMs_.size(); ++i)
                if (f.request.station == tags_[i].station &&
                    tags::blockOverlaps(f.request.area, f.request.address, f.request.count, tags_[i]))
                    readFailedMs_[i] = Console::uptimeMs();
        }
        jobs_->onFinished(f);
        if (mqttWrites_) mqttWrites_->onFinished(f);
    }
    for (const Completion& c : completions) {
        jobs_->onCompletion(c);
        if (mqttWrites_) mqttWrites_->onCompletion(c);
    }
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
        feedMqtt();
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
    if (mqtt_) mqtt_->stop();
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
