// morvatic-host: the reference host of libMorvatic.so.1. It loads the library
// with dlopen, owns the settings record, runs the exchange on its own thread,
// shows the values from another, and makes writes and one-shot reads.
#include "console.h"
#include "driver_api.h"
#include "exchange.h"
#include "options.h"
#include "soak.h"
#include "tags.h"
#include "wire.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTextStream>

#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <thread>

namespace {

using options::Options;
using tags::Tag;

enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kNoLibrary = 3, kNoDevice = 4, kBadTags = 5 };

// Channels of the host's requests: cyclic reads carry 0 (the rebuilding sets
// it), one-shot reads 1, writes 2. The channel also shifts error codes, so a
// failed write reports 13, 43 or 73.
constexpr int kOnceChannel = 1;
constexpr int kWriteChannel = 2;
constexpr int kCallbackChannel = 7;

std::atomic<bool> gInterrupted{false};
void onSignal(int) { gInterrupted = true; }

// Completion callbacks. The driver calls it inside DataCom with its list lock
// held: record and signal, nothing else.
struct Completion {
    int callbackChannel, channel, requestTag, status;
};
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

// The settings record the driver keeps a pointer to; it outlives the library.
ComInfo gSettings;

int fail(int code, const QString& message)
{
    std::fprintf(stderr, "morvatic-host: %s\n", qPrintable(message));
    return code;
}

QByteArray readValue(const DriverApi& api, const Tag& tag)
{
    QString unused;
    QString text = tag.addressText;
    QByteArray out;
    api.GetRegisterData(&unused, tag.area, &text, tag.station, &out, tag.units());
    return out;
}

QString valueText(const DriverApi& api, const Tag& tag, const QString& separator)
{
    return tags::formatValues(tag, readValue(api, tag)).join(separator);
}

// A tag that no good reply has brought yet shows this instead of the
// image's zeros.
const QString kMissing = QStringLiteral("-");

// A write of values to one tag, followed by a one-shot read that checks them.
struct WriteJob {
    size_t tag;
    QStringList values;
    QByteArray bytes;
    int id = -1;
    int unitsQueued = 0;  // bits or words handed to the driver so far
    int piecesLeft = 0;   // requests of the current part not yet finished
    int failedCode = 0;
    int failedException = -1;  // the exception reply that failedCode came with; -1: none
    bool started = false;
    bool done = false;
    bool ok = false;
    int readbackId = -1;
    int64_t deadlineMs = 0;
};

struct OnceJob {
    size_t tag;
    int id = -1;
    bool done = false;
    bool ok = false;
    int64_t deadlineMs = 0;
    int writeJob = -1;  // a write's read-back
};

class Host {
public:
    Host(const Options& o, std::vector<Tag> t, DriverApi& driver) : opt(o), tagList(std::move(t)), api(driver) {}

    int run();

private:
    bool setupDriver(QString* error);
    void displayLoop();
    QString renderTable(double framesPerSecond);
    QString statusLine(double framesPerSecond);
    QString failureSummary();
    void handleEvents();
    void startWrite(WriteJob& job);
    void queueChunk(WriteJob& job);
    int queueOnce(size_t tag, int writeJob);
    void checkDeadlines();
    bool allJobsDone() const;
    void printSummary();
    bool writeValuesFile(QString* error);
    int onceTimeoutMs() const;

    // Soak
    bool startSoak(QString* error);
    void soakWriterLoop();
    void makeSoakWrite(size_t tag, long serial);
    void soakReaderLoop();
    void stopSoakThreads();
    // One pass of the main loop: false when the soak is over.
    bool soakStep();
    void writeAccounting();
    QString soakFigures();

    const Options& opt;
    std::vector<Tag> tagList;
    DriverApi& api;
    ExchangeStats stats;
    std::unique_ptr<Console> console;
    std::unique_ptr<Exchange> exchange;
    std::atomic<bool> displayStop{false};
    std::vector<WriteJob> writes;
    std::vector<OnceJob> onces;
    int nextId = 0;
    bool writesStarted = false;
    bool anyJobFailed = false;

    std::unique_ptr<soak::WriteLedger> ledger;
    std::vector<size_t> soakTags;  // the writable tags, written in turn
    std::thread soakWriter, soakReader;
    std::atomic<bool> soakWriting{false}, soakReading{false};
    std::atomic<long> soakReads{0}, soakTorn{0};
    bool soakStarted = false;
    bool soakSettling = false;
    bool soakFailed = false;
    long settleFromCycle = 0;
    int64_t settleDeadlineMs = 0;
    int64_t nextProgressMs = 0;
    QFile accounting;
};

int Host::onceTimeoutMs() const
{
    if (opt.onceTimeoutMs > 0) return opt.onceTimeoutMs;
    // The longest wait for the next piece of a write or block of a one-shot
    // read: it may wait behind a read cycle whose every block fails with all
    // its repeats.
    const int perFrame = (opt.retry + 1) * (opt.timeoutMs + 50);
    return std::max(5000, 4 * perFrame + opt.pollMs);
}

