// The trace's lines, one for each thing the exchange reports: the words the
// end-to-end scenarios and the people reading a trace go by.
#include "tracer.h"

#include "results.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Drives a Tracer through its reporting calls with made-up frames and compares the text it prints
// with the expected wording. Each table row holds a closure that reports to the Tracer it is
// given; traced() builds that tracer, captures stdout while the closure runs and hands back the
// lines without their timestamps. The main test runs each row twice, first with the trace on and
// then with default settings, where no output may appear. A second test covers remote frames,
// whose lines must carry no register name.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values) out.append(char(v));
    return out;
}

// A frame with its CRC.
QByteArray framed(std::initializer_list<int> values)
{
    QByteArray out = bytes(values);
    // Taken over the bytes so far, so it has to come before the two CRC bytes are appended. They
    // go out low byte first, as Modbus RTU orders them.
    const uint16_t crc = wire::crc16(reinterpret_cast<const uint8_t*>(out.constData()), int(out.size()));
    out.append(char(crc & 0xFF));
    out.append(char(crc >> 8));
    return out;
}

// A read of holding register 1 as the driver builds it.
const QByteArray kRead = framed({0x01, 0x03, 0x9C, 0x41, 0x00, 0x01});
const QByteArray kReply = bytes({0x01, 0x03, 0x02, 0x00, 0x2A, 0x38, 0x5B});
const QByteArray kOther = bytes({0x02, 0x03, 0x02, 0x00, 0x07, 0xFD, 0x86});

reader::Collected collected(const QByteArray& reply, reader::End end)
{
    reader::Collected got;
    got.reply = reply;
    got.end = end;
    return got;
}

// The count is given apart from the list, which gains one stray here: a count of 3 stands for two
// strays that were counted but not kept, and the trace must report them as "2 more strays".
reader::Collected withStray(reader::Collected got, const QByteArray& stray, int count)
{
    got.strays.append(reader::Stray{stray, stray.size()});
    got.strayCount = count;
    return got;
}

// The lines written, each without the timestamp that starts it.
QStringList traced(const Tracer::Settings& settings, const std::function<void(Tracer&)>& report)
{
    // Console and tracer exist before the capture starts, so the captured text holds only what the
    // report itself writes.
    Console console(Console::Mode::Plain);
    Tracer tracer(console, settings);
    testing::internal::CaptureStdout();
    report(tracer);
    QStringList lines = QString::fromStdString(testing::internal::GetCapturedStdout()).split('\n');
    lines.removeAll(QString());
    // The timestamp ends at the first space. A line with no space stays whole, since indexOf()
    // then gives -1 and mid(0) returns all of it.
    for (QString& line : lines) line = line.mid(line.indexOf(' ') + 1);
    return lines;
}

// What a line holds after its timestamp: how it starts and how it ends.
struct Line {
    QString starts;
    QString ends;
};

// One report and the lines it must produce, in order; a single report may write several.
struct Case {
    const char* name;
    std::function<void(Tracer&)> report;
    std::vector<Line> lines;
};

