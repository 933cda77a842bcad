/*
 * Turns events on the line into timestamped console lines: TX for requests, RX for replies and
 * strays, RESULT, SKIP and notes about a station. The calls the exchange makes test settings_.on
 * themselves, then build the line from the facts passed in; the private helpers add a register
 * name or list strays without testing it again. The one thing carried between calls is
 * skippedFrame_, so holdSkipped() has to run before the skipped() that prints that frame.
 */
#include "tracer.h"

#include "device_map.h"
#include "reply_history.h"
#include "results.h"
#include "wire.h"

namespace {

// The note is appended straight after the reply's description, so each text brings its own leading
// space and None adds nothing.
QString heldNote(reader::Held held)
{
    switch (held) {
    case reader::Held::None: break;
    case reader::Held::Behind: return QStringLiteral(" (held: the station missed a request since its last reply)");
    case reader::Held::Copy: return QStringLiteral(" (held: it repeats another block's recent reply)");
    case reader::Held::AfterNoise: return QStringLiteral(" (held: found at the end of noise)");
    }
    return QString();
}

}  // namespace

QString Tracer::registerNote(const QByteArray& driverFrame) const
{
    // In remote mode the name stays empty without a lookup, and an empty name leaves out the
    // brackets as well.
    const QString reg = settings_.remote ? QString() : devicemap::registerName(driverFrame);
    return reg.isEmpty() ? QString() : QStringLiteral(" [%1]").arg(reg);
}

void Tracer::sent(const QByteArray& frame, const QByteArray& driverFrame, bool probe)
{
    if (!settings_.on) return;
    const QString move = devicemap::describeMove(driverFrame, frame);
    // One arg() call with several strings fills the markers in a single pass, so a percent sign
    // inside an inserted text is not taken for a marker.
    console_.line(QStringLiteral("%1 TX %2  | %3%4%5%6")
                      .arg(Console::timestamp(), wire::hexBytes(frame), wire::describeRequest(frame, settings_.remote),
                           registerNote(driverFrame), move.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(move),
                           probe ? QStringLiteral(" (probe)") : QString()));
}

void Tracer::broadcastSent()
{
    if (settings_.on) console_.line(QStringLiteral("%1 RX (broadcast, no reply awaited)").arg(Console::timestamp()));
}

// Does not test settings_.on: received() and drained() do so before calling it.
void Tracer::strays(const reader::Collected& got, const QString& what)
{
    for (const reader::Stray& stray : got.strays)
        console_.line(QStringLiteral("%1 RX %2  | %3: %4")
                          .arg(Console::timestamp(), wire::hexBytes(stray.bytes, stray.length), what,
                               wire::describeReply(stray.bytes)));
    // strayCount may exceed the strays kept in the list. With 12 counted and 8 kept, eight lines
    // are followed by one saying "4 more strays".
    if (got.strayCount > got.strays.size())
        console_.line(QStringLiteral("%1 RX (%2 more strays)  | %3")
                          .arg(Console::timestamp())
                          .arg(got.strayCount - got.strays.size())
                          .arg(what));
}

void Tracer::received(const reader::Collected& got)
{
    if (!settings_.on) return;
    strays(got, QStringLiteral("stray, discarded"));
    // Glued is tested first, so it gets this line whatever the reply holds. gluedLength lets
    // hexBytes() state the full byte count when it is more than the bytes shown.
    if (got.end == reader::End::Glued)
        console_.line(QStringLiteral("%1 RX %2  | glued: no frame gap after the reply, handed over as a wrong length")
                          .arg(Console::timestamp(), wire::hexBytes(got.reply, got.gluedLength)));
    else if (got.reply.isEmpty())
        console_.line(
            QStringLiteral("%1 RX (nothing within %2 ms)").arg(Console::timestamp()).arg(settings_.timeoutMs));
    else
        console_.line(QStringLiteral("%1 RX %2  | %3%4%5")
                          .arg(Console::timestamp(), wire::hexBytes(got.reply), wire::describeReply(got.reply),
                               got.end == reader::End::Timeout ? QStringLiteral(" (incomplete at timeout)") : QString(),
                               heldNote(got.held)));
}

void Tracer::drained(const reader::Collected& drained)
{
    if (settings_.on) strays(drained, QStringLiteral("stray, discarded while draining the line"));
}

void Tracer::result(int code, int exceptionCode)
{
    if (settings_.on)
        console_.line(QStringLiteral("%1 RESULT %2 %3")
                          .arg(Console::timestamp())
                          .arg(code)
                          .arg(results::resultWords(code, exceptionCode)));
}

void Tracer::holdSkipped(const QByteArray& frame, int length)
{
    // Keeps its own QByteArray, so the caller may reuse the frame; a length beyond its end keeps
    // all of it. The value stays until the next holdSkipped().
    if (settings_.on) skippedFrame_ = frame.left(length);
}

// One line for a frame finished unsent, with the result its repeats ended
// in; not a TX or RESULT line, since nothing went out.
void Tracer::skipped(int code, int station)
{
    if (!settings_.on) return;
    // The first arg() fills %1 to %4; each later one fills the lowest marker left, so station,
    // code and words must stay in this order.
    console_.line(QStringLiteral("%1 SKIP %2  | %3%4 (skipped: station %5 demoted; result %6 %7)")
                      .arg(Console::timestamp(), wire::hexBytes(skippedFrame_),
                           wire::describeRequest(skippedFrame_, settings_.remote), registerNote(skippedFrame_))
                      .arg(station)
                      .arg(code)
                      .arg(results::resultWords(code)));
}

void Tracer::doubt(int station, const QString& evidence)
{
    if (settings_.on)
        console_.line(QStringLiteral("%1 station %2 in doubt for %3 s: %4")
                          .arg(Console::timestamp())
                          .arg(station)
                          .arg(history::kDoubtWindow.count())
                          .arg(evidence));
}

void Tracer::probeMissed(int station, stationstats::WallClock::time_point until)
{
    if (settings_.on)
        console_.line(QStringLiteral("%1 probe of station %2 got nothing: off scan until %3")
                          .arg(Console::timestamp())
                          .arg(station)
                          .arg(stationstats::isoTime(until, 3)));
}