bool Host::setupDriver(QString* error)
{
    std::memset(&gSettings, 0, sizeof gSettings);
    gSettings.blockSize = opt.blockSize;
    gSettings.defaultStation = opt.slave;
    gSettings.retryLimit = opt.retry;
    gSettings.retryCount = 0;
    gSettings.multiStation = opt.multiStation ? 1 : 0;
    gSettings.remoteMode = opt.remote ? 1 : 0;
    gSettings.localLinkId = 0;
    gSettings.writeMode = opt.writeMode == options::WriteMode::Queued ? 2 : 0;
    gSettings.callbackChannel = kCallbackChannel;

    api.SetComInfo(&gSettings);
    api.RegistCallBackFuncIntf(&onCompletion, 0);
    api.FlashLocalRegister(0, 0, 0);

    // The library must read the addresses as the host does.
    for (const Tag& tag : tagList) {
        QString text = tag.addressText;
        const int n = api.PLCAddressChangeIntef(tag.area, &text);
        if (n != tag.address) {
            *error = QStringLiteral("the library converts address \"%1\" of area %2 to %3, the host to %4")
                         .arg(tag.addressText)
                         .arg(tag.area)
                         .arg(n)
                         .arg(tag.address);
            return false;
        }
    }
    QList<VarDesc> list;
    for (const Tag& tag : tagList) {
        VarDesc v{};
        v.area = uint8_t(tag.area);
        v.station = uint8_t(tag.station);
        v.addressText = tag.addressText;
        v.label = tag.label;
        v.count = tag.units();
        list.append(v);
    }
    api.ReCreatReadVarList(&list);
    return true;
}

// "exception 2 (illegal data address): 3" for every code counted.
QStringList exceptionCounts(const std::array<std::atomic<long>, 256>& byCode)
{
    QStringList parts;
    for (size_t code = 0; code < byCode.size(); ++code)
        if (const long n = byCode[code].load()) parts << QStringLiteral("%1: %2").arg(wire::exceptionWords(int(code))).arg(n);
    return parts;
}

QString Host::failureSummary()
{
    QStringList parts;
    const bool remote[] = {false, false, false, true, true, true};
    const wire::ResultKind kinds[] = {wire::ResultKind::CheckFailed, wire::ResultKind::NoReply,
                                      wire::ResultKind::WrongLength};
    for (int i = 0; i < 6; ++i) {
        const long n = stats.failures[size_t(i)].load();
        if (n) parts << QStringLiteral("%1: %2").arg(wire::failureWords(kinds[i % 3], remote[i])).arg(n);
    }
    parts << exceptionCounts(stats.exceptionFailures);
    if (stats.otherResults) parts << QStringLiteral("unknown result: %1").arg(stats.otherResults.load());
    return parts.isEmpty() ? QStringLiteral("none") : parts.join("; ");
}

QString Host::statusLine(double fps)
{
    return QStringLiteral("cycles %1  frames/s %2  cycle %3 ms  link %4  repeats %5  errors: %6")
        .arg(stats.cycles.load())
        .arg(fps, 0, 'f', 1)
        .arg(double(stats.lastCycleUs.load()) / 1000.0, 0, 'f', 1)
        .arg(stats.linkUp ? "up" : "DOWN")
        .arg(stats.repeats.load())
        .arg(failureSummary());
}

QString Host::renderTable(double fps)
{
    QString s = QStringLiteral("\x1b[H");
    auto row = [&s](const QString& text) { s += text + QStringLiteral("\x1b[K\n"); };
    row(QStringLiteral("morvatic-host  %1  %2 baud %3%4%5  %6%7, %8 writes")
            .arg(opt.device)
            .arg(opt.line.baud)
            .arg(opt.line.dataBits)
            .arg(QChar(opt.line.parity))
            .arg(opt.line.stopBits)
            .arg(opt.remote ? "remote frames" : "Modbus RTU")
            .arg(opt.multiStation ? ", multi-station" : "")
            .arg(opt.writeMode == options::WriteMode::Direct ? "direct" : "queued"));
    row(statusLine(fps));
    row(QString());
    row(QStringLiteral("%1 %2 %3 %4 %5 %6")
            .arg("label", -16)
            .arg("st", 3)
            .arg("area", -14)
            .arg("address", -8)
            .arg("value", -28)
            .arg("age", 8));
    const int64_t now = Console::uptimeMs();
    for (size_t i = 0; i < tagList.size(); ++i) {
        const Tag& tag = tagList[i];
        const int64_t t = exchange->lastReadMs(i);
        const QString age = t < 0 ? QStringLiteral("-") : QStringLiteral("%1 s").arg(double(now - t) / 1000.0, 0, 'f', 1);
        row(QStringLiteral("%1 %2 %3 %4 %5 %6")
                .arg(tag.label, -16)
                .arg(tag.station, 3)
                .arg(tags::areaName(tag.area), -14)
                .arg(tag.addressText, -8)
                .arg(t < 0 ? kMissing : valueText(api, tag, " "), -28)
                .arg(age, 8));
    }
    row(QString());
    for (const QString& m : console->recent()) row(m);
    s += QStringLiteral("\x1b[J");
    return s;
}

