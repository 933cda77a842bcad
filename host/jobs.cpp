#include "jobs.h"

#include "channels.h"
#include "image.h"
#include "results.h"
#include "wire.h"

#include <algorithm>

using tags::Tag;

namespace {

bool succeeded(int result) { return results::decodeResult(result).kind == results::Outcome::Ok; }

QString withReason(const QString& message, const QString& reason)
{
    return reason.isEmpty() ? message : QStringLiteral("%1: %2").arg(message, reason);
}

}  // namespace

int writeFrameWords(int valueWords, int blockSize)
{
    const int block = std::max(1, blockSize);
    if (valueWords <= 1) return block;
    if (valueWords <= block) return block / valueWords * valueWords;
    return valueWords <= kMaxWriteWords ? valueWords : 0;
}

Jobs::Jobs(const options::Options& opt, const std::vector<Tag>& tagList, const DriverApi& api, ComInfo& settings,
           Console& console, Exchange& exchange, const ExchangeStats& stats)
    : opt_(opt), tags_(tagList), api_(api), settings_(settings), console_(console), exchange_(exchange), stats_(stats),
      pendingWrites_(tagList.size(), 0)
{
}

bool Jobs::findTag(const QString& label, size_t* index) const
{
    for (size_t i = 0; i < tags_.size(); ++i) {
        if (tags_[i].label != label) continue;
        *index = i;
        return true;
    }
    return false;
}

bool Jobs::add(QString* error)
{
    for (const QString& w : opt_.writes) {
        const int eq = w.indexOf('=');
        size_t tag = 0;
        if (!findTag(w.left(eq), &tag)) {
            *error = QStringLiteral("--write: no tag \"%1\"").arg(w.left(eq));
            return false;
        }
        if (!addWrite(tag, w.mid(eq + 1).split(','), error)) return false;
    }
    // The -r tag is the last.
    if (!opt_.writeValues.isEmpty() && !addWrite(tags_.size() - 1, opt_.writeValues, error)) return false;
    for (const QString& label : opt_.onceReads) {
        size_t tag = 0;
        if (!findTag(label, &tag)) {
            *error = QStringLiteral("--once: no tag \"%1\"").arg(label);
            return false;
        }
        onceTags_.push_back(tag);
    }
    return true;
}

bool Jobs::addWrite(size_t tagIndex, const QStringList& values, QString* error)
{
    const Tag& tag = tags_[tagIndex];
    WriteJob job;
    job.tag = tagIndex;
    job.values = values;
    if (!tags::encodeValues(tag, values, &job.bytes, error)) return false;
    if (!tags::isWritable(tag.area)) {
        *error = QStringLiteral("%1 lies in area %2, which is read-only").arg(tag.label, tags::areaName(tag.area));
        return false;
    }
    // Remote frames carry the bit or word number without a base.
    const int units = tags::isBitArea(tag.area) ? job.bytes.size() : job.bytes.size() / 2;
    if (frameUnits(tag) == 0) {
        *error = QStringLiteral("%1: a value of %2 words does not fit one write request (at most %3 words)")
                     .arg(tag.label)
                     .arg(tags::valueWords(tag))
                     .arg(kMaxWriteWords);
        return false;
    }
    if (!opt_.remote && !tags::writeReachable(tag, units, opt_.deviceMap, opt_.wireWrap, error)) return false;
    writes_.push_back(job);
    return true;
}

int Jobs::onceTimeoutMs() const
{
    if (opt_.onceTimeoutMs > 0) return opt_.onceTimeoutMs;
    // The longest wait for the next piece of a write or block of a one-shot
    // read: it may wait behind a read cycle whose every block fails with all
    // its repeats.
    const int perFrame = (opt_.retry + 1) * (opt_.timeoutMs + 50);
    return std::max(5000, 4 * perFrame + opt_.pollMs);
}

void Jobs::failed(const QString& message)
{
    console_.message(message);
    if (failures_++ == 0) firstFailure_ = message;
}

QString Jobs::refusedReason(const Tag& tag) const
{
    const QString device = exchange_.deviceRefusedReason();
    return device.isEmpty() ? exchange_.demotedReason(stationOf(tag)) : device;
}

void Jobs::queueOnceReads()
{
    for (size_t tag : onceTags_) queueOnce(tag, -1);
}

