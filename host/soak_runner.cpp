/*
 * Runs the soak on top of the driver and the exchange. start() hooks the ledger into the exchange,
 * and step(), called repeatedly by the main loop, starts the writer and reader threads, reports
 * progress, stops the writer after the wanted number of exchanges and waits for the line to
 * settle. The writer feeds the ledger, the exchange hooks tell it the results, and step() drains
 * closed writes into the accounting file. The threads are steered by atomic flags.
 */
#include "soak_runner.h"

#include "channels.h"
#include "image.h"

#include <QTextStream>

#include <chrono>

using tags::Tag;

// Only references are kept, so everything passed in must outlive the runner.
SoakRunner::SoakRunner(const options::Options& opt, const std::vector<Tag>& tagList, const DriverApi& api,
                       const ExchangeStats& stats, Console& console, Exchange& exchange)
    : opt_(opt), tags_(tagList), api_(api), stats_(stats), console_(console), exchange_(exchange)
{
}

// Destroying a std::thread that is still joinable ends the process, so both are joined first.
SoakRunner::~SoakRunner() { stopThreads(); }

bool SoakRunner::start(QString* error)
{
    if (!opt_.accountingFile.isEmpty()) {
        accounting_.setFileName(opt_.accountingFile);
        if (!accounting_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
            *error = QStringLiteral("cannot write %1: %2").arg(opt_.accountingFile, accounting_.errorString());
            return false;
        }
    }
    // A tag is known by its index in tags_ from here on: in writable_, in the ledger and when the
    // accounting line is made.
    for (size_t i = 0; i < tags_.size(); ++i) {
        const Tag& tag = tags_[i];
        // Short writes only: the driver's write list holds 1024 requests.
        if (tags::isWritable(tag.area) && soak::requestsFor(tag, opt_.blockSize) <= 64) writable_.push_back(i);
    }
    // Having nothing to write is an error only if writes were asked for; a soak that only reads
    // may go on.
    if (opt_.soakWritesPerS > 0 && writable_.empty()) {
        *error = QStringLiteral("--soak-writes: no writable tag of at most 64 requests");
        return false;
    }
    // Created before the hooks below, which use it without a check. They capture this, so the
    // exchange must not call them once the runner is gone.
    ledger_ = std::make_unique<soak::WriteLedger>(opt_.multiStation, kWriteChannel);
    exchange_.beforeDataCom = [this] { ledger_->exchangeStarts(); };
    exchange_.onResult = [this](const Finished& f) {
        ledger_->result(f.result, f.request.channel, f.request.requestTag, f.request.station);
    };
    return true;
}

void SoakRunner::writerLoop()
{
    using namespace std::chrono;
    // 4 writes a second give 250000 µs. The divisor is not zero because step() starts this thread
    // only for a positive rate.
    const auto interval = microseconds(1000000 / opt_.soakWritesPerS);
    auto due = steady_clock::now();
    long serial = 0;
    size_t turn = 0;
    while (writing_) {
        const auto now = steady_clock::now();
        if (now < due) {
            // Short sleeps, so that the stop is seen soon.
            std::this_thread::sleep_for(std::min<steady_clock::duration>(due - now, milliseconds(50)));
            continue;
        }
        // Behind after a stall: go on from now rather than catch up in a burst.
        due = std::max<steady_clock::time_point>(due, now - interval) + interval;
        // Makes at most one write per due time, to the first tag from turn on that has no open
        // write. With three tags, turn 1 and the tag at 1 still open, the one at 2 is written and
        // turn becomes 0. If all are open, this time passes without a write and the serial is not
        // used up. Only this thread opens writes, so a tag found free stays free until
        // makeWrite().
        for (size_t k = 0; k < writable_.size(); ++k) {
            const size_t t = writable_[(turn + k) % writable_.size()];
            if (ledger_->isOpen(t)) continue;
            turn = (turn + k + 1) % writable_.size();
            makeWrite(t, serial++);
            break;
        }
    }
}

void SoakRunner::makeWrite(size_t tagIndex, long serial)
{
    const Tag& tag = tags_[tagIndex];
    QByteArray bytes = soak::writeBytes(tag, serial);
    const int station = opt_.multiStation ? tag.station : opt_.slave;
    // Must come before the driver call, which needs the id as its request tag and whose results
    // may arrive before it returns.
    const int id = ledger_->queueing(tagIndex, station, soak::requestsFor(tag, opt_.blockSize), bytes);
    // Copies, because the driver takes pointers to non-const strings and the tag is const.
    QString label = tag.label;
    QString text = tag.addressText;
    const int r = api_.SetRegisterData(&label, tag.area, &text, tag.station, &bytes, tag.units(), kWriteChannel, id);
    // Before the wake, so that an exchange started by it gets a later sequence number than this
    // write.
    ledger_->queued(id, r != 0);
    exchange_.wake();
}

