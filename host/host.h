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
#include "options.h"
#include "recorder.h"
#include "soak_runner.h"
#include "station_stats.h"
#include "tags.h"
#include "value_events.h"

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
    bool soakEnded_ = false;
};

#endif