// The display thread: reads values with GetRegisterData while the exchange
// runs. On a terminal it redraws the table; elsewhere it prints each change.
void Host::displayLoop()
{
    std::vector<QString> last(tagList.size());
    long lastFrames = 0;
    auto lastTime = std::chrono::steady_clock::now();
    double fps = 0;
    const bool table = console->mode() == Console::Mode::Table;
    if (table) console->draw(QStringLiteral("\x1b[2J"));
    for (;;) {
        // One more pass after the stop, so that a short run still shows what it read.
        const bool finalPass = displayStop;
        const auto now = std::chrono::steady_clock::now();
        const double dt = std::chrono::duration<double>(now - lastTime).count();
        if (dt >= 1.0) {
            const long frames = stats.framesSent.load();
            fps = double(frames - lastFrames) / dt;
            lastFrames = frames;
            lastTime = now;
        }
        if (table) {
            console->draw(renderTable(fps));
        } else {
            for (size_t i = 0; i < tagList.size(); ++i) {
                if (exchange->lastReadMs(i) < 0) continue;  // nothing read yet
                const QString v = valueText(api, tagList[i], ",");
                if (v != last[i]) {
                    last[i] = v;
                    const Tag& tag = tagList[i];
                    console->line(QStringLiteral("%1 VALUE %2 st %3 %4 %5 = %6")
                                      .arg(Console::timestamp(), tag.label)
                                      .arg(tag.station)
                                      .arg(tags::areaName(tag.area), tag.addressText, v));
                }
            }
        }
        if (finalPass) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(table ? 250 : 100));
    }
}

// Queues a one-shot read of a tag; -1 when the driver refused it.
int Host::queueOnce(size_t tagIndex, int writeJob)
{
    const Tag& tag = tagList[tagIndex];
    RW_VAR rec;
    rec.channel = kOnceChannel;
    rec.requestTag = nextId++;
    rec.operation = 0;
    rec.remoteMode = gSettings.remoteMode;
    rec.linkId = gSettings.localLinkId;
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
    if (api.AddListOnceReadVar(&rec, 0) == 0) {
        console->message(QStringLiteral("one-shot read of %1 refused by the driver").arg(tag.label));
        anyJobFailed = true;
        return -1;
    }
    onces.push_back(job);
    exchange->wake();
    return job.id;
}

void Host::startWrite(WriteJob& job)
{
    job.started = true;
    job.id = nextId++;
    console->message(QStringLiteral("write %1 = %2 queued (%3 mode)")
                         .arg(tagList[job.tag].label, job.values.join(","),
                              opt.writeMode == options::WriteMode::Direct ? "direct" : "queued"));
    queueChunk(job);
}

// Queues the next part of a write. The driver's write list drops what comes
// beyond 1024 entries without a word, and a queued bit write takes one entry
// a bit, so a long write goes in parts of at most kChunkEntries requests,
// each part once the one before is done.
void Host::queueChunk(WriteJob& job)
{
    constexpr int kChunkEntries = 128;
    const Tag& tag = tagList[job.tag];
    const bool bits = tags::isBitArea(tag.area);
    const int block = std::max(1, opt.blockSize);
    const int total = bits ? job.bytes.size() : job.bytes.size() / 2;
    const int units = std::min(total - job.unitsQueued, bits ? kChunkEntries : kChunkEntries * block);
    const int first = tag.address + job.unitsQueued;
    QString label = tag.label;
    QString text = bits ? QStringLiteral("%1.%2").arg(first / 8).arg(first % 8) : QString::number(2 * first);
    QByteArray bytes = bits ? job.bytes.mid(job.unitsQueued, units) : job.bytes.mid(2 * job.unitsQueued, 2 * units);
    job.deadlineMs = Console::uptimeMs() + onceTimeoutMs();
    const int r = api.SetRegisterData(&label, tag.area, &text, tag.station, &bytes, units, kWriteChannel, job.id);
    if (r == 0) {
        console->message(QStringLiteral("write to %1 refused by the driver").arg(tag.label));
        job.done = true;
        anyJobFailed = true;
        return;
    }
    job.unitsQueued += units;
    job.piecesLeft = bits ? units : (units + block - 1) / block;
    if (opt.writeMode == options::WriteMode::Direct) {
        // Direct mode put the value into the driver's image only; the host
        // queues the write frames itself, one per coil and one per block of
        // registers, as the frame builders take them.
        for (int k = 0; k < job.piecesLeft; ++k) {
            RW_VAR rec;
            rec.channel = kWriteChannel;
            rec.requestTag = job.id;
            rec.operation = 1;
            rec.remoteMode = gSettings.remoteMode;
            rec.linkId = gSettings.localLinkId;
            rec.label = tag.label;
            rec.addressText = text;
            rec.area = tag.area;
            rec.station = opt.multiStation ? tag.station : opt.slave;
            if (bits) {
                rec.address = first + k;
                rec.count = 1;
                rec.data = bytes.mid(k, 1);
            } else {
                rec.address = first + k * block;
                rec.count = std::min(block, units - k * block);
                rec.data = bytes.mid(2 * k * block, 2 * rec.count);
            }
            api.AddListWriteVar(&rec, 1);
        }
    }
    exchange->wake();
}

