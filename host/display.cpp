/*
 * Runs a thread that turns value events into console output and recorded values. Each pass of
 * loop() collects events through waitForPass(), stores their facts and failure texts per tag, lets
 * refresh() read the tags they touched, and then prints lines or redraws the whole table. The
 * per-tag vectors share the index of the tag list, which is also the index an event carries.
 * stop() must have joined the thread before the subscription is given up, and the destructor keeps
 * that order.
 */
#include "display.h"

#include "image.h"
#include "report.h"
#include "results.h"
#include "station_stats.h"
#include "tag_columns.h"
#include "wire.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iterator>

using tags::Tag;

namespace {

// The signal handler does nothing but set this flag; the next table pass asks for the new size and
// draws, on the display thread.
std::atomic<bool> gResized{false};
extern "C" void onResize(int) { gResized = true; }

struct Size {
    int columns = 80, rows = 24;
};

Size terminalSize()
{
    winsize ws{};
    Size s;
    // With output that is no terminal, or a terminal that reports 0 columns or rows, the size
    // stays 80 by 24.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        s.columns = ws.ws_col;
        s.rows = ws.ws_row;
    }
    return s;
}

QString tagPlace(const Tag& tag)
{
    return QStringLiteral("%1 st %2 %3").arg(tag.label).arg(tag.station).arg(tags::placeText(tag));
}

}  // namespace

// Options, tags, driver, statistics, console and stream are held by reference, so they must
// outlive the display; the destructor still uses the stream.
Display::Display(const options::Options& opt, const std::vector<Tag>& tagList, const DriverApi& api,
                 const ExchangeStats& stats, Console& console, Recorder* recorder, valueevents::Stream& events)
    : opt_(opt), tags_(tagList), api_(api), stats_(stats), console_(console), recorder_(recorder), events_(events),
      subscription_(events.subscribe(unsigned(valueevents::Kind::TagRead) | unsigned(valueevents::Kind::TagFailed) |
                                     unsigned(valueevents::Kind::TagPending))),
      shown_(tagList.size()), facts_(tagList.size()), failures_(tagList.size())
{
}

Display::~Display()
{
    stop();
    events_.unsubscribe(subscription_);
}

void Display::start()
{
    thread_ = std::thread([this] { loop(); });
}

void Display::stop()
{
    // The flag is set before the wake, so that a plain-mode thread roused from its open-ended wait
    // finds it set. The joinable() test lets the destructor call this again after an explicit
    // stop().
    stop_ = true;
    events_.wake(subscription_);
    if (thread_.joinable()) thread_.join();
}

namespace {

// A failure reported for a block that covers the tag: its kind (or the
// exception's name) and its result code in words.
struct FailureText {
    QString words, result;
};

FailureText failureText(const valueevents::TagFacts& facts)
{
    return {valueevents::failureWords(facts),
            QStringLiteral("%1 (%2)")
                .arg(facts.failureResult)
                .arg(results::resultWords(facts.failureResult, facts.failureException))};
}

}  // namespace

void Display::takeEvents(const std::vector<valueevents::Event>& events, std::vector<size_t>* touched)
{
    touched->reserve(events.size());
    for (const valueevents::Event& e : events) {
        // Later events overwrite earlier ones, so the facts are the newest before any tag is read.
        // A tag named twice is also touched twice, but its second refresh() finds the sequence and
        // pending state already taken in and returns false.
        facts_[e.tag] = e.facts;
        if (e.kind == valueevents::Kind::TagFailed) {
            const FailureText text = failureText(e.facts);
            failures_[e.tag] = {e.facts.failedMs, text.words, text.result};
        }
        touched->push_back(e.tag);
    }
}

bool Display::refresh(size_t i, const QString& separator)
{
    Shown& s = shown_[i];
    const valueevents::TagFacts& facts = facts_[i];
    const bool pending = facts.pending;
    // A change of the pending state alone passes this test, even when no new sequence came with
    // it.
    if (facts.sequence == s.sequence && pending == s.pending) return false;
    s.sequence = facts.sequence;
    s.readMs = facts.readMs;
    QByteArray bytes = readTagBytes(api_, tags_[i]);
    // The empty text lets a tag's first read through. A pending value that is confirmed with the
    // same bytes also goes on, so that its "(pending)" mark disappears and valueChanged() can
    // record it now.
    if (bytes == s.bytes && pending == s.pending && !s.text.isEmpty()) return false;
    s.bytes = std::move(bytes);
    s.pending = pending;
    s.text = tags::formatValues(tags_[i], s.bytes).join(separator);
    if (pending) s.text += QStringLiteral(" (pending)");
    return true;
}

