/*
 * Runs one polling session from driver setup to exit code: run() calls start(), loop(), finish()
 * and exitCode() in that order, and returns early with start()'s code when that fails. The
 * exchange polls the device, while the driver's completion callback, the finished requests and the
 * signal handlers record what happened and wake the main loop through one eventfd. The loop then
 * hands results to the jobs and MQTT writes, starts or expires requests, reloads tags when asked,
 * and publishes a figures tick when one is due. Live files, recording rows and the endpoint's
 * station figures come from that tick's snapshot, kept in snapshot_.
 */
#include "host.h"

#include "channels.h"
#include "failure.h"
#include "image.h"
#include "metrics.h"
#include "read_list.h"
#include "report.h"
#include "results.h"
#include "serial_port_transport.h"
#include "tag_load.h"
#include "values_json.h"
#include "wire.h"

#include <QDateTime>
#include <QFile>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

using tags::Tag;

// Set by the signal handlers and looked at by loop() after each wake-up, so a handler never does
// the work itself.
std::atomic<bool> gInterrupted{false};
std::atomic<bool> gReloadAsked{false};

// Gives the code back, so that a caller can report and leave in one statement: return fail(...).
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
// Guarded by gEventMutex, and holds the completions in the order they came until takeCompletions()
// empties it.
std::vector<Completion> gCompletions;
// Made during static initialization, so it exists before a handler or the driver's callback is
// installed. Non-blocking, since waitForEvent() reads it after a timeout too, when the counter is
// zero and a blocking read would hang.
const int gWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

// Adds one to the eventfd's counter, which stays readable until it is read: a signal that comes
// before the loop sleeps is not lost. The result is ignored because a write that finds the counter
// full leaves it readable anyway, and the wake-up is all that counts.
void signalEvent()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(gWakeFd, &one, sizeof one);
}

extern "C" void onCompletion(int callbackChannel, int channel, int requestTag, int status)
{
    {
        // The block ends the lock before signalEvent(). The record goes in before the signal, so
        // that a loop woken by it finds the completion there.
        std::lock_guard<std::mutex> lock(gEventMutex);
        gCompletions.push_back({callbackChannel, channel, requestTag, status});
    }
    signalEvent();
}

extern "C" void onReloadSignal(int)
{
    // write() may change errno, and the handler can interrupt code that is about to look at it;
    // the value is put back before returning.
    const int saved = errno;
    // The flag is set before the wake-up: the other way round, the loop could wake, see no request
    // and go back to sleep.
    gReloadAsked = true;
    signalEvent();
    errno = saved;
}

extern "C" void onStopSignal(int)
{
    const int saved = errno;
    gInterrupted = true;
    signalEvent();
    errno = saved;
}

// Swaps the list for an empty one under the lock, so the driver's callback waits no longer than a
// swap takes, however many completions are waiting.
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
        // A deadline already past gives zero, an immediate return, since ppoll refuses a negative
        // time.
        const auto left = std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // Whole seconds and the rest apart: 1.25 s left is 1250000000 ns, which becomes 1 s and
        // 250000000 ns.
        const timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
        ppoll(&p, 1, &ts, nullptr);
    }
    // One read sets the counter back to zero however many signals were added, so several of them
    // cost one turn of the loop. The caller must therefore look at all the sources after each
    // return, and may find nothing when the deadline or a signal ended the wait.
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(gWakeFd, &count, sizeof count);
}

stationstats::WallClock::duration wallSeconds(double s)
{
    return std::chrono::duration_cast<stationstats::WallClock::duration>(std::chrono::duration<double>(s));
}

// A good read wakes the main loop, at most every 10 ms, so that a changed
// value goes out over MQTT soon after it came rather than at the next look.
void wakeOnGoodRead(const Finished& f)
{
    // Good reads at 100, 104 and 112 ms wake the loop at 100 and 112: 104 is 4 ms after the last
    // wake-up and is passed over, 112 is 12 ms after it. A read passed over is not lost, as its
    // value goes out with the loop's next turn.
    static std::atomic<int64_t> lastWakeMs{0};
    if (f.request.operation != kOperationRead || results::decodeResult(f.result).kind != results::Outcome::Ok) return;
    const int64_t now = Console::uptimeMs();
    if (now - lastWakeMs.load(std::memory_order_relaxed) < 10) return;
    lastWakeMs.store(now, std::memory_order_relaxed);
    signalEvent();
}

