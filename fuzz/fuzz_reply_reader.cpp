// The reference host's reply collection over a scripted line: any line rate,
// timeout and expected reply (read, write with its echo, remote, any
// length), and arrivals of noise, answers to this request and look-alikes of
// other requests, whole, cut, spoiled or run together, at any times, perhaps
// a flood after them; a station that may be behind, and recent frames of it
// to be repeated. Checks that collecting ends by the deadline and a frame
// gap, that what it hands over as the reply answers the request (a stray
// never does, not even at the timeout) and was followed by a frame gap of
// silence, that a glued frame never goes over with the expected length, that
// what is kept stays within its caps, and that draining the line hands over
// nothing and ends at its end.
#include "fuzz_common.h"
#include "reply_history.h"
#include "reply_reader.h"
#include "scripted_line.h"
#include "wire.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using reader::Clock;
using reader::End;
using scripted::Arrival;
using scripted::ScriptedLine;

constexpr int kMaxArrivals = 24;
constexpr int kMaxRemembered = 8;
constexpr int kMaxFlood = 3000;

// Appends the CRC, low byte first (the reference CRC, not the host's).
QByteArray WithCrc(QByteArray b)
{
    const uint16_t crc = ReferenceCrc(b.constData(), b.size());
    b.append(char(crc & 0xFF));
    b.append(char(crc >> 8));
    return b;
}

wire::LineSettings AnyLine(FuzzedDataProvider& in)
{
    static const int kBauds[] = {1200, 9600, 19200, 38400, 115200};
    static const char kParities[] = {'N', 'E', 'O'};
    return {in.PickValueInArray(kBauds), 8, in.PickValueInArray(kParities), in.ConsumeIntegralInRange(1, 2)};
}

// A request's expectation as the exchange builds it: a read of N values, a
// write with the request's first six bytes to repeat, a remote frame
// (function unknown), or a reply of any length.
wire::Expectation AnyExpectation(FuzzedDataProvider& in)
{
    static const int kFunctions[] = {1, 2, 3, 4, 5, 6, 15, 16};
    wire::Expectation e;
    e.station = in.ConsumeIntegralInRange(0, 3);
    const int kind = in.ConsumeIntegralInRange(0, 3);
    if (kind == 3) {
        e.length = -1;
        e.function = in.ConsumeBool() ? -1 : in.PickValueInArray(kFunctions);
        return e;
    }
    e.function = kind == 2 ? -1 : in.PickValueInArray(kFunctions);
    if (e.function >= 5 || (kind == 2 && in.ConsumeBool())) {
        e.length = 8;
        if (e.function >= 5) {
            QByteArray request = AnyBytes(in, 6);
            request.resize(6);
            request[0] = char(e.station);
            request[1] = char(e.function);
            e.echo = wire::writeEcho(WithCrc(request));
        }
    } else {
        e.length = 5 + in.ConsumeIntegralInRange(0, 40);
    }
    return e;
}

// A frame that answers this request (a read's byte count, a write's echo),
// an exception reply to it, or a look-alike of another station, function or
// length; then perhaps cut short or with one bit flipped.
QByteArray AnyFrame(FuzzedDataProvider& in, const wire::Expectation& e)
{
    const int function = e.function >= 0 ? e.function : in.ConsumeIntegralInRange(1, 16);
    int station = e.station;
    int fn = function;
    int length = e.length > 0 ? e.length : in.ConsumeIntegralInRange(5, 45);
    switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: break;
    case 1: station = in.ConsumeIntegralInRange(0, 3); break;
    case 2: fn = in.ConsumeIntegralInRange(1, 16); break;
    case 3: length = in.ConsumeIntegralInRange(5, 45); break;
    case 4: return WithCrc(QByteArray() + char(station) + char(fn | 0x80) + char(in.ConsumeIntegralInRange(1, 11)));
    }
    QByteArray f;
    f.append(char(station));
    f.append(char(fn));
    if (!e.echo.isEmpty() && fn == function && station == e.station) {
        f = e.echo;
        if (in.ConsumeBool()) f[in.ConsumeIntegralInRange(2, 5)] = char(in.ConsumeIntegral<uint8_t>());
    } else if (fn <= 4) {
        f.append(char(length - 5));
    }
    QByteArray body = AnyBytes(in, 48);
    body.resize(std::max(0, length - 2 - f.size()));
    f = WithCrc(f + body);
    if (in.ConsumeIntegralInRange(0, 5) == 0) f.resize(in.ConsumeIntegralInRange(0, f.size()));
    if (!f.isEmpty() && in.ConsumeIntegralInRange(0, 5) == 0) {
        const int at = in.ConsumeIntegralInRange(0, f.size() - 1);
        f[at] = char(f[at] ^ (1 << in.ConsumeIntegralInRange(0, 7)));
    }
    return f;
}