int Jobs::queueOnce(size_t tagIndex, int writeJob)
{
    const Tag& tag = tags_[tagIndex];
    RW_VAR rec;
    rec.channel = kOnceChannel;
    rec.requestTag = nextId_++;
    rec.operation = kOperationRead;
    rec.remoteMode = settings_.remoteMode;
    rec.linkId = settings_.localLinkId;
    rec.label = tag.label;
    rec.addressText = tag.addressText;
    rec.area = tag.area;
    rec.station = tag.station;
    rec.count = tag.units();
    OnceJob job;
    job.tag = tagIndex;
    job.id = rec.requestTag;
    job.writeJob = writeJob;
    job.deadlineMs = Console::uptimeMs() + onceTimeoutMs();
    const QString reason = refusedReason(tag);
    if (!reason.isEmpty()) {
        failed(QStringLiteral("one-shot read of %1 failed: %2").arg(tag.label, reason));
        return -1;
    }
    if (api_.AddListOnceReadVar(&rec, 0) == 0) {
        failed(QStringLiteral("one-shot read of %1 refused by the driver").arg(tag.label));
        return -1;
    }
    onces_.push_back(job);
    exchange_.wake();
    return job.id;
}

void Jobs::startWrites()
{
    writesStarted_ = true;
    for (WriteJob& job : writes_) startWrite(job);
}

void Jobs::startWrite(WriteJob& job)
{
    job.started = true;
    job.id = nextId_++;
    console_.message(QStringLiteral("write %1 = %2 queued (%3 mode)")
                         .arg(tags_[job.tag].label, job.values.join(","),
                              opt_.writeMode == options::WriteMode::Direct ? "direct" : "queued"));
    queueChunk(job);
}

// Queues the next part of a write. The driver's write list drops what comes
// beyond 1024 entries without a word, and a queued bit write takes one entry
// a bit, so a long write goes in parts of at most kChunkEntries requests,
// each part once the one before is done.
void Jobs::queueChunk(WriteJob& job)
{
    constexpr int kChunkEntries = 128;
    const Tag& tag = tags_[job.tag];
    const bool bits = tags::isBitArea(tag.area);
    const int frame = frameUnits(tag);
    const int total = bits ? job.bytes.size() : job.bytes.size() / 2;
    const int units = std::min(total - job.unitsQueued, kChunkEntries * frame);
    const int first = tag.address + job.unitsQueued;
    QString text = bits ? QStringLiteral("%1.%2").arg(first / 8).arg(first % 8) : QString::number(2 * first);
    QByteArray bytes = bits ? job.bytes.mid(job.unitsQueued, units) : job.bytes.mid(2 * job.unitsQueued, 2 * units);
    job.deadlineMs = Console::uptimeMs() + onceTimeoutMs();
    const QString reason = refusedReason(tag);
    if (!reason.isEmpty()) {
        failWrite(job, QStringLiteral("write %1 failed: %2").arg(tag.label, reason));
        return;
    }
    markPending(job);
    job.queued = {stationOf(tag), stats_.exchanges.load(), 0};
    if (!handOver(job, first, units, bytes, text)) {
        failWrite(job, QStringLiteral("write to %1 refused by the driver").arg(tag.label));
        return;
    }
    job.unitsQueued += units;
    job.piecesLeft = (units + frame - 1) / frame;
    // Marked once the value may be in the image, so that a reader that sees
    // the mark reads the value again.
    exchange_.setPending(job.tag, true);
    if (opt_.writeMode == options::WriteMode::Direct) queueFrames(job, first, units, bytes, text, 1);
    job.queued.after = stats_.exchanges.load();
    exchange_.wake();
}

// Bits of a request (one coil each), or words: whole values only.
int Jobs::frameUnits(const Tag& tag) const
{
    return tags::isBitArea(tag.area) ? 1 : writeFrameWords(tags::valueWords(tag), opt_.blockSize);
}