// The settings record the driver keeps a pointer to; it outlives the library.
ComInfo gSettings;

// How often the HTTP endpoint's pages are made again.
constexpr auto kHttpInterval = std::chrono::seconds(1);

// Each tag --mqtt-writable names is one of the tags.
bool writableTagsExist(const mqtt::Settings& s, const std::vector<Tag>& tagList, QString* error)
{
    for (const QString& label : s.writable)
        if (std::none_of(tagList.begin(), tagList.end(), [&](const Tag& t) { return t.label == label; }))
            return failWith(error, QStringLiteral("--mqtt-writable: no tag \"%1\"").arg(label));
    return true;
}

}  // namespace

Host::Host(const options::Options& opt, std::vector<Tag> tagList, DriverApi& api)
    : opt_(opt), tags_(std::move(tagList)), api_(api)
{
}

Host::~Host() = default;

// Gives the driver its settings and the callback, then checks the addresses, and hands over the
// read list last, so that a list whose addresses the library reads differently is never polled.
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
    gSettings.writeMode = opt_.writeMode == options::WriteMode::Queued ? kWriteModeQueued : kWriteModeImageOnly;
    gSettings.callbackChannel = kCallbackChannel;

    api_.SetComInfo(&gSettings);
    api_.RegistCallBackFuncIntf(&onCompletion, 0);
    api_.FlashLocalRegister(0, 0, 0);

    if (!libraryReadsAsHost(tags_, error)) return false;
    giveReadList();
    return true;
}

