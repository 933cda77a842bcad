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
#include "recorder.h"
#include "soak_runner.h"
#include "station_stats.h"
#include "tags.h"

#include <QString>

#include <atomic>
#include <memory>
#include <vector>

enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kNoLibrary = 3, kNoDevice = 4, kBadTags = 5 };

// Prints "morvatic-host: message" on stderr and returns code.
int fail(int code, const QString& message);

// Set by SIGINT and SIGTERM.
extern std::atomic<bool> gInterrupted;

class Host {
public:
    Host(const options::Options& opt, std::vector<tags::Tag> tagList, DriverApi& api);
    ~Host();

    int run();

private:
    bool setupDriver(QString* error);
    Exchange::Config exchangeConfig() const;
    // Everything up to polling; kOk when it runs.
    int start();
    void loop();
    void finish();
    int exitCode();
    void handleEvents();
    // The files rewritten every --stats-interval and at exit; false with the reason.
    bool openOutputs(QString* error);
    // The MQTT link, when --mqtt is given; false with the reason.
    bool startMqtt(QString* error);
    // Hands the MQTT link each tag's value and quality and each station's
    // state, as they stand now; the set messages that came go to the writes.
    void feedMqtt();

    const options::Options& opt_;
    std::vector<tags::Tag> tags_;
    DriverApi& api_;
    ExchangeStats stats_;
    std::unique_ptr<Console> console_;
    std::unique_ptr<Exchange> exchange_;
    std::unique_ptr<Jobs> jobs_;
    std::unique_ptr<SoakRunner> soak_;
    std::unique_ptr<Display> display_;
    std::unique_ptr<LiveFiles> liveFiles_;
    std::unique_ptr<Recorder> recorder_;
    bool soakEnded_ = false;
    std::unique_ptr<mqtt::Client> mqtt_;
    std::unique_ptr<MqttWrites> mqttWrites_;
    // What feedMqtt() handed over last of each tag: the read it came from and its quality.
    struct MqttFed {
        int64_t readMs = -2;
        QString quality;
    };
    std::vector<MqttFed> mqttFed_;
    std::vector<int64_t> readFailedMs_;  // each tag's last failed cyclic read, -1: none
    int64_t mqttRefreshMs_ = 0;          // when every retained value goes out again
};

#endif