// Reads every tag that has been read from the PLC, as fast as a millisecond
// between rounds allows, and counts paired values that are torn.
void SoakRunner::readerLoop()
{
    while (reading_) {
        for (size_t i = 0; i < tags_.size(); ++i) {
            // Negative means the tag has not been read yet, so there is no value to check.
            if (exchange_.lastReadMs(i) < 0) continue;
            const Tag& tag = tags_[i];
            const QByteArray b = readTagBytes(api_, tag);
            reads_++;
            // The counter rises for every torn value, but only the first five are printed. Even
            // one makes passed() false.
            if (soak::isPaired(tag) && soak::pairTorn(tag, b) && torn_++ < 5)
                console_.message(
                    QStringLiteral("SOAK torn value: %1 = %2").arg(tag.label, tags::formatValues(tag, b).join(",")));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void SoakRunner::stopThreads()
{
    // Both flags fall before either join, so the threads wind down together. A second call does
    // nothing, since joined threads are no longer joinable.
    writing_ = false;
    reading_ = false;
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
}

void SoakRunner::writeAccounting()
{
    // Taken even without an accounting file, or the ledger's list would grow for the whole run.
    const std::vector<soak::Closed> closed = ledger_->takeClosed();
    if (!accounting_.isOpen()) return;
    QTextStream out(&accounting_);
    for (const soak::Closed& c : closed) out << soak::accountingLine(c, tags_[c.tag]) << '\n';
}

QString SoakRunner::figures() const
{
    const soak::Counts n = ledger_->counts();
    return QStringLiteral("exchanges %1, writes made %2, done %3, failed %4, dropped %5, unconfirmed %6, refused %7, "
                          "lost %8, open %9, strays %10; reads %11, torn %12")
        .arg(stats_.exchanges.load())
        .arg(n.made)
        .arg(n.done)
        .arg(n.failed)
        .arg(n.dropped)
        .arg(n.unconfirmed)
        .arg(n.refused)
        .arg(n.lost)
        .arg(n.open)
        .arg(n.strays)
        .arg(reads_.load())
        .arg(torn_.load());
}

bool SoakRunner::passed() const
{
    const soak::Counts n = ledger_->counts();
    // Failed and dropped writes do not count against the soak: faults are expected, and those
    // writes are accounted for.
    return !failed_ && settled_ && !n.lost && !n.strays && !n.refused && !n.open && !n.unconfirmed && !torn_;
}

void SoakRunner::finish()
{
    // Also runs its course after a settle timeout, since settled_ is still false then.
    if (settled_) return;
    ledger_->stop();
    writeAccounting();
    console_.message(
        QStringLiteral("SOAK stopped before it settled: %1 writes not confirmed").arg(ledger_->counts().unconfirmed));
}

// Writes and reads start after the first read cycle. After the soak's
// exchanges the writer stops; the soak ends once three read cycles in a row
// went without a repeat or failure and began after the stop (every request
// the driver still held has gone out by then, and every block has been read
// since), or fails when they do not come in time.
bool SoakRunner::step()
{
    writeAccounting();
    const int64_t now = Console::uptimeMs();
    if (!started_) {
        if (!exchange_.firstCycleDone()) return true;
        started_ = true;
        writing_ = opt_.soakWritesPerS > 0;
        reading_ = opt_.soakReads;
        if (writing_) writer_ = std::thread([this] { writerLoop(); });
        if (reading_) reader_ = std::thread([this] { readerLoop(); });
        nextProgressMs_ = now + 5000;
    }
    if (now >= nextProgressMs_) {
        console_.message(QStringLiteral("SOAK %1").arg(figures()));
        nextProgressMs_ = now + 5000;
    }
    if (settling_) return settle(now);
    if (stats_.exchanges.load() < opt_.soakExchanges) return true;
    // The writer is joined before the cycle count is taken, so no write can be queued after the
    // point from which the clean cycles are counted.
    writing_ = false;
    if (writer_.joinable()) writer_.join();
    settling_ = true;
    settleFromCycle_ = stats_.cycles.load();
    settleDeadlineMs_ = now + int64_t(opt_.soakSettleS * 1000);
    console_.message(QStringLiteral("SOAK %1 exchanges made: writer stopped, waiting for clean read cycles")
                         .arg(stats_.exchanges.load()));
    return true;
}

bool SoakRunner::settle(int64_t now)
{
    // The clean count alone could be met by cycles from before the stop, so the total must have
    // grown by three as well: stopped at 40, it needs 43.
    if (stats_.cycles.load() >= settleFromCycle_ + 3 && stats_.cleanCycles.load() >= 3) {
        // Closes the remaining writes first, so that writeAccounting() below still puts them in
        // the file.
        ledger_->settle();
        settled_ = true;
        writeAccounting();
        console_.message(QStringLiteral("SOAK settled after %1 clean read cycles").arg(stats_.cleanCycles.load()));
        return false;
    }
    // Tested after the success case, so clean cycles seen on the first pass beyond the deadline
    // still count as settled.
    if (now <= settleDeadlineMs_) return true;
    console_.message(QStringLiteral("SOAK no three clean read cycles within %1 s after the soak's exchanges "
                                    "(are the faults still on?)")
                         .arg(opt_.soakSettleS));
    failed_ = true;
    return false;
}