// The library must read the addresses as the host does.
bool Host::libraryReadsAsHost(const std::vector<Tag>& tagList, QString* error) const
{
    for (const Tag& tag : tagList) {
        // A copy, because the library gets a pointer to the text and could change it; the tag
        // keeps its own.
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
    return true;
}

// Builds the list from tags_ as it stands, so applyTags() must have replaced the tags before
// calling this.
void Host::giveReadList()
{
    QList<VarDesc> list = readListOf(tags_, opt_.blockSize);
    api_.ReCreatReadVarList(&list);
}

// Turns the options into the exchange's settings. The result carries pointers to gSettings and to
// events_, so both must outlive the exchange made from it.
Exchange::Config Host::exchangeConfig()
{
    Exchange::Config ec;
    ec.link.device = opt_.device;
    ec.link.line = opt_.line;
    ec.link.rs485 = opt_.rs485;
    ec.link.rs485DelayBeforeMs = opt_.rs485DelayBeforeMs;
    ec.link.rs485DelayAfterMs = opt_.rs485DelayAfterMs;
    ec.link.acceptNewDevice = opt_.acceptNewDevice;
    if (opt_.modbusTcp) {
        ec.link.modbusTcp = true;
        // Connecting gets the same limit as waiting for a reply.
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
    ec.events = &events_;
    return ec;
}

// What tag i's quality is judged from now: the exchange's last word on its
// reads, and whether its station is off scan at this moment.
quality::Facts Host::qualityFactsOf(size_t tag) const
{
    quality::Facts facts = valueevents::qualityFacts(exchange_->factsOf(tag));
    // An empty reason means that the station is on scan. This is asked now rather than taken from
    // the last read, since a station can go off scan or come back without a new read of this tag.
    facts.demoted = !exchange_->demotedReason(tags_[tag].station).isEmpty();
    return facts;
}

// The metrics of a tick: the line's and each station's figures, with the
// line's name and the live files' failed rewrites.
QString Host::metricsText(const std::vector<stationstats::Figures>& stations) const
{
    // The context holds a pointer to this local, so it has to live until the text is made; without
    // an MQTT link the pointer is null.
    const mqtt::LinkFigures link = mqtt_ ? mqtt_->figures() : mqtt::LinkFigures{};
    metrics::Context context{options::lineName(opt_), liveFiles_->failures(), mqtt_ ? &link : nullptr};
    context.reloads = reloads_;
    context.reloadFailures = reloadFailures_;
    return metrics::text(context, stats_, stations);
}

// Loads and checks the new tags in local variables, with applyTags() as the last link of the chain
// because it is the step that touches the running state. A failing link skips the ones after it.
void Host::reload()
{
    QString error = reloadRefusal();
    std::vector<Tag> newTags;
    int code = kOk;
    // A copy, so that settling the station for the new tags cannot alter the options the session
    // runs with.
    options::Options checked = opt_;
    tagreload::Change change;
    if (error.isEmpty() && loadTags(opt_, &newTags, &code, &error) && settleStation(newTags, &checked, &error) &&
        checked.slave == opt_.slave && writableTagsExist(opt_.mqtt, newTags, &error) &&
        applyTags(std::move(newTags), &change, &error)) {
        ++reloads_;
        console_->message(QStringLiteral("reloaded %1: %2 tags kept, %3 added, %4 removed")
                              .arg(opt_.tagsFile)
                              .arg(change.kept)
                              .arg(change.added)
                              .arg(change.removed));
        return;
    }
    // A changed station is the one refusal that sets no text of its own. Running with station 1
    // and tags that settle on 2 gives "the tags name station 2, not 1".
    if (error.isEmpty()) error = QStringLiteral("the tags name station %1, not %2").arg(checked.slave).arg(opt_.slave);
    ++reloadFailures_;
    console_->message(QStringLiteral("reload refused, the old tags poll on: %1").arg(error));
}

// Returns why a reload cannot be done now, or an empty string when it can.
QString Host::reloadRefusal() const
{
    if (opt_.tagsFile.isEmpty()) return QStringLiteral("no tag file to read again");
    if (opt_.once || soak_) return QStringLiteral("a one-cycle poll or a soak runs");
    if (jobs_->any()) return QStringLiteral("the command line's writes or one-shot reads name the tags");
    // applyTags() destroys mqttWrites_, which would drop a write still under way.
    if (mqttWrites_ && !mqttWrites_->idle()) return QStringLiteral("an MQTT write is open; send SIGHUP again");
    return QString();
}

// The exchange is held between two frames while the tags, their index, the
// driver's read list and the display change; unchanged tags keep their
// reads and facts. The MQTT link starts again with the new tags.
bool Host::applyTags(std::vector<Tag> newTags, tagreload::Change* change, QString* error)
{
    if (!exchange_->pause(std::chrono::seconds(5))) {
        // Called although the pause failed, to take the request back: otherwise the exchange could
        // still stop at its next gap with nobody to let it go on.
        exchange_->resume();
        *error = QStringLiteral("the exchange was not between two frames within 5 s (a device being reopened?)");
        return false;
    }
    // Checked while tags_ is still the old list, so a refusal here needs nothing undone but the
    // pause.
    if (!libraryReadsAsHost(newTags, error)) {
        exchange_->resume();
        return false;
    }
    // Compares the old list with the new one, so it has to come before tags_ is replaced; retag()
    // needs the result afterwards.
    const std::vector<int> carried = tagreload::carriedOver(tags_, newTags);
    *change = tagreload::changeOf(carried, tags_.size());
    // The display and the MQTT side were built from the old list, so they go before it is
    // replaced. mqttWrites_ was given *mqtt_ and is therefore destroyed before the client.
    display_.reset();
    if (mqtt_) {
        events_.unsubscribe(mqttSubscription_);
        mqttWrites_.reset();
        mqtt_->stop();
        mqtt_.reset();
    }
    tags_ = std::move(newTags);
    exchange_->retag(carried);
    giveReadList();
    // Made while the exchange is still held, so that it has subscribed before the next reply can
    // come.
    display_ = std::make_unique<Display>(opt_, tags_, api_, stats_, *console_, recorder_.get(), events_);
    exchange_->resume();
    display_->start();
    return startMqtt(error);
}

bool Host::openOutputs(QString* error)
{
    // The page functions run later and read snapshot_, which must be set before the files are
    // written; writeTick() and exitCode() both see to that.
    liveFiles_ = std::make_unique<LiveFiles>(opt_.statsIntervalS, [this](const QString& m) { console_->message(m); });
    liveFiles_->add(opt_.valuesFile, [this] { return snapshot_->values.toUtf8(); });
    liveFiles_->add(opt_.statsFile, [this] { return stationstats::csv(snapshot_->stations).toUtf8(); });
    liveFiles_->add(opt_.metricsFile, [this] { return metricsText(snapshot_->stations).toUtf8(); });
    if (opt_.recordFile.isEmpty()) return true;
    recorder_ = std::make_unique<Recorder>();
    return recorder_->open(opt_.recordFile, error);
}

// Builds the parts in the order they depend on each other and returns kOk, or the exit code of the
// first step that failed: kNoLibrary for the driver, kNoDevice for a port that did not open,
// kUsage for the rest.
int Host::start()
{
    QString error;
    if (!setupDriver(&error)) return fail(kNoLibrary, error);
    // The live table needs a terminal, and plain output or a frame trace turns it off.
    const bool table = isatty(STDOUT_FILENO) && !opt_.plain && !opt_.trace;
    console_ = std::make_unique<Console>(table ? Console::Mode::Table : Console::Mode::Plain);
    subscription_ = events_.subscribe(unsigned(valueevents::Kind::FiguresTick));
    exchange_ = std::make_unique<Exchange>(api_, exchangeConfig(), tags_, stats_, *console_);
    // Set before the exchange starts, so that the first finished request already wakes the loop.
    exchange_->onFinished = signalEvent;
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    std::signal(SIGHUP, onReloadSignal);
    if (!openOutputs(&error)) return fail(kUsage, error);
    jobs_ = std::make_unique<Jobs>(opt_, tags_, api_, gSettings, *console_, *exchange_, stats_);
    if (!jobs_->add(&error)) return fail(kUsage, error);
    // Tells the exchange whether the command line gave writes or one-shot reads to carry out.
    exchange_->setKeepGoing(jobs_->any());
    if (opt_.soakExchanges > 0) {
        soak_ = std::make_unique<SoakRunner>(opt_, tags_, api_, stats_, *console_, *exchange_);
        if (!soak_->start(&error)) return fail(kUsage, error);
    }
    // Subscribed before the first reply can come, started once the port is open.
    display_ = std::make_unique<Display>(opt_, tags_, api_, stats_, *console_, recorder_.get(), events_);
    if (opt_.mqtt.enabled() && !soak_) exchange_->onResult = wakeOnGoodRead;
    exchange_->start();
    if (!exchange_->waitUntilOpened(&error)) {
        // Waits for the exchange to end before giving up, so it is not still at work when start()
        // returns.
        exchange_->wait();
        return fail(kNoDevice, error);
    }
    display_->start();
    if (!table)
        console_->message(
            QStringLiteral("polling %1 tags on %2 with %3").arg(tags_.size()).arg(opt_.device, api_.path));
    jobs_->queueOnceReads();
    if (!startHttp(&error)) return fail(kUsage, error);
    if (!startMqtt(&error)) return fail(kUsage, error);
    startNotifier();
    return kOk;
}

// No address given means no endpoint, and that is a success: http_ stays null, and the code that
// uses it tests for that.
bool Host::startHttp(QString* error)
{
    if (opt_.http.isEmpty()) return true;
    httpstatus::Address address;
    if (!httpstatus::parseAddress(opt_.http, &address, error)) return false;
    http_ = std::make_unique<httpstatus::Server>(
        address, [this] { return exchange_->aliveUntil() >= std::chrono::steady_clock::now(); });
    // Published before the server starts, so that the first request already finds pages to serve.
    publishHttp(*takeSnapshot());
    nextHttp_ = std::chrono::steady_clock::now() + kHttpInterval;
    if (!http_->start(error)) return false;
    if (console_->mode() != Console::Mode::Table)
        console_->message(QStringLiteral("serving http://%1:%2/").arg(address.host).arg(http_->port()));
    return true;
}

// The metrics use the station figures passed in, but the values are read from the driver now, so
// they can be a little newer than the figures beside them.
void Host::publishHttp(const valueevents::Snapshot& figures)
{
    httpstatus::Snapshot snapshot;
    snapshot.metrics = metricsText(figures.stations).toUtf8();
    snapshot.valuesJson = valuesJson(
        tags_, api_, [this](size_t tag) { return qualityFactsOf(tag); }, Console::uptimeMs(),
        quality::staleAfterMs(opt_.staleAfterS, opt_.pollMs), stats_, opt_.device);
    http_->publish(std::move(snapshot));
}

void Host::startNotifier()
{
    servicenotify::Probe probe;
    probe.ready = [this] { return exchange_->firstCycleDone(); };
    probe.aliveUntil = [this] { return exchange_->aliveUntil(); };
    probe.status = [this] { return statusLine(); };
    notifier_ = std::make_unique<servicenotify::Notifier>(std::move(probe));
    // The session runs on without a notifier when it does not start; finish() copes with the null
    // pointer.
    if (!notifier_->start()) notifier_.reset();
}

// One line for systemd's STATUS=: the line's pace and its stations' state.
QString Host::statusLine() const
{
    int demoted = 0;
    const std::vector<stationstats::Figures> stations = stats_.stations.snapshot();
    for (const stationstats::Figures& f : stations) demoted += f.demoted ? 1 : 0;
    // Until the first cycle is done the counters say little, so the line names the device and the
    // number of tags instead.
    if (!exchange_->firstCycleDone())
        return QStringLiteral("first read cycle on %1, %2 tags").arg(opt_.device).arg(tags_.size());
    return QStringLiteral("%1 %2: cycles %3, frames %4, good %5, stations %6, demoted %7")
        .arg(stats_.linkUp ? QStringLiteral("polling") : QStringLiteral("device lost:"), opt_.device)
        .arg(stats_.cycles.load())
        .arg(stats_.framesSent.load())
        .arg(stats_.goodReplies.load())
        .arg(stations.size())
        .arg(demoted);
}

// Checks the settings, registers tags and stations with a new client, subscribes to the value
// events and starts the link. Called by start() and again by applyTags(), each time with the tags
// then in tags_. With MQTT off it succeeds and leaves mqtt_ null.
bool Host::startMqtt(QString* error)
{
    const mqtt::Settings& s = opt_.mqtt;
    if (!s.enabled()) return true;
    if (!writableTagsExist(s, tags_, error)) return false;
    QString password;
    if (!s.passwordFile.isEmpty()) {
        QFile file(s.passwordFile);
        if (!file.open(QIODevice::ReadOnly))
            return failWith(error,
                            QStringLiteral("--mqtt-password-file %1: %2").arg(s.passwordFile, file.errorString()));
        // The first line alone is the password, without its line end: a file holding "abc" and a
        // Windows line end gives "abc".
        password = QString::fromUtf8(file.readLine()).remove('\n').remove('\r');
    }
    const QString prefix = s.prefix.isEmpty() ? mqtt::defaultPrefix(opt_.lineName, opt_.device) : s.prefix;
    mqtt_ = std::make_unique<mqtt::Client>(s, prefix, password);
    mqtt_->log = [this](const QString& line) { console_->message(line); };
    mqtt_->onSetRequest = signalEvent;
    // Tags are added in the order of tags_, because feedMqtt() later names them to the client by
    // that index. The quality starts as "never", as nothing has been handed over yet.
    for (const Tag& tag : tags_) {
        mqtt::TagUpdate u;
        // Without multi-station polling the tags' own station numbers do not count and opt_.slave
        // stands for them all; feedMqtt() must choose in the same way for its counts to match.
        u.station = opt_.multiStation ? tag.station : opt_.slave;
        u.label = tag.label;
        u.quality = QStringLiteral("never");
        u.severalValues = tag.count > 1;
        u.unixMs = QDateTime::currentMSecsSinceEpoch();
        // A tag counts as a single bit when its area holds bits and it has one value; an array of
        // bits does not.
        mqtt_->addTag(u, tags::isBitArea(tag.area) && tag.count == 1);
        mqtt_->addStation(u.station);
    }
    // Runs parallel to tags_: entry i is what the client was last given for tag i.
    mqttFed_.assign(tags_.size(), MqttFed{});
    for (const Tag& tag : tags_) mqttGoodTags_[opt_.multiStation ? tag.station : opt_.slave] = 0;
    // Reads, failures and pending marks name the tags to look at; a change of
    // a station's state wakes the main loop, so that it goes out at once.
    mqttSubscription_ =
        events_.subscribe(unsigned(valueevents::Kind::TagRead) | unsigned(valueevents::Kind::TagFailed) |
                              unsigned(valueevents::Kind::TagPending) | unsigned(valueevents::Kind::StationChanged),
                          signalEvent, unsigned(valueevents::Kind::StationChanged));
    mqttRefreshMs_ = Console::uptimeMs() + int64_t(s.refreshS * 1000);
    mqttWrites_ = std::make_unique<MqttWrites>(opt_, tags_, api_, gSettings, *console_, *exchange_, stats_, *mqtt_);
    return mqtt_->start(error);
}

// Hands the MQTT link the tags the value events named since the last turn,
// and every tag once a second (a quality that turns stale with time) and at
// each refresh. A station is online while one of its tags is good and the
// device is up.
void Host::feedMqtt()
{
    if (!mqtt_) return;
    mqttWrites_->take(mqtt_->takeSetRequests());
    // MQTT writes wait for the first read cycle, and for the command line's writes and one-shot
    // reads to be done when there are any.
    mqttWrites_->step(exchange_->firstCycleDone() && (!jobs_->any() || (jobs_->writesStarted() && jobs_->allDone())));
    const int64_t now = Console::uptimeMs();
    const bool refresh = now >= mqttRefreshMs_;
    if (refresh) mqttRefreshMs_ = now + int64_t(opt_.mqtt.refreshS * 1000);
    // A link that went down or came up changes the quality of good tags without a read of them, so
    // it forces a look at the whole list too.
    const bool sweep = refresh || now >= mqttSweepMs_ || stats_.linkUp != mqttLinkUp_;
    // A tag named by several events is in here more than once. That does no harm: the second look
    // finds what the first one stored and skips it.
    std::vector<size_t> touched;
    for (const valueevents::Event& e : events_.take(mqttSubscription_))
        if (e.kind != valueevents::Kind::StationChanged) touched.push_back(e.tag);
    if (sweep) {
        mqttSweepMs_ = now + 1000;
        mqttLinkUp_ = stats_.linkUp;
        // Replaces the named tags by the full list, 0 to size - 1, so a refresh meets each tag
        // once.
        touched.resize(tags_.size());
        for (size_t i = 0; i < tags_.size(); ++i) touched[i] = i;
    }
    const int64_t staleMs = quality::staleAfterMs(opt_.staleAfterS, opt_.pollMs);
    const int64_t unixNow = QDateTime::currentMSecsSinceEpoch();
    std::map<int, bool> changedStations;
    for (size_t i : touched) {
        const Tag& tag = tags_[i];
        const int station = opt_.multiStation ? tag.station : opt_.slave;
        const quality::Facts facts = qualityFactsOf(i);
        quality::Quality q = quality::of(facts, now, staleMs);
        // A value read a moment ago is still not current once the device is gone, whatever its age
        // says.
        if (q == quality::Quality::Good && !stats_.linkUp) q = quality::Quality::Stale;
        const QString word = quality::word(q);
        MqttFed& fed = mqttFed_[i];
        // Nothing new since the last turn: the same last good read and the same quality. A refresh
        // sends the tag all the same.
        if (!refresh && facts.lastGoodMs == fed.readMs && word == fed.quality) continue;
        // Taken from the stored word, so it must be read before fed is overwritten below.
        const bool wasGood = fed.quality == QStringLiteral("good");
        const bool isGood = q == quality::Quality::Good;
        // The count moves when a tag enters or leaves "good", not at each read. With two good tags
        // on a station, one turning stale makes 2 into 1 and the station stays online; the second
        // makes it 0 and the station goes offline.
        if (wasGood != isGood) {
            mqttGoodTags_[station] += isGood ? 1 : -1;
            changedStations[station] = true;
        }
        fed = {facts.lastGoodMs, word};
        mqtt::TagUpdate u;
        u.station = station;
        u.label = tag.label;
        // A negative time means that no good read has come yet, so the driver's image holds
        // nothing to show and the values stay empty.
        if (facts.lastGoodMs >= 0) u.values = tags::formatValues(tag, readTagBytes(api_, tag));
        u.severalValues = tag.count > 1;
        u.quality = word;
        u.unit = tag.unit;
        // Turns the uptime of the read into wall-clock time by its age: with now at 50000 and the
        // read at 48500, the stamp is 1500 ms before unixNow.
        u.unixMs = facts.lastGoodMs >= 0 ? unixNow - (now - facts.lastGoodMs) : unixNow;
        mqtt_->updateTag(i, u);
    }
    // A sweep passes on all stations, so a lost link shows even where no tag count moved.
    if (sweep)
        for (const auto& [station, good] : mqttGoodTags_) changedStations[station] = true;
    for (const auto& [station, changed] : changedStations)
        mqtt_->updateStation(station, mqttGoodTags_[station] > 0 && stats_.linkUp);
    // Comes after the updates, so that what the client sends again is the state of this turn.
    if (refresh) mqtt_->refreshAll();
}

void Host::handleEvents()
{
    // Taken before the finished requests but handled after them. A request finished before its
    // completion was recorded is then sure to be in the list taken second, and the jobs see it
    // first.
    const std::vector<Completion> completions = takeCompletions();
    for (const Finished& f : exchange_->takeFinished()) {
        const QString hint = deviceMapHint(f, opt_.deviceMap);
        // insert() reports whether the station was new, so a hint is given once per station;
        // stations without a hint are not entered.
        if (!hint.isEmpty() && hintedStations_.insert(f.request.station).second) console_->message(hint);
        jobs_->onFinished(f);
        if (mqttWrites_) mqttWrites_->onFinished(f);
    }
    for (const Completion& c : completions) {
        jobs_->onCompletion(c);
        if (mqttWrites_) mqttWrites_->onCompletion(c);
    }
    for (const Completion& c : completions) jobs_->onCompletion(c);
    for (const valueevents::Event& e : events_.take(subscription_))
        if (e.kind == valueevents::Kind::FiguresTick) writeTick(e.snapshot);
}

std::shared_ptr<const valueevents::Snapshot> Host::takeSnapshot()
{
    auto snapshot = std::make_shared<valueevents::Snapshot>();
    snapshot->at = stationstats::WallClock::now();
    snapshot->stations = stats_.stations.snapshot();
    // The values text costs a read of each tag's image, so it is made for a values file alone and
    // stays empty otherwise.
    if (!opt_.valuesFile.isEmpty())
        snapshot->values = valuesText(
            tags_, api_, [this](size_t tag) { return qualityFactsOf(tag); }, Console::uptimeMs(),
            quality::staleAfterMs(opt_.staleAfterS, opt_.pollMs));
    return snapshot;
}

// The live files and the recording's station rows of one tick, all from its
// one snapshot.
void Host::writeTick(const std::shared_ptr<const valueevents::Snapshot>& snapshot)
{
    // Must be set before tick(), whose page functions read it.
    snapshot_ = snapshot;
    const auto now = std::chrono::steady_clock::now();
    // tick() says whether the live files' own interval was due. A tick that came for the
    // endpoint's sake adds no rows to the recording.
    if (liveFiles_->tick(now) && recorder_) recorder_->stations(snapshot->at, snapshot->stations);
    if (http_ && now >= nextHttp_) {
        publishHttp(*snapshot);
        // Counted from now rather than from the time that was due, so a late turn is not followed
        // by a burst of catching up.
        nextHttp_ = now + kHttpInterval;
    }
}

// The live files' next tick, or the HTTP endpoint's when it comes sooner.
std::chrono::steady_clock::time_point Host::nextTick() const
{
    return http_ ? std::min(liveFiles_->nextTick(), nextHttp_) : liveFiles_->nextTick();
}

// The earliest of what the loop must do by time: the next tick, the writes'
// start, the end of the run. While requests are open (their deadlines are
// the jobs' own) or a soak runs, a turn every 50 ms.
std::chrono::steady_clock::time_point Host::nextDeadline(std::chrono::steady_clock::time_point end) const
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point next = std::min(end, nextTick());
    // The writes' start counts once the first read cycle is done. Before that the time could
    // already lie in the past, and the loop would turn without sleeping; the end of the cycle
    // wakes it anyway.
    if (jobs_->hasWrites() && !jobs_->writesStarted() && exchange_->firstCycleDone())
        next = std::min(next, startedAt_ + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(opt_.writeAfterS)));
    const bool requestsOpen = (jobs_->writesStarted() || !opt_.onceReads.isEmpty()) && !jobs_->allDone();
    if (soak_ || requestsOpen) next = std::min(next, Clock::now() + std::chrono::milliseconds(50));
    return next;
}

