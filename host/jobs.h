// The host's own requests: writes, each confirmed by a one-shot read of the
// same tag, and one-shot reads, each ended by its completion callback.
#ifndef MORVATIC_HOST_JOBS_H
#define MORVATIC_HOST_JOBS_H

#include "console.h"
#include "driver_api.h"
#include "exchange.h"
#include "options.h"
#include "tags.h"
#include "write_drops.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

// The writeMode with which SetRegisterData writes the image only: any but
// kWriteModeQueued.
constexpr int32_t kWriteModeImageOnly = 0;

// Words of a write request at most: the registers Write Multiple Registers
// carries.
constexpr int kMaxWriteWords = 123;

// Words of each write request for a tag whose values are valueWords words
// wide (0 for bits), so that no value is cut across two requests, which a
// PLC may apply apart: the most whole values within the block size, or one
// value alone when it is wider. 0 when one value exceeds a request.
int writeFrameWords(int valueWords, int blockSize);

// A completion callback as the driver made it.
struct Completion {
    int callbackChannel, channel, requestTag, status;
};

class Jobs {
public:
    Jobs(const options::Options& opt, const std::vector<tags::Tag>& tagList, const DriverApi& api, ComInfo& settings,
         Console& console, Exchange& exchange, const ExchangeStats& stats);

    // Writes from --write and the values after the device, one-shot reads
    // from --once; false with the message when one names no tag or cannot be
    // written.
    bool add(QString* error);
    bool any() const { return !writes_.empty() || !onceTags_.empty(); }
    bool hasWrites() const { return !writes_.empty(); }

    void queueOnceReads();
    void startWrites();
    bool writesStarted() const { return writesStarted_; }

    void onFinished(const Finished& f);
    void onCompletion(const Completion& c);
    // Gives up on requests the driver dropped.
    void checkDeadlines();
    // While the device path names another device, every open write and
    // one-shot read fails: none of them is to reach that line.
    void checkDevice();
    bool allDone() const;
    // Reports every write and one-shot read still open at the run's end as
    // not confirmed.
    void reportUnfinished();
    int failures() const { return failures_; }
    // The first failure's message, for the reason of the exit status.
    const QString& firstFailure() const { return firstFailure_; }

private:
    struct WriteJob {
        size_t tag;
        QStringList values;
        QByteArray bytes;
        int id = -1;
        int unitsQueued = 0;  // bits or words handed to the driver so far
        int piecesLeft = 0;   // requests of the current part not yet finished
        int failedCode = 0;
        int failedException = -1;  // the exception reply that failedCode came with; -1: none
        QString failedReason;      // its station was off scan: why
        bool started = false;
        bool done = false;
        int readbackId = -1;
        int64_t deadlineMs = 0;
        drops::Queued queued;    // the part in the driver's list
        bool pending = false;    // its value may be in the image, unconfirmed
        QByteArray imageBefore;  // the tag's image before it
    };
    struct OnceJob {
        size_t tag;
        int id = -1;
        bool done = false;
        int64_t deadlineMs = 0;
        int writeJob = -1;     // a write's read-back
        QString failedReason;  // a block failed while its station was off scan: why
    };

    bool findTag(const QString& label, size_t* index) const;
    bool addWrite(size_t tag, const QStringList& values, QString* error);
    int onceTimeoutMs() const;
    // Queues a one-shot read of a tag; -1 when the driver refused it.
    int queueOnce(size_t tag, int writeJob);
    void startWrite(WriteJob& job);
    void queueChunk(WriteJob& job);
    int frameUnits(const tags::Tag& tag) const;
    bool handOver(const WriteJob& job, int first, int units, const QByteArray& bytes, const QString& text);
    bool queueFrames(const WriteJob& job, int first, int units, const QByteArray& bytes, const QString& text, int mode);
    void onOnceBlock(const Finished& f);
    void onWritePiece(size_t w, const Finished& f);
    void finishWrite(size_t w);
    void checkReadBack(WriteJob& w, const tags::Tag& tag, const QStringList& values);
    void failed(const QString& message);
    // Why a request to the tag fails at once: the device is refused or the
    // station is off scan; empty when it can go.
    QString refusedReason(const tags::Tag& tag) const;
    int stationOf(const tags::Tag& tag) const { return opt_.multiStation ? tag.station : opt_.slave; }
    // The writes whose queued requests the driver dropped with the failure fail.
    void dropAfterFailure(const Finished& f);
    void failWrite(WriteJob& job, const QString& message);
    void confirmWrite(WriteJob& job);
    // The driver puts a written value into its image before the PLC has
    // confirmed it: in direct mode at once, queued when it builds the frame,
    // or at once while the line is failing. The tag's value is marked
    // pending while a write is unconfirmed, and goes back to the last read
    // value when the write fails, unless a read has replaced it since.
    // markPending keeps the image as it was before the write.
    void markPending(WriteJob& job);
    void endPending(WriteJob& job, bool revert);
    // Puts bytes into the driver's image only, as a direct write does.
    void writeImage(const tags::Tag& tag, QByteArray bytes, int units, int id);

    const options::Options& opt_;
    const std::vector<tags::Tag>& tags_;
    const DriverApi& api_;
    ComInfo& settings_;  // the host's record; writeMode switched for an image write
    Console& console_;
    Exchange& exchange_;
    const ExchangeStats& stats_;
    std::vector<WriteJob> writes_;
    std::vector<int> pendingWrites_;  // per tag
    QString deviceRefused_;           // the refusal the open requests were failed for
    std::vector<OnceJob> onces_;
    std::vector<size_t> onceTags_;
    int nextId_ = 0;
    bool writesStarted_ = false;
    int failures_ = 0;
    QString firstFailure_;
};

#endif