void Host::handleEvents()
{
    std::vector<Completion> completions;
    {
        std::lock_guard<std::mutex> lock(gEventMutex);
        completions.swap(gCompletions);
        gEventPending = false;
    }
    for (const Finished& f : exchange->takeFinished()) {
        if (f.request.channel != kWriteChannel) {
            if (f.request.channel != kOnceChannel) continue;
            if (wire::decodeResult(f.result).kind != wire::ResultKind::Success)
                console->message(QStringLiteral("one-shot read block of %1 failed: %2 (%3)")
                                     .arg(f.request.label)
                                     .arg(f.result)
                                     .arg(wire::resultWords(f.result, f.exceptionCode)));
            // A request of many blocks is given time as long as blocks come back.
            for (OnceJob& job : onces)
                if (job.id == f.request.requestTag && !job.done) job.deadlineMs = Console::uptimeMs() + onceTimeoutMs();
            continue;
        }
        for (size_t w = 0; w < writes.size(); ++w) {
            WriteJob& job = writes[w];
            if (job.id != f.request.requestTag || job.done) continue;
            if (wire::decodeResult(f.result).kind != wire::ResultKind::Success) {
                job.failedCode = f.result;
                job.failedException = f.exceptionCode;
            }
            job.deadlineMs = Console::uptimeMs() + onceTimeoutMs();
            if (--job.piecesLeft > 0) break;
            const Tag& tag = tagList[job.tag];
            const int total = tags::isBitArea(tag.area) ? job.bytes.size() : job.bytes.size() / 2;
            if (!job.failedCode && job.unitsQueued < total) {
                queueChunk(job);
                break;
            }
            if (job.failedCode) {
                console->message(QStringLiteral("write %1 failed: %2 (%3)")
                                     .arg(tag.label)
                                     .arg(job.failedCode)
                                     .arg(wire::resultWords(job.failedCode, job.failedException)));
                job.done = true;
                anyJobFailed = true;
            } else if (tag.area == 2 || tag.area == 5) {
                // These areas are written to the coil and holding tables but
                // read from the input tables: a read cannot confirm the write.
                console->message(QStringLiteral("write %1 = %2 acknowledged (area %3 reads another table: not read back)")
                                     .arg(tag.label, job.values.join(","), tags::areaName(tag.area)));
                job.done = job.ok = true;
            } else {
                job.readbackId = queueOnce(job.tag, int(w));
                if (job.readbackId < 0) job.done = true;
            }
            break;
        }
    }
    for (const Completion& c : completions) {
        if (c.callbackChannel != kCallbackChannel || c.channel != kOnceChannel) {
            console->message(QStringLiteral("unexpected completion callback (%1, %2, %3, %4)")
                                 .arg(c.callbackChannel)
                                 .arg(c.channel)
                                 .arg(c.requestTag)
                                 .arg(c.status));
            continue;
        }
        for (OnceJob& job : onces) {
            if (job.id != c.requestTag || job.done) continue;
            job.done = true;
            const Tag& tag = tagList[job.tag];
            if (c.status != 1) {
                console->message(QStringLiteral("one-shot read of %1 failed (communication failed)").arg(tag.label));
                anyJobFailed = true;
                if (job.writeJob >= 0) writes[size_t(job.writeJob)].done = true;
                break;
            }
            const QStringList values = tags::formatValues(tag, readValue(api, tag));
            job.ok = true;
            if (job.writeJob < 0) {
                console->message(QStringLiteral("ONCE %1 st %2 %3 %4 = %5")
                                     .arg(tag.label)
                                     .arg(tag.station)
                                     .arg(tags::areaName(tag.area), tag.addressText, values.join(",")));
                break;
            }
            WriteJob& w = writes[size_t(job.writeJob)];
            Tag written = tag;
            written.count = tags::isBitArea(tag.area) ? w.bytes.size() : w.bytes.size() / (2 * tags::wordsPerValue(tag.type));
            const QStringList expected = tags::formatValues(written, w.bytes);
            const QStringList got = values.mid(0, expected.size());
            w.done = true;
            w.ok = got == expected;
            if (w.ok) {
                console->message(QStringLiteral("write %1 = %2: read back %3, ok")
                                     .arg(tag.label, expected.join(","), got.join(",")));
            } else {
                console->message(QStringLiteral("write %1 = %2: read back %3, MISMATCH")
                                     .arg(tag.label, expected.join(","), got.join(",")));
                anyJobFailed = true;
            }
            break;
        }
    }
}