std::vector<Arrival> AnyScript(FuzzedDataProvider& in, const wire::Expectation& e)
{
    std::vector<Arrival> script;
    long at = 0;
    const int n = in.ConsumeIntegralInRange(0, kMaxArrivals);
    for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        at += in.ConsumeIntegralInRange<long>(0, 30000);
        Arrival a{at, {}};
        const int kind = in.ConsumeIntegralInRange(0, 15);
        if (kind == 0) {
            a.fail = true;
        } else if (kind <= 3) {
            a.data = AnyBytes(in, 40);
        } else {
            // One frame, or several run together in one piece.
            const int frames = in.ConsumeIntegralInRange(1, 3);
            for (int k = 0; k < frames; ++k) a.data += AnyFrame(in, e);
        }
        // A piece may also come split in two.
        if (!a.fail && a.data.size() > 1 && in.ConsumeBool()) {
            const int cut = in.ConsumeIntegralInRange(1, a.data.size() - 1);
            script.push_back({at, a.data.left(cut)});
            at += in.ConsumeIntegralInRange<long>(0, 3000);
            a.atUs = at;
            a.data = a.data.mid(cut);
        }
        script.push_back(a);
    }
    return script;
}

// Bytes without a pause, or with short ones, from some time on.
void AddFlood(FuzzedDataProvider& in, std::vector<Arrival>* script)
{
    const int pieces = in.ConsumeIntegralInRange(0, kMaxFlood);
    if (pieces == 0) return;
    long at = in.ConsumeIntegralInRange<long>(0, 250000);
    const long every = in.ConsumeIntegralInRange<long>(1, 5000);
    const QByteArray piece = AnyBytes(in, 64);
    for (int i = 0; i < pieces && !piece.isEmpty(); ++i, at += every) script->push_back({at, piece});
    std::stable_sort(script->begin(), script->end(), [](const Arrival& a, const Arrival& b) { return a.atUs < b.atUs; });
}

// Frames the station sent lately, some of them taken as replies to this
// request or another, at any times before the wait.
void AddRecent(FuzzedDataProvider& in, const wire::Expectation& e, Clock::time_point start,
               history::StationReplies* recent)
{
    const int n = in.ConsumeIntegralInRange(0, kMaxRemembered);
    for (int i = 0; i < n; ++i) {
        const QByteArray frame = AnyFrame(in, e);
        const uint64_t request = in.ConsumeBool() ? e.request : in.ConsumeIntegral<uint64_t>();
        const auto ago = std::chrono::microseconds(in.ConsumeIntegralInRange<long>(0, 400000));
        recent->remember(history::frameKey(frame), request, start - ago, in.ConsumeBool());
    }
}

// No bytes came within a frame gap after the reply's last byte.
void CheckDelimited(const reader::Collected& c, const std::vector<Arrival>& script, Clock::time_point start,
                    wire::Micros gap)
{
    for (const Arrival& a : script) {
        const auto at = start + std::chrono::microseconds(a.atUs);
        FUZZ_CHECK(a.data.isEmpty() || a.fail || at <= c.replyEnd || at > c.replyEnd + gap,
                   "a reply taken with bytes %ld us after its last one",
                   long(std::chrono::duration_cast<std::chrono::microseconds>(at - c.replyEnd).count()));
    }
}

void CheckCaps(const reader::Collected& c, const wire::Expectation& e)
{
    FUZZ_CHECK(c.strays.size() <= reader::kStraysKept && c.strayCount >= c.strays.size(), "%d strays kept of %d",
               int(c.strays.size()), c.strayCount);
    for (const reader::Stray& s : c.strays)
        FUZZ_CHECK(s.bytes.size() <= reader::kStrayBytesKept && s.length >= s.bytes.size(),
                   "a stray of %d bytes kept of %lld", int(s.bytes.size()), static_cast<long long>(s.length));
    FUZZ_CHECK(c.reply.size() <= std::max(reader::kStrayBytesKept, e.length + 1), "a reply of %d bytes kept",
               int(c.reply.size()));
}

