// The exchange thread: the one thread that calls ComCommunication and
// DataCom, strictly one after the other, and owns the serial port.
#ifndef MORVATIC_HOST_EXCHANGE_H
#define MORVATIC_HOST_EXCHANGE_H

#include "console.h"
#include "demotion.h"
#include "device_map.h"
#include "drain.h"
#include "driver_api.h"
#include "framing.h"
#include "link.h"
#include "reply_history.h"
#include "reply_reader.h"
#include "results.h"
#include "station_stats.h"
#include "tag_index.h"
#include "tags.h"
#include "tracer.h"
#include "transport_link.h"
#include "value_events.h"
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
    std::atomic<int64_t> framesSent{0};
    std::atomic<int64_t> framesSkipped{0};  // frames of demoted stations finished without being sent
    std::atomic<int64_t> demotions{0};
    std::atomic<int64_t> goodReplies{0};  // exchanges that ended in 1 or 100
    std::atomic<int64_t> broadcasts{0};   // frames that wait for no reply
    std::atomic<int64_t> repeats{0};      // result 0 after an attempt that went out
    std::atomic<int64_t> strays{0};       // frames that answer other requests, discarded
    std::atomic<int64_t> cycles{0};       // completed read cycles
    std::atomic<int64_t> lastCycleUs{0};
    std::atomic<int64_t> deviceLosses{0};
    std::atomic<int64_t> reconnects{0};                   // Modbus TCP: new connections tried after one was lost
    std::atomic<int64_t> exchanges{0};                    // DataCom calls for frames that went out
    std::atomic<int64_t> cleanCycles{0};                  // read cycles in a row without a repeat or a reported failure
    std::array<std::atomic<int64_t>, 256> resultCodes{};  // DataCom results by code
    std::array<std::atomic<int64_t>, 256> exceptionReplies{};  // exception replies by code, repeats included
    // Reported failures by outcome (check failed, no reply, wrong length)
    // of local and of remote frames; those whose last reply was an exception
    // by its code instead.
    using FailureCounts = std::array<std::atomic<int64_t>, results::kOutcomeCount>;
    FailureCounts localFailures{}, remoteFailures{};
    std::array<std::atomic<int64_t>, 256> exceptionFailures{};
    std::atomic<int64_t> otherResults{0};
    std::atomic<bool> linkUp{false};
    stationstats::StationStats stations;  // per-station figures

    FailureCounts& failures(bool remote) { return remote ? remoteFailures : localFailures; }
    const FailureCounts& failures(bool remote) const { return remote ? remoteFailures : localFailures; }
};

// A request the driver finished (a result other than 0), for the main thread.
struct Finished {
    int result = 0;
    int exceptionCode = -1;  // the code of the exception reply the last attempt got; -1: none
    RW_VAR request;          // the driver's reply record: a copy of the request, data empty
    QString demotedReason;   // a failure while its station is off scan: why (the station and its last good reply)
    int64_t exchange = 0;    // the DataCom's number: ExchangeStats::exchanges once it was counted
};

class Exchange : public QThread {
public:
    struct Config {
        TransportLink::Config link;
        int timeoutMs = 1000;
        int pollMs = 1000;
        int turnaroundMs = 100;
        // After a request got no reply, what comes for this long is discarded
        // before a different frame goes out (a repeat of the same frame goes
        // at once: a late reply answers it as well).
        int drainMs = 0;
        int reopenMs = 1000;
        wire::Micros requestGap{0};  // silence kept before each request
        bool remote = false;
        // Where the start addresses of Modbus frames go on the wire.
        devicemap::Map deviceMap = devicemap::Map::Plc;
        bool trace = false;
        bool once = false;  // stop at the end of the first read cycle unless keepGoing
        // The settings record the driver was given; retryCount is set back to
        // 0 after each success unless keepRetryCount.
        ComInfo* settings = nullptr;
        bool keepRetryCount = false;
        demotion::Settings demotion;
        // Where the reads, failures, state changes and results go; none when null.
        valueevents::Stream* events = nullptr;
        // Modbus TCP: connect for each read cycle and close after it.
        bool tcpPerCycle = false;
    };
    // Makes the link on the exchange thread; by default a TransportLink for config.link.
    using LinkFactory = std::function<std::unique_ptr<Link>()>;