void Host::checkDeadlines()
{
    const int64_t now = Console::uptimeMs();
    // A request the driver drops (pending writes and one-shot reads go when an
    // exchange fails for good) never finishes; give up on it in time.
    for (WriteJob& job : writes) {
        if (job.started && !job.done && job.readbackId < 0 && now > job.deadlineMs) {
            console->message(QStringLiteral("write %1 not confirmed in time (the driver drops pending writes "
                                            "when an exchange fails for good)")
                                 .arg(tagList[job.tag].label));
            job.done = true;
            anyJobFailed = true;
        }
    }
    for (OnceJob& job : onces) {
        if (!job.done && now > job.deadlineMs) {
            console->message(QStringLiteral("one-shot read of %1 not completed in time (the driver drops pending "
                                            "one-shot reads when an exchange fails for good)")
                                 .arg(tagList[job.tag].label));
            job.done = true;
            anyJobFailed = true;
            if (job.writeJob >= 0) writes[size_t(job.writeJob)].done = true;
        }
    }
}

bool Host::allJobsDone() const
{
    for (const WriteJob& w : writes)
        if (!w.done) return false;
    for (const OnceJob& o : onces)
        if (!o.done) return false;
    return true;
}

// The soak: a writer thread makes queued writes to the writable tags in
// turn (never two open writes to one tag, so that the driver never merges
// them), a reader thread reads every tag, and the ledger accounts for each
// write from the exchange thread's view of every result.
bool Host::startSoak(QString* error)
{
    if (!opt.accountingFile.isEmpty()) {
        accounting.setFileName(opt.accountingFile);
        if (!accounting.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
            *error = QStringLiteral("cannot write %1: %2").arg(opt.accountingFile, accounting.errorString());
            return false;
        }
    }
    for (size_t i = 0; i < tagList.size(); ++i) {
        const Tag& tag = tagList[i];
        // Short writes only: the driver's write list holds 1024 requests.
        if (tag.area != 0 && tag.area != 3 && soak::requestsFor(tag, opt.blockSize) <= 64) soakTags.push_back(i);
    }
    if (opt.soakWritesPerS > 0 && soakTags.empty()) {
        *error = QStringLiteral("--soak-writes: no writable tag of at most 64 requests");
        return false;
    }
    ledger = std::make_unique<soak::WriteLedger>(opt.multiStation, kWriteChannel);
    exchange->beforeDataCom = [this] { ledger->exchangeStarts(); };
    exchange->onResult = [this](const Finished& f) {
        ledger->result(f.result, f.request.channel, f.request.requestTag, f.request.station);
    };
    return true;
}

void Host::soakWriterLoop()
{
    using namespace std::chrono;
    const auto interval = microseconds(1000000 / opt.soakWritesPerS);
    auto due = steady_clock::now();
    long serial = 0;
    size_t turn = 0;
    while (soakWriting) {
        const auto now = steady_clock::now();
        if (now < due) {
            // Short sleeps, so that the stop is seen soon.
            std::this_thread::sleep_for(std::min<steady_clock::duration>(due - now, milliseconds(50)));
            continue;
        }
        // Behind after a stall: go on from now rather than catch up in a burst.
        due = std::max<steady_clock::time_point>(due, now - interval) + interval;
        for (size_t k = 0; k < soakTags.size(); ++k) {
            const size_t t = soakTags[(turn + k) % soakTags.size()];
            if (ledger->isOpen(t)) continue;
            turn = (turn + k + 1) % soakTags.size();
            makeSoakWrite(t, serial++);
            break;
        }
    }
}

void Host::makeSoakWrite(size_t tagIndex, long serial)
{
    const Tag& tag = tagList[tagIndex];
    QByteArray bytes = soak::writeBytes(tag, serial);
    const int station = opt.multiStation ? tag.station : opt.slave;
    const int id = ledger->queueing(tagIndex, station, soak::requestsFor(tag, opt.blockSize), bytes);
    QString label = tag.label;
    QString text = tag.addressText;
    const int r = api.SetRegisterData(&label, tag.area, &text, tag.station, &bytes, tag.units(), kWriteChannel, id);
    ledger->queued(id, r != 0);
    exchange->wake();
}