// Plain mode waits for the next event; table mode for its next redraw. Plain
// lines of events that come close together are printed together, a pass at
// most every 100 ms.
std::vector<valueevents::Event> Display::waitForPass(bool table, std::chrono::steady_clock::time_point next)
{
    if (table) {
        // This sleep is not cut short by the wake in stop(), which may therefore wait for the rest
        // of the 250 ms spacing.
        if (!stop_) std::this_thread::sleep_until(next);
        return events_.take(subscription_);
    }
    std::vector<valueevents::Event> events =
        events_.waitFor(subscription_, std::chrono::steady_clock::time_point::max());
    if (stop_) return events;
    // After a quiet spell `next` has already passed and the line prints at once; an event 30 ms
    // after the last pass waits another 70 ms and takes along what arrives meanwhile.
    std::this_thread::sleep_until(next);
    std::vector<valueevents::Event> more = events_.take(subscription_);
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return events;
}

void Display::loop()
{
    int64_t lastFrames = 0;
    auto lastTime = std::chrono::steady_clock::now();
    double fps = 0;
    const bool table = console_.mode() == Console::Mode::Table;
    const auto spacing = std::chrono::milliseconds(table ? 250 : 100);
    if (table) {
        std::signal(SIGWINCH, onResize);
        console_.draw(QStringLiteral("\x1b[2J"));
    }
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        const std::vector<valueevents::Event> events = waitForPass(table, next);
        // Read after the wait: once the stop is set, no event comes any more.
        const bool finalPass = stop_;
        const auto now = std::chrono::steady_clock::now();
        // Counted from this pass and not from the planned time, so a slow pass is not followed by
        // a burst of passes to catch up.
        next = now + spacing;
        const double dt = std::chrono::duration<double>(now - lastTime).count();
        // The rate is renewed after at least a second and kept in between: 30 frames in 1.5 s show
        // as 20.0. In plain mode passes come only with events, so dt can be much longer.
        if (dt >= 1.0) {
            const int64_t frames = stats_.framesSent.load();
            fps = double(frames - lastFrames) / dt;
            lastFrames = frames;
            lastTime = now;
        }
        if (table)
            tablePass(fps, events);
        else
            plainPass(events);
        // Leaving only after the pass means the events taken along with the stop are still shown
        // and recorded.
        if (finalPass) break;
    }
}

void Display::plainPass(const std::vector<valueevents::Event>& events)
{
    std::vector<size_t> touched;
    takeEvents(events, &touched);
    for (size_t i : touched) {
        // The comma matters: printPoll() splits the text at it to number the values. The value
        // line also comes before the tag's STATE line.
        if (refresh(i, QStringLiteral(","))) valueChanged(i);
        reportState(i);
    }
}

// A poll of -t/-r/-c prints as mbpoll does, a register or bit a line under
// the station's line, whatever --log says: its values are what was asked for.
void Display::printPoll(const Tag& tag, const QString& text)
{
    QStringList lines{
        QStringLiteral("%1 POLL slave %2 %3").arg(Console::timestamp()).arg(tag.station).arg(tags::areaName(tag.area))};
    const QStringList values = text.split(',');
    const int step = tags::isBitArea(tag.area) ? 1 : tags::wordsPerValue(tag.type);
    // References advance by the registers each value takes: two-word values from reference 5 print
    // as [5], [7] and [9], bits as [5], [6] and [7].
    for (int k = 0; k < values.size(); ++k)
        lines << QStringLiteral("[%1]: %2").arg(tag.reference + qint64(k) * step).arg(values[k]);
    console_.line(lines.join('\n'));
}

// A -1 poll prints every value it read, whatever --log says.
void Display::valueChanged(size_t i)
{
    const Tag& tag = tags_[i];
    if (console_.mode() == Console::Mode::Plain && tag.reference >= 0)
        printPoll(tag, shown_[i].text);
    else if (console_.mode() == Console::Mode::Plain && (opt_.log != options::LogMode::States || opt_.once))
        console_.line(QStringLiteral("%1 VALUE %2 = %3")
                          .arg(Console::timestamp(), tagPlace(tag), tags::withUnit(tag, shown_[i].text)));
    // The recording holds the values the PLC confirmed.
    if (recorder_ && !shown_[i].pending)
        recorder_->value(stationstats::WallClock::now(), tag.label, tag.station,
                         tags::formatValues(tag, shown_[i].bytes));
}