// Each turn sleeps, takes in what was recorded, then does what is due by time. Results are handled
// before the deadlines are checked, so a request that finished just in time is not counted as
// expired.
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
        // Asked whether or not there are writes, since the one-cycle exit below waits for
        // writesStarted().
        if (!jobs_->writesStarted() && exchange_->firstCycleDone() &&
            now >= startedAt_ +
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt_.writeAfterS)))
            jobs_->startWrites();
        jobs_->checkDeadlines();
        jobs_->checkDevice();
        // Clears the flag before the work, so a SIGHUP that comes during the reload leads to
        // another one.
        if (gReloadAsked.exchange(false)) reload();
        feedMqtt();
        if (recorder_) recorder_->events(stationstats::WallClock::now(), stats_, wallSeconds(opt_.demoteForS));
        if (now >= nextTick()) {
            // One snapshot goes out with the event, so that all who take the tick show the same
            // moment. Calling handleEvents() again writes the files in this turn rather than at
            // the next wake-up.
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
        // A one-cycle run ends when the cycle is complete and the writes and one-shot reads have
        // their outcome too.
        if (opt_.once && exchange_->firstCycleDone() && jobs_->writesStarted() && jobs_->allDone()) break;
    }
}

// Stops the parts from the outside in. The notifier and the endpoint go first, as their callbacks
// ask the exchange; the exchange has ended before handleEvents() picks up the last results, so
// nothing comes after them. The table is closed before the report and the summary are printed.
void Host::finish()
{
    notifier_.reset();
    http_.reset();
    if (soak_) soak_->stopThreads();
    exchange_->requestStop();
    exchange_->wait();
    if (soak_) soak_->finish();
    handleEvents();
    display_->stop();
    if (console_->mode() == Console::Mode::Table) console_->endTable();
    jobs_->reportUnfinished();
    if (mqtt_) mqtt_->stop();
    printSummary(stats_, soak_ ? soak_->figures() : QString());
}

