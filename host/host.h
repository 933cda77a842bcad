// The host's run: the driver's setup, the exchange and display threads, the
// jobs and the soak, the main loop that hands them the driver's events, and
// the exit status.
#ifndef MORVATIC_HOST_HOST_H
#define MORVATIC_HOST_HOST_H

#include "console.h"
#include "display.h"
#include "driver_api.h"
#include "exchange.h"
#include "jobs.h"
#include "live_files.h"
#include "mqtt_client.h"
#include "mqtt_writes.h"
#include "options.h"
#include "http_status.h"
#include "recorder.h"
#include "service_notify.h"
#include "soak_runner.h"
#include "station_stats.h"
#include "tag_reload.h"
#include "tags.h"
#include "value_events.h"

#include <QString>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <vector>

enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kNoLibrary = 3, kNoDevice = 4, kBadTags = 5 };

// Prints "morvatic-host: message" on stderr and returns code.
int fail(int code, const QString& message);

// Set by SIGINT and SIGTERM.
extern std::atomic<bool> gInterrupted;
// Set by SIGHUP: the tag file is to be read again.
extern std::atomic<bool> gReloadAsked;

class Host {
public:
    Host(const options::Options& opt, std::vector<tags::Tag> tagList, DriverApi& api);
    ~Host();

    int run();

private:
    bool setupDriver(QString* error);
    bool libraryReadsAsHost(const std::vector<tags::Tag>& tagList, QString* error) const;
    // The driver's read list made from the tags.
    void giveReadList();
    Exchange::Config exchangeConfig();
    // Everything up to polling; kOk when it runs.
    int start();
    void loop();
    void finish();
    int exitCode();
    void handleEvents();
    std::shared_ptr<const valueevents::Snapshot> takeSnapshot();
    void writeTick(const std::shared_ptr<const valueevents::Snapshot>& snapshot);
    std::chrono::steady_clock::time_point nextDeadline(std::chrono::steady_clock::time_point end) const;
    // The files rewritten every --stats-interval and at exit; false with the reason.
    bool openOutputs(QString* error);
    // systemd's notify protocol, when the service manager listens.
    void startNotifier();
    // --http; false with the reason.
    bool startHttp(QString* error);
    // Hands the HTTP endpoint what it serves until the next tick.
    void publishHttp(const valueevents::Snapshot& figures);
    quality::Facts qualityFactsOf(size_t tag) const;
    QString metricsText(const std::vector<stationstats::Figures>& stations) const;
    std::chrono::steady_clock::time_point nextTick() const;
    QString statusLine() const;
    // The MQTT link, when --mqtt is given; false with the reason.
    bool startMqtt(QString* error);
    // Hands the MQTT link the tags the value events named, and every tag
    // once a second, with their quality, and each station's state; the set messages that came go to the writes.
    void feedMqtt();
    // SIGHUP: the tag file read and checked again and, when it holds, polled
    // in place of the old one; reported in a line and counted.
    void reload();
    // Why a reload cannot be made now; empty when it can.
    QString reloadRefusal() const;
    // Polls newTags in place of the tags; false with the reason.
    bool applyTags(std::vector<tags::Tag> newTags, tagreload::Change* change, QString* error);

    const options::Options& opt_;
    std::vector<tags::Tag> tags_;
    DriverApi& api_;
    ExchangeStats stats_;
    valueevents::Stream events_;
    valueevents::Stream::Subscription subscription_ = 0;     // the main thread's: the ticks it publishes
    std::shared_ptr<const valueevents::Snapshot> snapshot_;  // the tick's, while its files are written
    // The program's start, which --write-after counts from.
    std::chrono::steady_clock::time_point startedAt_ =
        std::chrono::steady_clock::now() - std::chrono::milliseconds(Console::uptimeMs());
    std::unique_ptr<Console> console_;
    std::unique_ptr<Exchange> exchange_;
    std::unique_ptr<Jobs> jobs_;
    std::unique_ptr<SoakRunner> soak_;
    std::unique_ptr<Display> display_;
    std::unique_ptr<LiveFiles> liveFiles_;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<servicenotify::Notifier> notifier_;
    std::unique_ptr<httpstatus::Server> http_;
    std::chrono::steady_clock::time_point nextHttp_{};
    std::set<int> hintedStations_;  // stations told of --device-map modbus
    int64_t reloads_ = 0, reloadFailures_ = 0;
    std::unique_ptr<mqtt::Client> mqtt_;
    std::unique_ptr<MqttWrites> mqttWrites_;
    // What feedMqtt() handed over last of each tag: the read it came from and its quality.
    struct MqttFed {
        int64_t readMs = -2;
        QString quality;
    };
    std::vector<MqttFed> mqttFed_;
    std::map<int, int> mqttGoodTags_;  // each station's tags last handed over as good
    valueevents::Stream::Subscription mqttSubscription_ = 0;
    int64_t mqttRefreshMs_ = 0;  // when every retained value goes out again
    int64_t mqttSweepMs_ = 0;    // when every tag's quality is looked at again
    bool mqttLinkUp_ = true;     // the device's state at the last sweep
};

#endif
