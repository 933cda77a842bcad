// The exchange thread: the one thread that calls ComCommunication and
// DataCom, strictly one after the other, and owns the serial port.
#ifndef MORVATIC_HOST_EXCHANGE_H
#define MORVATIC_HOST_EXCHANGE_H

#include "console.h"
#include "driver_api.h"
#include "reply_history.h"
#include "reply_reader.h"
#include "serial_link.h"
#include "station_stats.h"
#include "tags.h"
#include "wire.h"

#include <QThread>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Counters the display and the summary read while the exchange runs.
struct ExchangeStats {
    std::atomic<long> framesSent{0};
    std::atomic<long> goodReplies{0};   // exchanges that ended in 1 or 100
    std::atomic<long> broadcasts{0};    // frames that wait for no reply
    std::atomic<long> repeats{0};       // result 0: the frame goes out again
    std::atomic<long> strays{0};        // frames that answer other requests, discarded
    std::atomic<long> cycles{0};        // completed read cycles
    std::atomic<long> lastCycleUs{0};
    std::atomic<long> deviceLosses{0};
    std::atomic<long> exchanges{0};     // DataCom calls
    std::atomic<long> cleanCycles{0};   // read cycles in a row without a repeat or a reported failure
    std::array<std::atomic<long>, 256> resultCodes{};  // DataCom results by code
    std::array<std::atomic<long>, 256> exceptionReplies{};  // exception replies by code, repeats included
    // Reported failures by kind (check failed, no reply, wrong length) and
    // local / remote; those whose last reply was an exception by its code
    // instead.
    std::array<std::atomic<long>, 6> failures{};
    std::array<std::atomic<long>, 256> exceptionFailures{};
    std::atomic<long> otherResults{0};
    std::atomic<bool> linkUp{false};
    stationstats::StationStats stations;  // per-station figures

    static int failureIndex(wire::ResultKind kind, bool remote);
};

// A request the driver finished (a result other than 0), for the main thread.
struct Finished {
    int result = 0;
    int exceptionCode = -1;  // the code of the exception reply the last attempt got; -1: none
    RW_VAR request;  // the driver's reply record: a copy of the request, data empty
};

class Exchange : public QThread {
public:
    struct Config {
        SerialLink::Config link;
        int timeoutMs = 1000;
        int pollMs = 1000;
        int turnaroundMs = 100;
        int drainMs = 0;  // after a request got no reply, what comes for this long is discarded
        int reopenMs = 1000;
        wire::Micros requestGap{0};  // silence kept before each request
        bool remote = false;
        bool trace = false;
        bool once = false;  // stop at the end of the first read cycle unless keepGoing
        // The settings record the driver was given; retryCount is set back to
        // 0 after each success unless keepRetryCount.
        ComInfo* settings = nullptr;
        bool keepRetryCount = false;
    };

    Exchange(const DriverApi& api, const Config& config, const std::vector<tags::Tag>& tags, ExchangeStats& stats,
             Console& console);
    ~Exchange() override;

    // Blocks until the first attempt to open the port is over; false with the
    // message when it failed (the thread has ended then).
    bool waitUntilOpened(QString* error);
    void requestStop();
    // Cuts short a wait for work: new writes or one-shot reads are queued.
    void wake();
    // Once mode: keep exchanging after the first cycle while true.
    void setKeepGoing(bool keep);
    bool firstCycleDone() const { return firstCycleDone_.load(); }
    bool finished() const { return done_.load(); }

    // Milliseconds since the start of the program when tag i last came in a
    // good read reply; -1 when never.
    int64_t lastReadMs(size_t tag) const;

    // Finished requests since the last call.
    std::vector<Finished> takeFinished();
    // Called (on the exchange thread) whenever something was finished.
    std::function<void()> onFinished;
    // Called on the exchange thread right before each DataCom, and after it
    // with each result but a repeat, cyclic reads included: for accounting
    // that must see them in the driver's order.
    std::function<void()> beforeDataCom;
    std::function<void(const Finished&)> onResult;

protected:
    void run() override;

private:
    // The first attempt to open the port, told to waitUntilOpened().
    bool openFirst(SerialLink& link);
    bool stopRequested();
    bool onCyclicRequest(const RW_VAR& request);
    bool ensureOpen(SerialLink& link);
    bool sleepFor(std::chrono::microseconds d, bool wakeable);
    // The result code, or -1 when a stop came before the exchange was done.
    int exchangeOne(SerialLink& link, Protocol* p);
    bool sendAndCollect(SerialLink& link, const Protocol& p, reader::Collected* got);
    void loseDevice(SerialLink& link, const QString& error);
    void account(const RW_VAR& reply, int exceptionCode);
    // Tags the good read reply covers were read now.
    void markRead(const RW_VAR& request);
    void traceRequest(const QByteArray& frame);
    void traceResult(int code, int exceptionCode);
    // Counts the discarded frames and traces them (what: how they went).
    void reportStrays(const reader::Collected& got, const QString& what);
    // Counts and traces what came for one request.
    void reportReply(const reader::Collected& got);

    const DriverApi& api_;
    Config config_;
    const std::vector<tags::Tag>& tags_;
    ExchangeStats& stats_;
    Console& console_;

    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool woken_ = false;
    bool openDecided_ = false;
    bool openOk_ = false;
    QString openError_;
    std::atomic<bool> keepGoing_{false};
    std::atomic<bool> firstCycleDone_{false};
    std::atomic<bool> done_{false};
    std::unique_ptr<std::atomic<int64_t>[]> lastRead_;
    std::vector<Finished> finished_;

    // Read cycle: the first cyclic request marks where a cycle starts.
    bool haveCycleKey_ = false;
    bool repeating_ = false;
    bool cycleTroubled_ = false;  // a repeat or failure since the cycle began
    bool endCyclicReads_ = false;  // once mode: empty the read list after this exchange
    std::array<int, 4> cycleKey_{};
    std::chrono::steady_clock::time_point cycleStart_{};
    std::chrono::steady_clock::time_point lastActivity_{};
    std::chrono::steady_clock::time_point requestSent_{};  // when the frame in hand was last sent
    reader::Collected received_;  // the last reply; its buffer is kept from exchange to exchange
    history::ReplyHistory history_;  // what each station answered lately, for the reader's doubt
};

#endif