// Writes the final state and turns the session's outcome into an exit code. The first check that
// fails decides the message: files, recording, jobs, soak, then the one-cycle run.
int Host::exitCode()
{
    QString error;
    if (recorder_) recorder_->events(stationstats::WallClock::now(), stats_, wallSeconds(opt_.demoteForS));
    // A new snapshot, because the exchange went on after the last tick; the live files' page
    // functions read it in write() below.
    snapshot_ = takeSnapshot();
    if (recorder_) recorder_->stations(snapshot_->at, snapshot_->stations);
    if (!liveFiles_->write(&error)) return fail(kFailed, error);
    if (recorder_ && !recorder_->error().isEmpty()) return fail(kFailed, recorder_->error());
    if (jobs_->failures() > 0)
        return fail(kFailed, QStringLiteral("writes or one-shot reads failed: %1; the first: %2")
                                 .arg(jobs_->failures())
                                 .arg(jobs_->firstFailure()));
    if (soak_ && !soak_->passed()) return fail(kFailed, QStringLiteral("the soak failed: %1").arg(soak_->figures()));
    // An interrupt, the duration or the exchange's own end can stop the loop before the cycle is
    // through, and a one-cycle run must not report success then.
    if (opt_.once && !exchange_->firstCycleDone())
        return fail(kFailed, QStringLiteral("-1: the read cycle was not completed"));
    if (opt_.once && reportedFailures(stats_) > 0)
        return fail(kFailed, QStringLiteral("-1: failures reported in the cycle: %1").arg(failureSummary(stats_)));
    return kOk;
}

int Host::run()
{
    // A failed start skips the loop and finish(), which use parts that may not have been made.
    const int started = start();
    if (started != kOk) return started;
    loop();
    finish();
    return exitCode();
}