    // clock: the loop's time, the steady clock when null; it must outlive the exchange.
    Exchange(const DriverApi& api, const Config& config, const std::vector<tags::Tag>& tags, ExchangeStats& stats,
             Console& console, LinkFactory makeLink = {}, LineClock* clock = nullptr);
    ~Exchange() override;

    // Blocks until the first attempt to open the port is over; false with the
    // message when it failed (the thread has ended then).
    bool waitUntilOpened(QString* error);
    void requestStop();
    // Holds the loop between two frames, for the tag list to change under
    // it; true once it is held, false when it was not held within `within`
    // (a device being reopened, a long wait) or has ended. resume() lets it
    // go on, in either case.
    bool pause(std::chrono::milliseconds within);
    void resume();
    // While held: tag i of the new list is tag carried[i] of the old one
    // (-1: a new tag); its reads, facts and pending mark come along. The
    // next cyclic request starts a new read cycle.
    void retag(const std::vector<int>& carried);
    // Cuts short a wait for work: new writes or one-shot reads are queued.
    void wake();
    // Once mode: keep exchanging after the first cycle while true.
    void setKeepGoing(bool keep);
    bool firstCycleDone() const { return firstCycleDone_.load(); }
    // The loop shows progress again by then: the end of the wait or the
    // exchange in hand, and a grace. A loop past it is stuck.
    std::chrono::steady_clock::time_point aliveUntil() const;
    bool finished() const { return done_.load(); }

    // Milliseconds since the start of the program when tag i last came in a
    // good read reply; -1 when never.
    int64_t lastReadMs(size_t tag) const;
    // What the exchange last told of tag i's reads, from any thread.
    valueevents::TagFacts factsOf(size_t tag) const;
    // Why a request to the station would fail at once: empty while it is on scan.
    QString demotedReason(int station) const;
    // Why the line is refused: the path names another device than at the
    // first open (without --accept-new-device); empty otherwise.
    QString deviceRefusedReason() const;
    // Tags whose value in the driver's image may be a write the PLC has not
    // confirmed: the display and the --values file mark them pending.
    void setPending(size_t tag, bool pending);
    bool pending(size_t tag) const;

    // Finished requests since the last call.
    std::vector<Finished> takeFinished();
    // Called (on the exchange thread) whenever something was finished, at
    // the end of the first read cycle, and when the loop has ended.
    std::function<void()> onFinished;
    // Called on the exchange thread right before each DataCom, and after it
    // with each result but a repeat, cyclic reads included: for accounting
    // that must see them in the driver's order.
    std::function<void()> beforeDataCom;
    std::function<void(const Finished&)> onResult;

protected:
    void run() override;

private:
    using Clock = std::chrono::steady_clock;

    // The frame in hand, from one DataCom to the next.
    enum class FrameMode {
        Fresh,    // a new request: its station's demotion decides how it goes
        Repeat,   // the driver repeats a failed frame: it goes out again
        Unsent,   // its station went off scan at an attempt: its repeats are finished unsent
        Skipped,  // its station is off scan: finished unsent, repeats included
    };
    // The read cycle.
    enum class CycleState {
        Unstarted,  // no cyclic request seen yet
        Clean,      // no repeat or failure since the cycle began
        Troubled,   // a repeat or failure since the cycle began
        Ending,     // once mode: the reads end after the frame in hand
        Ended,      // once mode: the read list is empty
    };

