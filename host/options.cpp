#include "options.h"

#include <cmath>

namespace options {

namespace {

bool toInt(const QString& s, int lo, int hi, int* out)
{
    bool ok = false;
    const int v = s.toInt(&ok);
    if (!ok || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool toSeconds(const QString& s, double lo, double hi, double* out)
{
    bool ok = false;
    const double v = s.toDouble(&ok);
    if (!ok || !std::isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parseParity(const QString& s, char* parity)
{
    const QString t = s.toLower();
    if (t == "none" || t == "n") *parity = 'N';
    else if (t == "even" || t == "e") *parity = 'E';
    else if (t == "odd" || t == "o") *parity = 'O';
    else return false;
    return true;
}

}  // namespace

ParseResult parse(const QStringList& args)
{
    ParseResult r;
    Options& o = r.options;
    auto fail = [&r](const QString& message) {
        r.error = message;
        return r;
    };

    for (int i = 0; i < args.size(); ++i) {
        QString arg = args[i];
        // After the device every argument is a value to write, so that
        // negative values need no quoting.
        if (!o.device.isEmpty()) {
            o.writeValues << arg;
            continue;
        }
        if (arg == "--") {
            if (i + 1 < args.size()) o.device = args[++i];
            continue;
        }
        if (!arg.startsWith('-') || arg == "-") {
            o.device = arg;
            continue;
        }
        QString inlineValue;
        bool hasInline = false;
        if (arg.startsWith("--") && arg.contains('=')) {
            const int eq = arg.indexOf('=');
            inlineValue = arg.mid(eq + 1);
            arg = arg.left(eq);
            hasInline = true;
        }
        auto value = [&](QString* out) -> bool {
            if (hasInline) {
                *out = inlineValue;
                return true;
            }
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        QString v;
        auto need = [&](const char* what) { return QStringLiteral("%1 needs %2").arg(arg, what); };

        if (arg == "-h" || arg == "--help") {
            o.help = true;
        } else if (arg == "-a") {
            if (!value(&v) || !toInt(v, 1, tags::kMaxStation, &o.slave)) return fail(need("a slave address 1..247"));
            o.slaveGiven = true;
        } else if (arg == "-b") {
            if (!value(&v) || !toInt(v, 50, 4000000, &o.line.baud)) return fail(need("a baud rate"));
        } else if (arg == "-d") {
            if (!value(&v) || !toInt(v, 7, 8, &o.line.dataBits)) return fail(need("7 or 8 data bits"));
        } else if (arg == "-p") {
            if (!value(&v) || !parseParity(v, &o.line.parity)) return fail(need("none, even or odd"));
        } else if (arg == "-s") {
            if (!value(&v) || !toInt(v, 1, 2, &o.line.stopBits)) return fail(need("1 or 2 stop bits"));
        } else if (arg == "-c") {
            if (!value(&v) || !toInt(v, 1, 65536, &o.count)) return fail(need("a count of 1 or more"));
        } else if (arg == "-t") {
            if (!value(&v)) return fail(need("an area, e.g. 4, holding or 4:float"));
            const QStringList parts = v.split(':');
            o.area = tags::parseArea(parts[0]);
            if (o.area < 0 || parts.size() > 2) return fail(QStringLiteral("-t: unknown area \"%1\"").arg(v));
            o.type = tags::isBitArea(o.area) ? tags::DisplayType::Bit : tags::DisplayType::U16;
            if (parts.size() == 2) {
                if (!tags::parseDisplayType(parts[1], &o.type))
                    return fail(QStringLiteral("-t: unknown display type \"%1\"").arg(parts[1]));
                o.typeGiven = true;
            }
        } else if (arg == "-r") {
            if (!value(&v)) return fail(need("an address text"));
            o.reference = v;
        } else if (arg == "-l") {
            if (!value(&v) || !toInt(v, 0, 3600000, &o.pollMs)) return fail(need("a poll interval in ms"));
        } else if (arg == "-1") {
            o.once = true;
        } else if (arg == "-o") {
            double s = 0;
            if (!value(&v) || !toSeconds(v, 0.001, 600, &s)) return fail(need("a timeout in seconds"));
            o.timeoutMs = int(std::lround(s * 1000));
        } else if (arg == "--remote") {
            o.remote = true;
        } else if (arg == "--multi-station") {
            o.multiStation = true;
        } else if (arg == "--block-size") {
            if (!value(&v) || !toInt(v, 1, 123, &o.blockSize)) return fail(need("a block size of 1..123"));
        } else if (arg == "--retry") {
            if (!value(&v) || !toInt(v, 0, 100, &o.retry)) return fail(need("a retry limit 0..100"));
        } else if (arg == "--keep-retry-count") {
            o.keepRetryCount = true;
        } else if (arg == "--write-mode") {
            if (!value(&v)) return fail(need("direct or queued"));
            if (v == "direct") o.writeMode = WriteMode::Direct;
            else if (v == "queued") o.writeMode = WriteMode::Queued;
            else return fail(need("direct or queued"));
        } else if (arg == "--tags") {
            if (!value(&o.tagsFile)) return fail(need("a file"));
        } else if (arg == "--trace") {
            o.trace = true;
        } else if (arg == "--duration") {
            if (!value(&v) || !toSeconds(v, 0, 1e7, &o.durationS)) return fail(need("seconds"));
        } else if (arg == "--library") {
            if (!value(&o.library)) return fail(need("a path"));
        } else if (arg == "--values") {
            if (!value(&o.valuesFile)) return fail(need("a file"));
        } else if (arg == "--write") {
            if (!value(&v) || !v.contains('=')) return fail(need("LABEL=VALUE[,VALUE...]"));
            o.writes << v;
        } else if (arg == "--write-after") {
            if (!value(&v) || !toSeconds(v, 0, 1e6, &o.writeAfterS)) return fail(need("seconds"));
        } else if (arg == "--once") {
            if (!value(&v) || v.isEmpty()) return fail(need("a tag label"));
            o.onceReads << v;
        } else if (arg == "--once-timeout") {
            double s = 0;
            if (!value(&v) || !toSeconds(v, 0.001, 3600, &s)) return fail(need("seconds"));
            o.onceTimeoutMs = int(std::lround(s * 1000));
        } else if (arg == "--rs485") {
            o.rs485 = true;
        } else if (arg == "--rs485-delays") {
            const QStringList parts = value(&v) ? v.split(',') : QStringList();
            if (parts.size() != 2 || !toInt(parts[0], 0, 1000, &o.rs485DelayBeforeMs) ||
                !toInt(parts[1], 0, 1000, &o.rs485DelayAfterMs))
                return fail(need("BEFORE,AFTER in ms"));
            o.rs485 = true;
        } else if (arg == "--reopen-interval") {
            if (!value(&v) || !toInt(v, 10, 600000, &o.reopenMs)) return fail(need("an interval in ms"));
        } else if (arg == "--gap-us") {
            if (!value(&v) || !toInt(v, 0, 1000000, &o.gapUs)) return fail(need("a silence in us"));
        } else if (arg == "--turnaround") {
            if (!value(&v) || !toInt(v, 0, 60000, &o.turnaroundMs)) return fail(need("a delay in ms"));
        } else if (arg == "--drain-ms") {
            if (!value(&v) || !toInt(v, 0, 600000, &o.drainMs)) return fail(need("a time in ms, 0 for none"));
        } else if (arg == "--plain") {
            o.plain = true;
        } else if (arg == "--soak-exchanges") {
            bool ok = false;
            if (value(&v)) o.soakExchanges = v.toLong(&ok);
            if (!ok || o.soakExchanges < 1) return fail(need("a number of exchanges"));
        } else if (arg == "--soak-writes") {
            if (!value(&v) || !toInt(v, 1, 10000, &o.soakWritesPerS)) return fail(need("writes per second, 1..10000"));
        } else if (arg == "--soak-reads") {
            o.soakReads = true;
        } else if (arg == "--soak-settle") {
            if (!value(&v) || !toSeconds(v, 1, 3600, &o.soakSettleS)) return fail(need("seconds"));
        } else if (arg == "--accounting") {
            if (!value(&o.accountingFile)) return fail(need("a file"));
        } else if (arg == "--stats") {
            if (!value(&o.statsFile) || o.statsFile.isEmpty()) return fail(need("a file"));
        } else if (arg == "--stats-interval") {
            if (!value(&v) || !toSeconds(v, 0.1, 1e6, &o.statsIntervalS)) return fail(need("seconds, 0.1 or more"));
        } else {
            return fail(QStringLiteral("unknown option %1 (see --help)").arg(arg));
        }
        if (hasInline && (arg == "-1" || arg == "--remote" || arg == "--multi-station" || arg == "--trace" || arg == "--keep-retry-count" ||
                          arg == "--rs485" || arg == "--plain" || arg == "--help" || arg == "--soak-reads"))
            return fail(QStringLiteral("%1 takes no value").arg(arg));
    }
    if (o.drainMs < 0) o.drainMs = o.timeoutMs;
    if (o.help) return r;
    if (o.device.isEmpty()) return fail(QStringLiteral("no serial device given (see --help)"));
    if (!o.tagsFile.isEmpty() && o.writeValues.size() > 0 && o.reference.isEmpty())
        return fail(QStringLiteral("values after the device are written to -r, which is missing"));
    if ((o.soakWritesPerS > 0 || o.soakReads || !o.accountingFile.isEmpty()) && o.soakExchanges == 0)
        return fail(QStringLiteral("--soak-writes, --soak-reads and --accounting need --soak-exchanges"));
    if (o.soakWritesPerS > 0 && o.writeMode != WriteMode::Queued)
        return fail(QStringLiteral("--soak-writes makes queued writes: it needs --write-mode queued"));
    if (o.statsIntervalS > 0 && o.statsFile.isEmpty())
        return fail(QStringLiteral("--stats-interval writes the --stats file, which is missing"));
    if (o.soakExchanges > 0 && o.once)
        return fail(QStringLiteral("-1 polls one cycle: it does not go with --soak-exchanges"));
    return r;
}

tags::Tag commandLineTag(const Options& o, QString* error)
{
    tags::Tag tag;
    tag.area = o.area;
    tag.type = o.type;
    tag.station = o.slave;
    tag.count = o.writeValues.isEmpty() ? o.count : std::max(o.count, int(o.writeValues.size()));
    tag.addressText = o.reference.isEmpty() ? (tags::isBitArea(o.area) ? QStringLiteral("0.0") : QStringLiteral("0"))
                                            : o.reference;
    tag.label = QStringLiteral("%1:%2").arg(tags::areaName(tag.area), tag.addressText);
    *error = tags::validate(tag);
    if (error->isEmpty()) tag.address = tags::parseAddress(tag.area, tag.addressText, error);
    return tag;
}

QString helpText(const QString& program)
{
    return QStringLiteral(
R"(Usage: %1 [options] DEVICE [VALUE...]

Reference host of libMorvatic.so.1: loads the driver with dlopen, polls a PLC
over the serial DEVICE (a serial port or pty, or tcp://HOST:PORT for a line
behind a serial device server) and shows the values. VALUEs
after the device are written to the -r address (see -t, -a) once the first
read cycle is complete, and read back.

Line and poll (as the usual Modbus pollers):
  -a N            slave address 1..247 (default 1); the station of every
                  request unless --multi-station
  -b N            baud rate (default 19200)
  -d 7|8          data bits (default 8)
  -p none|even|odd  parity (default even)
  -s 1|2          stop bits (default 1)
  -t AREA[:TYPE]  area to poll without --tags: 0 input, 1 coil, 2 input-coil,
                  3 inreg, 4 holding, 5 inreg-holding (default 4); TYPE is the
                  display type: bit, s16, u16, s32, u32, float, hex
  -r TEXT         address as the driver takes it: byte.bit in bit areas,
                  twice the word number in word areas (default first address)
  -c N            number of values to poll (default 1)
  -l MS           poll interval: time from the start of one read cycle to the
                  next, and the wait when there is nothing to send (default 1000)
  -1              poll one cycle, then stop
  -o SECONDS      response timeout (default 1.0)
  --drain-ms MS   after a request got no reply (or not all of it), discard
                  what comes for MS before the next request, so that a late
                  reply is not taken for the next one's (default: the
                  response timeout; 0: no draining)

Driver settings:
  --remote        send requests as remote frames (remoteMode 1)
  --multi-station keep values per station; each tag is read from its own
                  station (multiStation 1)
  --block-size N  largest request: words, or bytes of bits (1..123, default 32)
  --retry N       failures repeated before one is reported (default 2); the
                  host sets the driver's failure count back to 0 after each
                  success, so that every failed frame gets its repeats
  --keep-retry-count  leave the failure count to the driver, which counts all
                  failures since the last reported one
  --write-mode direct|queued
                  queued (default): the driver queues writes and sends them;
                  direct: the value goes into the driver's image at once and
                  the host queues the write frames itself

Tags, reads and writes:
  --tags FILE     poll the tags of a CSV file (see README: label,area,address,
                  count,station,type)
  --write L=V[,V...]  write values to tag L after the first cycle and read them
                  back (repeatable)
  --write-after S make the writes no earlier than S seconds after the start
  --once L        one-shot read of tag L, reported when the driver completes it
                  (repeatable)
  --once-timeout SECONDS  how long to wait for a one-shot read (default from -o
                  and --retry)
  --values FILE   at exit write every tag's value: label station area address
                  value (values of a multi-value tag joined by commas)
  --stats FILE    at exit write each station's figures as CSV: frames sent,
                  good replies, loss %, repeats, failures reported, response
                  time (request's last byte to reply's last byte) p50, p95
                  and max in ms, the last failure and when it came
  --stats-interval S  also write the --stats file every S seconds

Serial link:
  --rs485         switch the port to RS-485 mode (TIOCSRS485, RTS on send);
                  fails clearly where the port does not support it
  --rs485-delays B,A  RTS delay before and after sending in ms (implies --rs485)
  --reopen-interval MS  retry interval after the device is lost (default 1000)
  tcp://HOST:PORT as DEVICE: the RTU frames go unchanged through a TCP
                  connection to a serial device server (ser2net in raw mode);
                  -b still gives the silence before each request and the
                  wire time of each frame; the server sets its line, so no
                  termios and no --rs485; a lost connection is a lost device
  --turnaround MS delay after a broadcast, which gets no reply (default 100)
  --gap-us US     silence kept before each request (default: 3.5 characters,
                  1750 us above 19200 baud; none on a pseudo-terminal, which
                  has no wire time)

Soak (writes and reads beside the exchange, then an account of every write):
  --soak-exchanges N  run N exchanges, then stop the soak writer and wait for
                  three read cycles without a repeat or failure, and stop
  --soak-writes N a writer thread makes N queued writes a second, to the
                  writable tags in turn (one open write a tag), values changing
                  from write to write; 32-bit holding tags get a word and its
                  complement
  --soak-reads    a reader thread reads every tag all the time and counts torn
                  32-bit holding values (a word without its complement)
  --soak-settle S how long the clean read cycles may take (default 60)
  --accounting FILE  every soak write, as it is accounted for: id outcome
                  (done, failed, dropped, refused, lost) code label station
                  area address units (raw bits or words)

Output and running:
  --trace         print every frame both ways with time, direction, decoding
                  and each exchange's result code
  --plain         plain lines even on a terminal (default: live table there)
  --duration S    stop after S seconds (default: run until Ctrl-C)
  --library PATH  libMorvatic.so.1 to load (default: the build tree next to
                  this program, then the normal library search)
  -h, --help      this text

Exit status: 0 done; 1 a write, one-shot read or one-cycle poll failed, or a
soak found a lost or stray write, a torn value or no clean read cycles;
2 bad command line; 3 library missing or incomplete; 4 device missing;
5 bad tag file.
)").arg(program);
}

}  // namespace options
