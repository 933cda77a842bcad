// The soak: a writer thread makes queued writes to the writable tags in
// turn (never two open writes to one tag, so that the driver never merges
// them), a reader thread reads every tag, and the ledger accounts for each
// write from the exchange thread's view of every result.
#ifndef MORVATIC_HOST_SOAK_RUNNER_H
#define MORVATIC_HOST_SOAK_RUNNER_H

#include "console.h"
#include "driver_api.h"
#include "exchange.h"
#include "options.h"
#include "soak.h"
#include "tags.h"

#include <QFile>
#include <QString>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

class SoakRunner {
public:
    SoakRunner(const options::Options& opt, const std::vector<tags::Tag>& tagList, const DriverApi& api,
               const ExchangeStats& stats, Console& console, Exchange& exchange);
    ~SoakRunner();

    // Opens the accounting file and hooks the ledger into the exchange;
    // false with the message when it cannot.
    bool start(QString* error);
    // One pass of the host's main loop: false when the soak is over.
    bool step();
    void stopThreads();
    // After the exchange has ended: a soak stopped before it settled
    // accounts for its open writes as unconfirmed.
    void finish();
    // Whether the soak ended clean: settled, and nothing lost, stray,
    // refused, open or torn.
    bool passed() const;
    QString figures() const;

private:
    void writerLoop();
    void makeWrite(size_t tag, long serial);
    void readerLoop();
    void writeAccounting();
    bool settle(int64_t now);

    const options::Options& opt_;
    const std::vector<tags::Tag>& tags_;
    const DriverApi& api_;
    const ExchangeStats& stats_;
    Console& console_;
    Exchange& exchange_;

    std::unique_ptr<soak::WriteLedger> ledger_;
    std::vector<size_t> writable_;  // the writable tags, written in turn
    std::thread writer_, reader_;
    std::atomic<bool> writing_{false}, reading_{false};
    std::atomic<int64_t> reads_{0}, torn_{0};
    bool started_ = false;
    bool settling_ = false;
    bool settled_ = false;
    bool failed_ = false;
    int64_t settleFromCycle_ = 0;
    int64_t settleDeadlineMs_ = 0;
    int64_t nextProgressMs_ = 0;
    QFile accounting_;
};

#endif