// Reads every tag that has been read from the PLC, as fast as a millisecond
// between rounds allows, and counts paired values that are torn.
void Host::soakReaderLoop()
{
    while (soakReading) {
        for (size_t i = 0; i < tagList.size(); ++i) {
            if (exchange->lastReadMs(i) < 0) continue;
            const Tag& tag = tagList[i];
            const QByteArray b = readValue(api, tag);
            soakReads++;
            if (soak::isPaired(tag) && soak::pairTorn(tag, b) && soakTorn++ < 5)
                console->message(QStringLiteral("SOAK torn value: %1 = %2")
                                     .arg(tag.label, tags::formatValues(tag, b).join(",")));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Host::stopSoakThreads()
{
    soakWriting = false;
    soakReading = false;
    if (soakWriter.joinable()) soakWriter.join();
    if (soakReader.joinable()) soakReader.join();
}

void Host::writeAccounting()
{
    const std::vector<soak::Closed> closed = ledger->takeClosed();
    if (!accounting.isOpen()) return;
    QTextStream out(&accounting);
    for (const soak::Closed& c : closed) out << soak::accountingLine(c, tagList[c.tag]) << '\n';
}

QString Host::soakFigures()
{
    const soak::Counts n = ledger->counts();
    return QStringLiteral("exchanges %1, writes made %2, done %3, failed %4, dropped %5, refused %6, lost %7, "
                          "open %8, strays %9; reads %10, torn %11")
        .arg(stats.exchanges.load())
        .arg(n.made)
        .arg(n.done)
        .arg(n.failed)
        .arg(n.dropped)
        .arg(n.refused)
        .arg(n.lost)
        .arg(n.open)
        .arg(n.strays)
        .arg(soakReads.load())
        .arg(soakTorn.load());
}

// Writes and reads start after the first read cycle. After the soak's
// exchanges the writer stops; the soak ends once three read cycles in a row
// went without a repeat or failure and began after the stop (every request
// the driver still held has gone out by then, and every block has been read
// since), or fails when they do not come in time.
bool Host::soakStep()
{
    writeAccounting();
    const int64_t now = Console::uptimeMs();
    if (!soakStarted) {
        if (!exchange->firstCycleDone()) return true;
        soakStarted = true;
        soakWriting = opt.soakWritesPerS > 0;
        soakReading = opt.soakReads;
        if (soakWriting) soakWriter = std::thread([this] { soakWriterLoop(); });
        if (soakReading) soakReader = std::thread([this] { soakReaderLoop(); });
        nextProgressMs = now + 5000;
    }
    if (now >= nextProgressMs) {
        console->message(QStringLiteral("SOAK %1").arg(soakFigures()));
        nextProgressMs = now + 5000;
    }
    if (!soakSettling) {
        if (stats.exchanges.load() < opt.soakExchanges) return true;
        soakWriting = false;
        if (soakWriter.joinable()) soakWriter.join();
        soakSettling = true;
        settleFromCycle = stats.cycles.load();
        settleDeadlineMs = now + int64_t(opt.soakSettleS * 1000);
        console->message(QStringLiteral("SOAK %1 exchanges made: writer stopped, waiting for clean read cycles")
                             .arg(stats.exchanges.load()));
        return true;
    }
    if (stats.cycles.load() >= settleFromCycle + 3 && stats.cleanCycles.load() >= 3) {
        ledger->settle();
        writeAccounting();
        console->message(QStringLiteral("SOAK settled after %1 clean read cycles").arg(stats.cleanCycles.load()));
        return false;
    }
    if (now > settleDeadlineMs) {
        console->message(QStringLiteral("SOAK no three clean read cycles within %1 s after the soak's exchanges "
                                        "(are the faults still on?)")
                             .arg(opt.soakSettleS));
        soakFailed = true;
        return false;
    }
    return true;
}

void Host::printSummary()
{
    const long sent = stats.framesSent.load();
    const long expecting = sent - stats.broadcasts.load();
    const long good = stats.goodReplies.load() - stats.broadcasts.load();
    const double loss = expecting > 0 ? 100.0 * double(expecting - std::max(0L, good)) / double(expecting) : 0.0;
    QTextStream out(stdout);
    out << "--- morvatic-host summary ---\n";
    out << QStringLiteral("frames sent %1, good replies %2, broadcasts %3, repeated %4, strays discarded %5, "
                          "device losses %6\n")
               .arg(sent)
               .arg(std::max(0L, good))
               .arg(stats.broadcasts.load())
               .arg(stats.repeats.load())
               .arg(stats.strays.load())
               .arg(stats.deviceLosses.load());
    out << QStringLiteral("loss %1% (frames without a good reply)\n").arg(loss, 0, 'f', 1);
    out << QStringLiteral("cycles %1, last cycle %2 ms\n")
               .arg(stats.cycles.load())
               .arg(double(stats.lastCycleUs.load()) / 1000.0, 0, 'f', 1);
    out << QStringLiteral("reported failures: %1\n").arg(failureSummary());
    const QStringList exceptions = exceptionCounts(stats.exceptionReplies);
    out << QStringLiteral("exception replies: %1\n")
               .arg(exceptions.isEmpty() ? QStringLiteral("none") : exceptions.join("; "));
    QStringList codes;
    for (size_t c = 0; c < stats.resultCodes.size(); ++c)
        if (const long n = stats.resultCodes[c].load()) codes << QStringLiteral("%1: %2").arg(c).arg(n);
    out << QStringLiteral("result codes: %1\n").arg(codes.isEmpty() ? QStringLiteral("none") : codes.join(", "));
    if (ledger) out << QStringLiteral("soak: %1\n").arg(soakFigures());
    out.flush();
}

bool Host::writeValuesFile(QString* error)
{
    QFile file(opt.valuesFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        *error = QStringLiteral("cannot write %1: %2").arg(opt.valuesFile, file.errorString());
        return false;
    }
    QTextStream out(&file);
    for (size_t i = 0; i < tagList.size(); ++i) {
        const Tag& tag = tagList[i];
        out << tag.label << ' ' << tag.station << ' ' << tag.area << ' ' << tag.addressText << ' '
            << (exchange->lastReadMs(i) < 0 ? kMissing : valueText(api, tag, ",")) << '\n';
    }
    return true;
}

int Host::run()
{
    QString error;
    if (!setupDriver(&error)) return fail(kNoLibrary, error);

    const bool table = isatty(STDOUT_FILENO) && !opt.plain && !opt.trace;
    console = std::make_unique<Console>(table ? Console::Mode::Table : Console::Mode::Plain);

    Exchange::Config ec;
    ec.link.device = opt.device;
    ec.link.line = opt.line;
    ec.link.rs485 = opt.rs485;
    ec.link.rs485DelayBeforeMs = opt.rs485DelayBeforeMs;
    ec.link.rs485DelayAfterMs = opt.rs485DelayAfterMs;
    ec.timeoutMs = opt.timeoutMs;
    ec.pollMs = opt.pollMs;
    ec.turnaroundMs = opt.turnaroundMs;
    ec.drainMs = opt.drainMs;
    ec.requestGap = wire::requestGap(opt.line, isPseudoTerminal(opt.device), opt.gapUs);
    ec.reopenMs = opt.reopenMs;
    ec.remote = opt.remote;
    ec.trace = opt.trace;
    ec.once = opt.once;
    ec.settings = &gSettings;
    ec.keepRetryCount = opt.keepRetryCount;
    exchange = std::make_unique<Exchange>(api, ec, tagList, stats, *console);
    exchange->onFinished = signalEvent;

    // Jobs from the command line.
    std::map<QString, size_t> byLabel;
    for (size_t i = 0; i < tagList.size(); ++i) byLabel[tagList[i].label] = i;
    auto findTag = [&](const QString& label, size_t* index) {
        const auto it = byLabel.find(label);
        if (it == byLabel.end()) return false;
        *index = it->second;
        return true;
    };
    for (const QString& w : opt.writes) {
        const int eq = w.indexOf('=');
        WriteJob job;
        if (!findTag(w.left(eq), &job.tag)) return fail(kUsage, QStringLiteral("--write: no tag \"%1\"").arg(w.left(eq)));
        job.values = w.mid(eq + 1).split(',');
        writes.push_back(job);
    }
    if (!opt.writeValues.isEmpty()) {
        WriteJob job;
        job.tag = tagList.size() - 1;  // the -r tag is the last
        job.values = opt.writeValues;
        writes.push_back(job);
    }
    for (WriteJob& job : writes) {
        const Tag& tag = tagList[job.tag];
        if (!tags::encodeValues(tag, job.values, &job.bytes, &error)) return fail(kUsage, error);
        if (tag.area == 0 || tag.area == 3)
            return fail(kUsage, QStringLiteral("%1 lies in area %2, which is read-only").arg(tag.label, tags::areaName(tag.area)));
        const int units = tags::isBitArea(tag.area) ? job.bytes.size() : job.bytes.size() / 2;
        const QString problem = opt.remote ? QString() : tags::writeReachProblem(tag, units, opt.wireWrap);
        if (!problem.isEmpty()) return fail(kUsage, problem);
    }
    std::vector<size_t> onceTags;
    for (const QString& label : opt.onceReads) {
        size_t i = 0;
        if (!findTag(label, &i)) return fail(kUsage, QStringLiteral("--once: no tag \"%1\"").arg(label));
        onceTags.push_back(i);
    }
    exchange->setKeepGoing(!writes.empty() || !onceTags.empty());
    if (opt.soakExchanges > 0 && !startSoak(&error)) return fail(kUsage, error);

    exchange->start();
    if (!exchange->waitUntilOpened(&error)) {
        exchange->wait();
        return fail(kNoDevice, error);
    }
    std::thread display([this] { displayLoop(); });
    if (!table)
        console->message(QStringLiteral("polling %1 tags on %2 with %3").arg(tagList.size()).arg(opt.device, api.path));
    for (size_t i : onceTags) queueOnce(i, -1);

    const int64_t endMs = opt.durationS > 0 ? Console::uptimeMs() + int64_t(opt.durationS * 1000) : -1;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(gEventMutex);
            gEventCv.wait_for(lock, std::chrono::milliseconds(50), [] { return gEventPending; });
        }
        handleEvents();
        if (!writesStarted && exchange->firstCycleDone() && Console::uptimeMs() >= int64_t(opt.writeAfterS * 1000)) {
            writesStarted = true;
            for (WriteJob& job : writes) startWrite(job);
        }
        checkDeadlines();
        if (ledger && !soakStep()) break;
        if (gInterrupted) break;
        if (exchange->finished()) break;
        if (endMs >= 0 && Console::uptimeMs() >= endMs) break;
        if (opt.once && exchange->firstCycleDone() && writesStarted && allJobsDone()) break;
    }
    stopSoakThreads();
    exchange->requestStop();
    exchange->wait();
    handleEvents();
    displayStop = true;
    display.join();
    if (table) console->endTable();
    if (!writesStarted && !writes.empty()) {
        console->message(QStringLiteral("stopped before the first read cycle was complete: writes not made"));
        anyJobFailed = true;
    }
    for (const OnceJob& job : onces)
        if (!job.done) {
            console->message(QStringLiteral("one-shot read of %1 still pending at exit").arg(tagList[job.tag].label));
            anyJobFailed = true;
        }
    printSummary();
    if (!opt.valuesFile.isEmpty() && !writeValuesFile(&error)) return fail(kFailed, error);
    long reported = 0;
    for (const auto& n : stats.failures) reported += n.load();
    for (const auto& n : stats.exceptionFailures) reported += n.load();
    if (anyJobFailed) return fail(kFailed, QStringLiteral("a write or one-shot read failed (see above)"));
    if (ledger) {
        const soak::Counts n = ledger->counts();
        if (soakFailed || !soakSettling || n.lost || n.strays || n.refused || n.open || soakTorn)
            return fail(kFailed, QStringLiteral("the soak failed: %1").arg(soakFigures()));
    }
    if (opt.once && !exchange->firstCycleDone()) return fail(kFailed, QStringLiteral("-1: the read cycle was not completed"));
    if (opt.once && reported > 0)
        return fail(kFailed, QStringLiteral("-1: failures reported in the cycle: %1").arg(failureSummary()));
    return kOk;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    const options::ParseResult parsed = options::parse(args);
    const QString program = QFileInfo(app.applicationFilePath()).fileName();
    if (!parsed.error.isEmpty()) return fail(kUsage, parsed.error);
    const Options& opt = parsed.options;
    if (opt.help) {
        std::fputs(qPrintable(options::helpText(program)), stdout);
        return kOk;
    }
    if (opt.version) {
        std::printf("morvatic-host %s\n", MORVATIC_VERSION);
        return kOk;
    }

    std::vector<Tag> tagList;
    if (!opt.tagsFile.isEmpty()) {
        try {
            tagList = tags::readTagFile(opt.tagsFile);
        } catch (const tags::TagFileError& e) {
            return fail(kBadTags, QString::fromStdString(e.what()));
        }
    }
    Options effective = opt;
    // QSerialPort takes a name without a slash for /dev/NAME; a file of that
    // name here is meant instead.
    if (!opt.device.contains('/') && QFileInfo::exists(opt.device)) effective.device = "./" + opt.device;
    for (Tag& t : tagList)
        if (!t.wordOrderGiven) t.wordOrder = opt.wordOrder;
    if (tagList.empty() || !opt.writeValues.isEmpty()) {
        QString error;
        Tag tag = options::commandLineTag(opt, &error);
        if (!error.isEmpty()) return fail(kUsage, QStringLiteral("-t/-r/-c: %1").arg(error));
        for (const Tag& t : tagList)
            if (t.label == tag.label) return fail(kUsage, QStringLiteral("tag label %1 is taken").arg(tag.label));
        tagList.push_back(tag);
    }
    // Remote frames carry the bit or word number without a base.
    for (const Tag& t : tagList) {
        const QString problem = opt.remote ? QString() : tags::readReachProblem(t, opt.wireWrap);
        if (problem.isEmpty()) continue;
        if (t.line > 0) return fail(kBadTags, QStringLiteral("%1:%2: %3").arg(opt.tagsFile).arg(t.line).arg(problem));
        return fail(kUsage, QStringLiteral("-t/-r/-c: %1").arg(problem));
    }
    // Without --multi-station the driver sends every request to one station.
    QSet<int> stations;
    for (const Tag& t : tagList) stations.insert(t.station);
    if (!opt.multiStation) {
        if (stations.size() > 1) {
            QList<int> sorted = stations.values();
            std::sort(sorted.begin(), sorted.end());
            QStringList names;
            for (int s : sorted) names << QString::number(s);
            return fail(kBadTags, QStringLiteral("the tags name stations %1: add --multi-station").arg(names.join(", ")));
        }
        const int only = *stations.begin();
        if (opt.slaveGiven && only != opt.slave)
            return fail(kBadTags, QStringLiteral("the tags name station %1 but -a gives %2").arg(only).arg(opt.slave));
        effective.slave = only;
    }

    DriverApi api;
    const QString error = api.load(opt.library, app.applicationFilePath());
    if (!error.isEmpty()) return fail(kNoLibrary, error);

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    int code = 0;
    {
        Host host(effective, std::move(tagList), api);
        code = host.run();
    }
    // The library stays loaded to the end: the driver object's destructor
    // runs at process exit, after every thread of ours has stopped.
    return code;
}