// Gives a part to the driver: into its image in direct mode, into its write
// list in queued mode. The driver cuts a queued write every block size from
// its start; where whole values make requests of another size, each request
// is handed over on its own, and one wider than the block size is queued as
// it is, so that the driver's cut never falls inside a value.
bool Jobs::handOver(const WriteJob& job, int first, int units, const QByteArray& bytes, const QString& text)
{
    const Tag& tag = tags_[job.tag];
    const int frame = frameUnits(tag);
    const int block = std::max(1, opt_.blockSize);
    QString label = tag.label;
    const bool asOne = opt_.writeMode == options::WriteMode::Direct || tags::isBitArea(tag.area) || frame == block;
    if (asOne) {
        QByteArray all = bytes;
        QString allText = text;
        return api_.SetRegisterData(&label, tag.area, &allText, tag.station, &all, units, kWriteChannel, job.id) != 0;
    }
    if (frame > block) return queueFrames(job, first, units, bytes, text, 0);
    for (int done = 0; done < units; done += frame) {
        QString pieceText = QString::number(2 * (first + done));
        QByteArray piece = bytes.mid(2 * done, 2 * frame);
        const int count = std::min(frame, units - done);
        if (api_.SetRegisterData(&label, tag.area, &pieceText, tag.station, &piece, count, kWriteChannel, job.id) == 0)
            return false;
    }
    return true;
}

// The write requests themselves, one per coil and one per frame of
// registers, as the frame builders take them: for a direct write, whose
// value is in the image only, and for a queued one that the driver would cut
// inside a value. mode is AddListWriteVar's: 1 appends, 0 queues as the
// driver queues its own. False when the driver took none of them.
bool Jobs::queueFrames(const WriteJob& job, int first, int units, const QByteArray& bytes, const QString& text,
                       int mode)
{
    const Tag& tag = tags_[job.tag];
    const bool bits = tags::isBitArea(tag.area);
    const int frame = frameUnits(tag);
    bool taken = false;
    for (int k = 0; k * frame < units; ++k) {
        RW_VAR rec;
        rec.channel = kWriteChannel;
        rec.requestTag = job.id;
        rec.operation = kOperationWrite;
        rec.remoteMode = settings_.remoteMode;
        rec.linkId = settings_.localLinkId;
        rec.label = tag.label;
        rec.addressText = text;
        rec.area = tag.area;
        rec.station = opt_.multiStation ? tag.station : opt_.slave;
        rec.address = first + k * frame;
        rec.count = bits ? 1 : std::min(frame, units - k * frame);
        rec.data = bytes.mid(bits ? k : 2 * k * frame, bits ? 1 : 2 * rec.count);
        taken = api_.AddListWriteVar(&rec, mode) != 0 || taken;
    }
    return taken;
}

void Jobs::onFinished(const Finished& f)
{
    if (f.request.channel == kOnceChannel) onOnceBlock(f);
    if (f.request.channel == kWriteChannel) {
        for (size_t w = 0; w < writes_.size(); ++w) {
            if (writes_[w].id == f.request.requestTag && !writes_[w].done) {
                onWritePiece(w, f);
                break;
            }
        }
    }
    if (!succeeded(f.result)) dropAfterFailure(f);
}

void Jobs::dropAfterFailure(const Finished& f)
{
    const drops::Failure failure{f.request.station, f.exchange};
    for (WriteJob& job : writes_) {
        if (!job.started || job.done || job.readbackId >= 0 || job.piecesLeft <= 0) continue;
        if (drops::fateOf(job.queued, failure, opt_.multiStation) != drops::Fate::Dropped) continue;
        const QString demoted = exchange_.demotedReason(f.request.station);
        failWrite(job, withReason(QStringLiteral("write %1 failed: dropped by the driver with the pending writes "
                                                 "after a failure of station %2: %3 (%4)")
                                      .arg(tags_[job.tag].label)
                                      .arg(f.request.station)
                                      .arg(f.result)
                                      .arg(results::resultWords(f.result, f.exceptionCode)),
                                  demoted));
    }
}

void Jobs::onOnceBlock(const Finished& f)
{
    if (!succeeded(f.result))
        console_.message(withReason(QStringLiteral("one-shot read block of %1 failed: %2 (%3)")
                                        .arg(f.request.label)
                                        .arg(f.result)
                                        .arg(results::resultWords(f.result, f.exceptionCode)),
                                    f.demotedReason));
    // A request of many blocks is given time as long as blocks come back.
    for (OnceJob& job : onces_) {
        if (job.id != f.request.requestTag || job.done) continue;
        job.deadlineMs = Console::uptimeMs() + onceTimeoutMs();
        if (!f.demotedReason.isEmpty()) job.failedReason = f.demotedReason;
    }
}