void CheckReply(const reader::Collected& c, const wire::Expectation& e)
{
    const int station = e.station & 0xFF;
    switch (c.end) {
    case End::Complete:
        FUZZ_CHECK(c.reply.size() == e.length, "complete reply of %d bytes, %d expected", int(c.reply.size()),
                   e.length);
        FUZZ_CHECK(wire::assessReply(c.reply, e).state == wire::ReplyState::Complete,
                   "a complete reply that does not answer the request");
        break;
    case End::Exception:
        FUZZ_CHECK(c.reply.size() == 5 && uint8_t(c.reply[0]) == station && (uint8_t(c.reply[1]) & 0x80) &&
                       wire::crcMatches(c.reply),
                   "an exception reply that is not one to this request");
        FUZZ_CHECK(e.function < 0 || (uint8_t(c.reply[1]) & 0x7F) == e.function,
                   "an exception reply to another function");
        break;
    case End::Silence:
        FUZZ_CHECK(e.length < 0 && !c.reply.isEmpty() && uint8_t(c.reply[0]) == station,
                   "a reply of any length that is no reply of the station");
        break;
    case End::Glued:
        FUZZ_CHECK(e.length < 0 ? c.reply.isEmpty() : c.reply.size() != e.length,
                   "a glued frame handed over with the expected length");
        // At least an exception's 5 bytes and one more (a reply of any length
        // still coming at the end may be shorter), and all that is handed over.
        FUZZ_CHECK((e.length < 0 || c.gluedLength > 5) && c.gluedLength >= c.reply.size(),
                   "a glued frame of %lld bytes, %d handed over",
                   static_cast<long long>(c.gluedLength), int(c.reply.size()));
        break;
    case End::Timeout:
        // What came of the reply is handed over as it came, but never a stray.
        FUZZ_CHECK(c.reply.isEmpty() || wire::assessReply(c.reply, e).state == wire::ReplyState::Incomplete,
                   "a stray or a whole reply handed over at the timeout");
        break;
    case End::PortFailed:
        FUZZ_CHECK(c.reply.isEmpty(), "a reply handed over from a failed port");
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const wire::LineSettings line = AnyLine(in);
    const std::chrono::milliseconds timeout(in.ConsumeIntegralInRange(1, 200));
    wire::Expectation expect = AnyExpectation(in);
    std::vector<Arrival> script = AnyScript(in, expect);
    expect.stationMayBeBehind = in.ConsumeBool();
    expect.request = in.ConsumeIntegral<uint64_t>();
    history::StationReplies recent;
    AddRecent(in, expect, ScriptedLine({}).start, &recent);
    if (in.ConsumeBool()) expect.recent = &recent;
    AddFlood(in, &script);
    expect.suspectCopies = in.ConsumeBool();
    expect.stationInDoubt = in.ConsumeBool();
    expect.overTcp = in.ConsumeBool();

    ScriptedLine collecting(script);

    reader::Collected c;
    reader::collectReply(expect, timeout, line, collecting.start, collecting, &c);
    FUZZ_TRACE("expect %d bytes from %d fn %d: end %d, reply %d bytes, %d strays\n", expect.length, expect.station,
               expect.function, int(c.end), int(c.reply.size()), int(c.strays.size()));
    CheckReply(c, expect);
    CheckCaps(c, expect);
    const wire::Micros gap = wire::frameGap(line);
    // Over TCP a reply whole by its length is not delimited by a gap.
    if ((c.end == End::Complete || c.end == End::Exception || c.end == End::Silence) && !expect.overTcp)
        CheckDelimited(c, script, collecting.start, gap);
    const auto deadline = collecting.start + timeout + wire::transmitTime(line, std::max(expect.length, 0)) +
                          wire::handOverTime(line) + gap;
    FUZZ_CHECK(collecting.now() <= deadline, "collecting went on %ld us past its deadline and a gap",
               long(std::chrono::duration_cast<std::chrono::microseconds>(collecting.now() - deadline).count()));
    FUZZ_CHECK(collecting.receives <= 4 * int(script.size()) + 8, "%d receives for %d arrivals", collecting.receives,
               int(script.size()));

    ScriptedLine draining(script);
    const auto until = draining.start + timeout;
    const reader::Collected d = reader::drainLine(line, until, draining);
    FUZZ_CHECK(d.reply.isEmpty(), "draining handed over a reply");
    CheckCaps(d, expect);
    FUZZ_CHECK(d.end == End::PortFailed || (d.end == End::Timeout && draining.now() == until),
               "draining ended before its time");
    return 0;
}