// One line when a tag starts failing and one when it is answered again, not
// one for every failed cycle.
void Display::reportState(size_t i)
{
    Shown& s = shown_[i];
    const valueevents::TagFacts& facts = facts_[i];
    // A failure counts only while it is newer than the last read: failed at 5000 and read at 4800
    // is failing, a read at 5200 ends it. Without any failure failedMs is negative, so a tag that
    // answers from the start prints no line.
    const bool failing = facts.failedMs >= 0 && facts.failedMs > facts.readMs;
    if (failing == s.failing) return;
    s.failing = failing;
    console_.message(failing ? QStringLiteral("STATE %1 failing: %2").arg(tagPlace(tags_[i]), failures_[i].result)
                             : QStringLiteral("STATE %1 ok again").arg(tagPlace(tags_[i])));
}

QString Display::headerLine() const
{
    return QStringLiteral("morvatic-host  %1  %2 baud %3%4%5  %6%7, %8 writes")
        .arg(opt_.device)
        .arg(opt_.line.baud)
        .arg(opt_.line.dataBits)
        .arg(QChar(opt_.line.parity))
        .arg(opt_.line.stopBits)
        .arg(opt_.remote ? "remote frames" : "Modbus RTU")
        .arg(opt_.multiStation ? ", multi-station" : "")
        .arg(opt_.writeMode == options::WriteMode::Direct ? "direct" : "queued");
}

QString Display::statusLine(double fps) const
{
    return QStringLiteral("cycles %1  frames/s %2  cycle %3 ms  link %4  repeats %5  errors: %6")
        .arg(stats_.cycles.load())
        .arg(fps, 0, 'f', 1)
        .arg(double(stats_.lastCycleUs.load()) / 1000.0, 0, 'f', 1)
        .arg(stats_.linkUp ? "up" : "DOWN")
        .arg(stats_.repeats.load())
        .arg(failureSummary(stats_));
}

QString Display::row(size_t i, const std::vector<int>& widths, int64_t now)
{
    const Shown& s = shown_[i];
    const LastFailure& failure = failures_[i];
    // Judged at every redraw against the current time, not when an event comes, so that the age of
    // a silent tag's value still counts.
    const quality::Quality q =
        quality::of(valueevents::qualityFacts(facts_[i]), now, quality::staleAfterMs(opt_.staleAfterS, opt_.pollMs));
    const tagtable::TagState state{tags_[i], s.readMs, s.text, failure.ms, failure.words, now, q};
    return table::tableLine(tagtable::cells(state), tagtable::layout(), widths);
}

void Display::tablePass(double fps, const std::vector<valueevents::Event>& events)
{
    // Moving the cursor home and writing over the old picture avoids the flicker of a full clear,
    // which is done only for a new size.
    QString screen = QStringLiteral("\x1b[H");
    // The flag is cleared before the size is asked, so a resize that arrives during the query
    // leads to another query in the next pass.
    if (gResized.exchange(false) || columns_ == 0) {
        const Size size = terminalSize();
        columns_ = size.columns;
        rows_ = size.rows;
        screen = QStringLiteral("\x1b[2J\x1b[H");
    }
    const int width = columns_;
    // Every tag that was read, shown or not, so that the recording has each
    // change; the rows then show what this pass read.
    std::vector<size_t> touched;
    takeEvents(events, &touched);
    for (size_t i : touched)
        if (refresh(i, QStringLiteral(" "))) valueChanged(i);
    QStringList lines;
    const QStringList stations = stationstats::stationBlock(stats_.stations.snapshot(), width, rows_);
    lines << headerLine() << statusLine(fps) << stations;
    const std::vector<int> widths = table::widthsFor(tagtable::layout(), width);
    lines << table::headLine(tagtable::layout(), widths);
    const QStringList messages = console_.recent();
    const int shown = table::tagRows(rows_, int(tags_.size()), int(messages.size()), int(stations.size()));
    const int64_t now = Console::uptimeMs();
    for (int i = 0; i < shown; ++i) lines << row(size_t(i), widths, now);
    if (size_t(shown) < tags_.size()) lines << QStringLiteral("… %1 more").arg(tags_.size() - size_t(shown));
    // Messages get the rows left over, up to kMessageLines, and the end of the list is taken: with
    // 24 rows and 21 lines used, at most the last 3 appear.
    const int room = std::max(0, rows_ - int(lines.size()));
    lines << messages.mid(std::max(0, int(messages.size()) - std::min(room, table::kMessageLines)));
    // Never more lines than the window, and never a newline after the last
    // line, so that nothing scrolls.
    for (int i = 0; i < std::min(int(lines.size()), rows_); ++i)
        screen += (i ? QStringLiteral("\n") : QString()) + table::cut(lines[i], width) + QStringLiteral("\x1b[K");
    // Each line has erased its own remainder; this erases the rows below, where a longer previous
    // picture would otherwise remain.
    screen += QStringLiteral("\x1b[J");
    console_.draw(screen);
}