void Jobs::onWritePiece(size_t w, const Finished& f)
{
    WriteJob& job = writes_[w];
    --job.piecesLeft;
    if (!succeeded(f.result)) {
        // The driver dropped the rest of its requests with this failure.
        job.failedCode = f.result;
        job.failedException = f.exceptionCode;
        job.failedReason = f.demotedReason;
        finishWrite(w);
        return;
    }
    job.deadlineMs = Console::uptimeMs() + onceTimeoutMs();
    if (job.piecesLeft > 0) return;
    const Tag& tag = tags_[job.tag];
    const int total = tags::isBitArea(tag.area) ? job.bytes.size() : job.bytes.size() / 2;
    if (!job.failedCode && job.unitsQueued < total) {
        queueChunk(job);
        return;
    }
    finishWrite(w);
}

void Jobs::finishWrite(size_t w)
{
    WriteJob& job = writes_[w];
    const Tag& tag = tags_[job.tag];
    if (job.failedCode) {
        failWrite(job, withReason(QStringLiteral("write %1 failed: %2 (%3)")
                                      .arg(tag.label)
                                      .arg(job.failedCode)
                                      .arg(results::resultWords(job.failedCode, job.failedException)),
                                  job.failedReason));
    } else if (tags::readsOtherTable(tag.area)) {
        // These areas are written to the coil and holding tables but read
        // from the input tables: a read cannot confirm the write.
        console_.message(QStringLiteral("write %1 = %2 acknowledged (area %3 reads another table: not read back)")
                             .arg(tag.label, job.values.join(","), tags::areaName(tag.area)));
        confirmWrite(job);
    } else {
        job.readbackId = queueOnce(job.tag, int(w));
        if (job.readbackId >= 0) return;
        job.done = true;
        endPending(job, true);
    }
}

void Jobs::onCompletion(const Completion& c)
{
    if (c.callbackChannel != kCallbackChannel || c.channel != kOnceChannel) {
        console_.message(QStringLiteral("unexpected completion callback (%1, %2, %3, %4)")
                             .arg(c.callbackChannel)
                             .arg(c.channel)
                             .arg(c.requestTag)
                             .arg(c.status));
        return;
    }
    for (OnceJob& job : onces_) {
        if (job.id != c.requestTag || job.done) continue;
        job.done = true;
        const Tag& tag = tags_[job.tag];
        if (c.status != 1) {
            failed(withReason(QStringLiteral("one-shot read of %1 failed (communication failed)").arg(tag.label),
                              job.failedReason));
            if (job.writeJob >= 0) {
                WriteJob& w = writes_[size_t(job.writeJob)];
                endPending(w, true);
                w.done = true;
            }
            return;
        }
        const QStringList values = tags::formatValues(tag, readTagBytes(api_, tag));
        if (job.writeJob >= 0) {
            checkReadBack(writes_[size_t(job.writeJob)], tag, values);
            return;
        }
        console_.message(QStringLiteral("ONCE %1 st %2 %3 = %4")
                             .arg(tag.label)
                             .arg(tag.station)
                             .arg(tags::placeText(tag), tags::withUnit(tag, values.join(","))));
        return;
    }
}

void Jobs::checkReadBack(WriteJob& w, const Tag& tag, const QStringList& values)
{
    Tag written = tag;
    written.count = tags::isBitArea(tag.area) ? w.bytes.size() : w.bytes.size() / (2 * tags::wordsPerValue(tag.type));
    const QStringList expected = tags::formatValues(written, w.bytes);
    const QStringList got = values.mid(0, expected.size());
    const QString line =
        QStringLiteral("write %1 = %2: read back %3, ").arg(tag.label, expected.join(","), got.join(","));
    if (got == expected) {
        console_.message(line + QStringLiteral("ok"));
        confirmWrite(w);
    } else {
        // The read put the PLC's value into the image.
        failWrite(w, line + QStringLiteral("MISMATCH"));
    }
}

void Jobs::failWrite(WriteJob& job, const QString& message)
{
    job.done = true;
    failed(message);
    endPending(job, true);
}

void Jobs::confirmWrite(WriteJob& job)
{
    job.done = true;
    endPending(job, false);
}