    void loop(Link& link);
    // The result code, or -1 when a stop came first.
    int handleFrame(Link& link, Protocol* p);
    // The first attempt to open the port, told to waitUntilOpened().
    bool openFirst(Link& link);
    bool stopRequested();
    // Waits while a pause is asked for; false when a stop came.
    bool holdWhilePaused();
    bool onCyclicRequest(Link& link, const RW_VAR& request);
    // Between read cycles; false when a stop came.
    bool waitForNextCycle(Clock::time_point now);
    bool ensureOpen(Link& link);
    // Records why the line is refused (empty: it is not) and wakes the main thread.
    void noteDevice(const QString& refused);
    bool backOffBeforeConnect();
    bool reopenForCycle(Link& link);
    bool sleepFor(std::chrono::microseconds d, bool wakeable);
    // Promises progress within d from now (plus the grace).
    void promiseProgress(Clock::duration d);
    // The longest one exchange may take: the request gap, a drain, a connect,
    // the response timeout and the longest reply's wire time.
    Clock::duration exchangeBound() const;
    // The result code, or -1 when a stop came before the exchange was done.
    int exchangeOne(Link& link, Protocol* p, bool probe);
    // Hands the frame to DataCom with nothing received, without sending it.
    int finishUnsent(Protocol* p);
    bool sendAndCollect(Link& link, const Protocol& p, bool probe, reader::Collected* got);
    // Before a frame that differs from the last one that got no reply: what
    // still comes of that reply is read and discarded. False on a port failure.
    bool drainBefore(Link& link, const QByteArray& frame);
    void noteLateReplies(const Protocol& p, const QByteArray& frame, Clock::time_point sent,
                         const reader::Collected& got);
    void loseDevice(Link& link, const QString& error);
    // Tells the demotion what one exchange showed of its station.
    void noteOutcome(int station, int result, int exceptionCode, bool answered);
    void reportChange(demotion::Change change, int station);
    // How a result is counted. A frame finished unsent while its station is
    // off scan is counted where it was skipped, never as an exchange, a
    // repeat or a failure.
    enum class Tally {
        Exchange,     // an attempt that went out
        LastAttempt,  // one that took its station off scan: an exchange, not a repeat
        Failure,      // the reported failure of a frame whose repeats were not sent
        Skipped,      // a frame, or a repeat, finished unsent
    };
    void account(const RW_VAR& reply, int exceptionCode, Tally tally);
    void countResult(const results::ResultInfo& info, int code, int exceptionCode);
    // Tags the good read reply covers were read now.
    void markRead(const RW_VAR& request);
    // A read the driver gave up on: the tags it covers failed now.
    void markFailed(const RW_VAR& request, int exceptionCode);
    void publish(const valueevents::Event& event);
    void publishTags(valueevents::Kind kind, const std::vector<size_t>& tags);
    // Counts and traces what came for one request.
    void reportReply(const reader::Collected& got);

    const DriverApi& api_;
    Config config_;
    LinkFactory makeLink_;
    SteadyLineClock steadyClock_;
    LineClock& clock_;
    demotion::Demotion demotion_;
    const std::vector<tags::Tag>& tags_;
    TagIndex tagIndex_;
    ExchangeStats& stats_;
    Console& console_;
    Tracer tracer_;

    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool woken_ = false;
    bool pauseRequested_ = false;
    bool paused_ = false;
    bool openDecided_ = false;
    bool openOk_ = false;
    QString openError_;
    std::atomic<bool> keepGoing_{false};
    std::atomic<bool> firstCycleDone_{false};
    std::atomic<bool> done_{false};
    std::atomic<int64_t> aliveUntilNs_{0};  // aliveUntil() on the steady clock's epoch
    std::unique_ptr<std::atomic<int64_t>[]> lastRead_;
    std::vector<valueevents::TagFacts> facts_;  // guarded by factsMutex_: the pending marks come from the main thread
    mutable std::mutex factsMutex_;
    mutable std::mutex deviceMutex_;
    QString deviceRefused_;  // guarded by deviceMutex_
    // The tags of the reply in hand and their events, kept from reply to reply.
    std::vector<size_t> touched_;
    std::vector<valueevents::Event> outgoing_;
    std::vector<Finished> finished_;

    FrameMode frameMode_ = FrameMode::Fresh;
    // Read cycle: the first cyclic request marks where a cycle starts.
    CycleState cycle_ = CycleState::Unstarted;
    std::array<int, 4> cycleKey_{};
    int64_t cycleFramesSent_ = 0;
    Clock::time_point cycleStart_{};
    Clock::time_point lastActivity_{};
    Clock::time_point requestSent_{};  // when the frame in hand was last sent
    // The last frame sent whose late reply may still come, and until when
    // the line is drained before a different frame.
    drain::Drain drain_;
    reader::Collected received_;     // the last reply; its buffer is kept from exchange to exchange
    history::ReplyHistory history_;  // what each station answered lately, for the reader's doubt

    std::unique_ptr<framing::Framing> framing_;  // the wire format: RTU, or Modbus TCP
    // Modbus TCP: the wait before the next new connection; closed for the
    // wait between read cycles (--tcp-per-cycle).
    static constexpr std::chrono::milliseconds kFirstReconnectDelay{100};
    static constexpr std::chrono::milliseconds kLongestReconnectDelay{5000};
    std::chrono::milliseconds reconnectDelay_ = kFirstReconnectDelay;
    bool closedForCycle_ = false;
};

#endif