TEST(Tracer, WordsEachReportedEvent)
{
    // The 250 is the reply timeout in ms that the "nothing" row expects to read back in its line.
    const Tracer::Settings on{true, false, 250};
    // Read once and shared by the report and the expected text, since a second reading of the
    // clock could differ in the milliseconds.
    const auto until = stationstats::WallClock::now();
    // The same read as kRead but at address 0 instead of 40001 (0x9C41), so the line must show
    // both the driver's address and the device's.
    const QByteArray onDevice = framed({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    const std::vector<Case> cases = {
        {"request", [](Tracer& t) { t.sent(kRead, kRead, false); }, {{"TX 01 03 9C 41 00 01 ", " [holding 1]"}}},
        {"moved probe",
         [&](Tracer& t) { t.sent(onDevice, kRead, true); },
         {{"TX 01 03 00 00 00 01 84 0A  | ", " [holding 1] (driver 40001 -> device 0) (probe)"}}},
        {"broadcast", [](Tracer& t) { t.broadcastSent(); }, {{"RX (broadcast, no reply awaited)", ""}}},
        {"nothing",
         [](Tracer& t) { t.received(collected({}, reader::End::Timeout)); },
         {{"RX (nothing within 250 ms)", ""}}},
        {"cut reply",
         [](Tracer& t) { t.received(collected(kReply.left(3), reader::End::Timeout)); },
         {{"RX 01 03 02  | ", " (incomplete at timeout)"}}},
        {"glued",
         [](Tracer& t) {
             reader::Collected got = collected(kReply + kOther.left(2), reader::End::Glued);
             got.gluedLength = kReply.size() + 2;
             t.received(got);
         },
         {{"RX 01 03 02 00 2A 38 5B 02 03  | glued: no frame gap after the reply, handed over as a wrong length", ""}}},
        {"held",
         [](Tracer& t) {
             reader::Collected got = collected(kReply, reader::End::Complete);
             got.held = reader::Held::Behind;
             t.received(got);
         },
         {{"RX 01 03 02 00 2A 38 5B  | ", " (held: the station missed a request since its last reply)"}}},
        {"strays before the reply",
         [](Tracer& t) { t.received(withStray(collected(kReply, reader::End::Complete), kOther, 3)); },
         {{"RX 02 03 02 00 07 FD 86  | stray, discarded: ", ""},
          {"RX (2 more strays)  | stray, discarded", "stray, discarded"},
          {"RX 01 03 02 00 2A 38 5B  | ", ""}}},
        {"drained",
         [](Tracer& t) { t.drained(withStray(collected({}, reader::End::Timeout), kOther, 1)); },
         {{"RX 02 03 02 00 07 FD 86  | stray, discarded while draining the line: ", ""}}},
        {"result", [](Tracer& t) { t.result(0, -1); }, {{"RESULT 0 " + results::resultWords(0), ""}}},
        {"skipped",
         [](Tracer& t) {
             // Holding a frame writes no line of its own: the one SKIP line comes from skipped(),
             // which adds the station and the result. The buffer is two bytes longer than the
             // length passed with it.
             t.holdSkipped(kRead + bytes({0x00, 0x00}), kRead.size());
             t.skipped(41, 1);
         },
         {{"SKIP 01 03 9C 41 00 01 ",
           QStringLiteral(" [holding 1] (skipped: station 1 demoted; result 41 %1)").arg(results::resultWords(41))}}},
        {"doubt",
         [](Tracer& t) { t.doubt(3, QStringLiteral("a copy")); },
         {{"station 3 in doubt for 10 s: a copy", ""}}},
        {"probe missed",
         [&](Tracer& t) { t.probeMissed(4, until); },
         {{"probe of station 4 got nothing: off scan until " + stationstats::isoTime(until, 3), ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList lines = traced(on, c.report);
        // An assertion, because the loop below indexes both lists by the same i.
        ASSERT_EQ(size_t(lines.size()), c.lines.size()) << lines.join('\n').toStdString();
        for (size_t i = 0; i < c.lines.size(); ++i) {
            const QString& line = lines[int(i)];
            // Only the two ends are compared, so the text between them, such as a decoded frame
            // after the bar, is not fixed by this table.
            EXPECT_TRUE(line.startsWith(c.lines[i].starts) && line.endsWith(c.lines[i].ends)) << line.toStdString();
        }
        // With the trace off nothing is written.
        EXPECT_TRUE(traced(Tracer::Settings{}, c.report).isEmpty());
    }
}

// A remote device takes the driver's frames as they are: no register names.
TEST(Tracer, RemoteFramesHaveNoRegisterNames)
{
    // The second setting is what marks the frames as remote; kRead is the same frame that yields
    // "[holding 1]" when it is false.
    const QStringList lines = traced({true, true, 250}, [](Tracer& t) {
        t.sent(kRead, kRead, false);
        t.holdSkipped(kRead, kRead.size());
        t.skipped(41, 1);
    });
    // Two lines for three calls: one for the sent frame, and one for the held and skipped frame
    // together.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_FALSE(lines[0].contains('[')) << lines[0].toStdString();
    EXPECT_FALSE(lines[1].contains('[')) << lines[1].toStdString();
}

}  // namespace