void Jobs::markPending(WriteJob& job)
{
    if (job.pending) return;
    job.pending = true;
    job.imageBefore = readTagBytes(api_, tags_[job.tag]);
    ++pendingWrites_[job.tag];
}

void Jobs::endPending(WriteJob& job, bool revert)
{
    if (!job.pending) return;
    job.pending = false;
    const Tag& tag = tags_[job.tag];
    // The parts queued so far are in the image.
    const int units = job.unitsQueued;
    const int written = tags::isBitArea(tag.area) ? units : 2 * units;
    if (revert && units > 0 && readTagBytes(api_, tag).left(written) == job.bytes.left(written))
        writeImage(tag, job.imageBefore.left(written), units, job.id);
    if (--pendingWrites_[job.tag] == 0) exchange_.setPending(job.tag, false);
}

// SetRegisterData reads writeMode at each call and writes the image only
// when it is not the queued mode. The soak's writer thread, the only other
// caller, makes queued writes: the mode is left alone while it may run.
void Jobs::writeImage(const Tag& tag, QByteArray bytes, int units, int id)
{
    if (settings_.writeMode == kWriteModeQueued && opt_.soakWritesPerS > 0) return;
    const int32_t mode = settings_.writeMode;
    settings_.writeMode = kWriteModeImageOnly;
    QString label = tag.label;
    QString text = tag.addressText;
    api_.SetRegisterData(&label, tag.area, &text, tag.station, &bytes, units, kWriteChannel, id);
    settings_.writeMode = mode;
}

void Jobs::checkDeadlines()
{
    const int64_t now = Console::uptimeMs();
    // A request the driver drops (pending writes and one-shot reads go when an
    // exchange fails for good) never finishes; give up on it in time.
    for (WriteJob& job : writes_) {
        if (job.started && !job.done && job.readbackId < 0 && now > job.deadlineMs)
            failWrite(job, QStringLiteral("write %1 not confirmed in time (the driver drops pending writes "
                                          "when an exchange fails for good)")
                               .arg(tags_[job.tag].label));
    }
    for (OnceJob& job : onces_) {
        if (!job.done && now > job.deadlineMs) {
            job.done = true;
            failed(QStringLiteral("one-shot read of %1 not completed in time (the driver drops pending "
                                  "one-shot reads when an exchange fails for good)")
                       .arg(tags_[job.tag].label));
            if (job.writeJob >= 0) {
                WriteJob& w = writes_[size_t(job.writeJob)];
                endPending(w, true);
                w.done = true;
            }
        }
    }
}

bool Jobs::allDone() const
{
    for (const WriteJob& w : writes_)
        if (!w.done) return false;
    for (const OnceJob& o : onces_)
        if (!o.done) return false;
    return true;
}

void Jobs::checkDevice()
{
    const QString reason = exchange_.deviceRefusedReason();
    if (reason == deviceRefused_) return;
    deviceRefused_ = reason;
    if (reason.isEmpty()) return;
    for (WriteJob& job : writes_)
        if (job.started && !job.done)
            failWrite(job, QStringLiteral("write %1 failed: %2").arg(tags_[job.tag].label, reason));
    // A read-back goes with its write, which has failed above.
    for (OnceJob& job : onces_) {
        if (job.done) continue;
        job.done = true;
        if (job.writeJob < 0)
            failed(QStringLiteral("one-shot read of %1 failed: %2").arg(tags_[job.tag].label, reason));
    }
}

void Jobs::reportUnfinished()
{
    if (!writesStarted_ && !writes_.empty())
        failed(QStringLiteral("stopped before the first read cycle was complete: writes not made"));
    for (WriteJob& job : writes_) {
        if (!job.started || job.done) continue;
        failWrite(job, QStringLiteral("write %1 = %2 not confirmed: the run ended %3")
                           .arg(tags_[job.tag].label, job.values.join(","),
                                job.readbackId >= 0 ? QStringLiteral("before its read-back came")
                                                    : QStringLiteral("while it was queued or sent")));
    }
    for (OnceJob& job : onces_) {
        if (job.done || job.writeJob >= 0) continue;
        job.done = true;
        failed(QStringLiteral("one-shot read of %1 not completed: the run ended first").arg(tags_[job.tag].label));
    }
}
