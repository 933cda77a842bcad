#include "options.h"

#include "failure.h"
#include "serial_port_transport.h"

#include <algorithm>
#include <cmath>
#include <vector>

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

bool toBaud(const QString& s, int* baud)
{
    int v = 0;
    // Rates termios cannot set are refused here rather than when the port is opened.
    const std::vector<int> rates = standardBauds();
    if (!toInt(s, 1, 4000000, &v) || std::find(rates.begin(), rates.end(), v) == rates.end()) return false;
    *baud = v;
    return true;
}

QString baudList()
{
    QStringList rates;
    for (int r : standardBauds()) rates << QString::number(r);
    return rates.join(", ");
}

bool toMs(const QString& s, double lo, double hi, int* ms)
{
    double seconds = 0;
    if (!toSeconds(s, lo, hi, &seconds)) return false;
    *ms = int(std::lround(seconds * 1000));
    return true;
}

bool parseArea(Options& o, const QString& v)
{
    const QStringList parts = v.split(':');
    const int area = tags::parseArea(parts[0]);
    if (area < 0 || parts.size() > 2) return false;
    o.area = area;
    o.type = tags::isBitArea(area) ? tags::DisplayType::Bit : tags::DisplayType::U16;
    o.typeGiven = parts.size() == 2;
    bool orderGiven = false;
    return !o.typeGiven || tags::parseTypeName(parts[1], &o.type, &o.wordOrder, &orderGiven);
}

constexpr char kBaudNeed[] = "a standard baud rate";

// One option: its names, what its value must be (nullptr: it takes none),
// and how it is stored; false when the value does not fit.
struct Rule {
    const char* names;  // separated by '|'
    const char* need;
    bool (*apply)(Options& o, const QString& v);
};

const Rule kRules[] = {
    {"-h|--help", nullptr, [](Options& o, const QString&) { return o.help = true; }},
    {"--version", nullptr, [](Options& o, const QString&) { return o.version = true; }},
    {"-a", "a slave address 1..247",
     [](Options& o, const QString& v) { return o.slaveGiven = toInt(v, 1, tags::kMaxStation, &o.slave); }},
    {"-m", "rtu (the only mode)", [](Options&, const QString& v) { return v.toLower() == "rtu"; }},
    {"-b", kBaudNeed, [](Options& o, const QString& v) { return toBaud(v, &o.line.baud); }},
    {"-d", "7 or 8 data bits", [](Options& o, const QString& v) { return toInt(v, 7, 8, &o.line.dataBits); }},
    {"-p|-P", "none, even or odd", [](Options& o, const QString& v) { return parseParity(v, &o.line.parity); }},
    {"-s", "1 or 2 stop bits", [](Options& o, const QString& v) { return toInt(v, 1, 2, &o.line.stopBits); }},
    {"-c", "a count of 1..65536", [](Options& o, const QString& v) { return toInt(v, 1, 65536, &o.count); }},
    {"-t", "an area 0..5 or its name, with an optional display type, e.g. 4, holding or 4:float", parseArea},
    {"-r", "an address text", [](Options& o, const QString& v) { return !(o.reference = v).isEmpty(); }},
    {"-l", "a poll interval of 0..3600000 ms", [](Options& o, const QString& v) { return toInt(v, 0, 3600000, &o.pollMs); }},
    {"-1", nullptr, [](Options& o, const QString&) { return o.once = true; }},
    {"-o", "a timeout of 0.001..600 seconds", [](Options& o, const QString& v) { return toMs(v, 0.001, 600, &o.timeoutMs); }},
    {"--word-order", "high or low (the word of a 32-bit value at the lower address)",
     [](Options& o, const QString& v) { return tags::parseWordOrder(v, &o.wordOrder); }},
    {"--wire-wrap", nullptr, [](Options& o, const QString&) { return o.wireWrap = true; }},
    {"--remote", nullptr, [](Options& o, const QString&) { return o.remote = true; }},
    {"--multi-station", nullptr, [](Options& o, const QString&) { return o.multiStation = true; }},
    {"--block-size", "a block size of 1..123", [](Options& o, const QString& v) { return toInt(v, 1, 123, &o.blockSize); }},
    {"--retry", "a retry limit of 0..100", [](Options& o, const QString& v) { return toInt(v, 0, 100, &o.retry); }},
    {"--keep-retry-count", nullptr, [](Options& o, const QString&) { return o.keepRetryCount = true; }},
    {"--write-mode", "direct or queued",
     [](Options& o, const QString& v) {
         if (v != "direct" && v != "queued") return false;
         o.writeMode = v == "direct" ? WriteMode::Direct : WriteMode::Queued;
         return true;
     }},
    {"--tags", "a file", [](Options& o, const QString& v) { return !(o.tagsFile = v).isEmpty(); }},
    {"--trace", nullptr, [](Options& o, const QString&) { return o.trace = true; }},
    {"--duration", "seconds, 0..10000000 (0: until Ctrl-C)",
     [](Options& o, const QString& v) { return toSeconds(v, 0, 1e7, &o.durationS); }},
    {"--library", "a path", [](Options& o, const QString& v) { return !(o.library = v).isEmpty(); }},
    {"--values", "a file", [](Options& o, const QString& v) { return !(o.valuesFile = v).isEmpty(); }},
    {"--write", "LABEL=VALUE[,VALUE...]",
     [](Options& o, const QString& v) {
         o.writes << v;
         return v.indexOf('=') > 0;
     }},
    {"--write-after", "seconds, 0..1000000", [](Options& o, const QString& v) { return toSeconds(v, 0, 1e6, &o.writeAfterS); }},
    {"--once", "a tag label",
     [](Options& o, const QString& v) {
         o.onceReads << v;
         return !v.isEmpty();
     }},
    {"--once-timeout", "seconds, 0.001..3600",
     [](Options& o, const QString& v) { return toMs(v, 0.001, 3600, &o.onceTimeoutMs); }},
    {"--rs485", nullptr, [](Options& o, const QString&) { return o.rs485 = true; }},
    {"--rs485-delays", "BEFORE,AFTER in ms, each 0..1000",
     [](Options& o, const QString& v) {
         const QStringList parts = v.split(',');
         return o.rs485 = parts.size() == 2 && toInt(parts[0], 0, 1000, &o.rs485DelayBeforeMs) &&
                          toInt(parts[1], 0, 1000, &o.rs485DelayAfterMs);
     }},
    {"--reopen-interval", "an interval of 10..600000 ms",
     [](Options& o, const QString& v) { return toInt(v, 10, 600000, &o.reopenMs); }},
    {"--gap-us", "a silence of 0..1000000 us", [](Options& o, const QString& v) { return toInt(v, 0, 1000000, &o.gapUs); }},
    {"--turnaround", "a delay of 0..60000 ms", [](Options& o, const QString& v) { return toInt(v, 0, 60000, &o.turnaroundMs); }},
    {"--drain-ms", "a time of 0..600000 ms, 0 for none",
     [](Options& o, const QString& v) { return toInt(v, 0, 600000, &o.drainMs); }},
    {"--demote-after", "a number of failures, 0..1000 (0: no demotion)",
     [](Options& o, const QString& v) { return toInt(v, 0, 1000, &o.demoteAfter); }},
    {"--demote-for", "seconds, 0.1..3600", [](Options& o, const QString& v) { return toSeconds(v, 0.1, 3600, &o.demoteForS); }},
    {"--plain", nullptr, [](Options& o, const QString&) { return o.plain = true; }},
    {"--log", "states, changes or frames",
     [](Options& o, const QString& v) {
         if (v == "states") o.log = LogMode::States;
         else if (v == "changes") o.log = LogMode::Changes;
         else if (v == "frames") o.log = LogMode::Frames;
         else return false;
         return true;
     }},
    {"--soak-exchanges", "a number of exchanges, 1 or more",
     [](Options& o, const QString& v) {
         bool ok = false;
         o.soakExchanges = v.toLong(&ok);
         return ok && o.soakExchanges >= 1;
     }},
    {"--soak-writes", "writes per second, 1..10000",
     [](Options& o, const QString& v) { return toInt(v, 1, 10000, &o.soakWritesPerS); }},
    {"--soak-reads", nullptr, [](Options& o, const QString&) { return o.soakReads = true; }},
    {"--soak-settle", "seconds, 1..3600", [](Options& o, const QString& v) { return toSeconds(v, 1, 3600, &o.soakSettleS); }},
    {"--accounting", "a file", [](Options& o, const QString& v) { return !(o.accountingFile = v).isEmpty(); }},
    {"--stats", "a file", [](Options& o, const QString& v) { return !(o.statsFile = v).isEmpty(); }},
    {"--metrics", "a file", [](Options& o, const QString& v) { return !(o.metricsFile = v).isEmpty(); }},
    {"--record", "a file", [](Options& o, const QString& v) { return !(o.recordFile = v).isEmpty(); }},
    {"--stats-interval", "seconds, 0.1 or more",
     [](Options& o, const QString& v) { return toSeconds(v, 0.1, 1e6, &o.statsIntervalS); }},
};

const Rule* ruleFor(const QString& name)
{
    for (const Rule& rule : kRules)
        if (QString::fromLatin1(rule.names).split('|').contains(name)) return &rule;
    return nullptr;
}

QString needOf(const Rule& rule)
{
    return rule.need == kBaudNeed ? QStringLiteral("%1: %2").arg(QLatin1String(kBaudNeed), baudList())
                                  : QString::fromLatin1(rule.need);
}

// The options that are given together or not at all; false with the first
// mistake in error.
bool combinationValid(const Options& o, QString* error)
{
    if (o.device.isEmpty()) return failWith(error, QStringLiteral("no serial device given (see --help)"));
    if (!o.tagsFile.isEmpty() && o.writeValues.size() > 0 && o.reference.isEmpty())
        return failWith(error, QStringLiteral("values after the device are written to -r, which is missing"));
    if ((o.soakWritesPerS > 0 || o.soakReads || !o.accountingFile.isEmpty()) && o.soakExchanges == 0)
        return failWith(error, QStringLiteral("--soak-writes, --soak-reads and --accounting need --soak-exchanges"));
    if (o.soakWritesPerS > 0 && o.writeMode != WriteMode::Queued)
        return failWith(error, QStringLiteral("--soak-writes makes queued writes: it needs --write-mode queued"));
    if (o.statsIntervalS > 0 && o.statsFile.isEmpty() && o.valuesFile.isEmpty() && o.metricsFile.isEmpty() &&
        o.recordFile.isEmpty())
        return failWith(error, QStringLiteral("--stats-interval writes the --stats, --values, --metrics or --record "
                                              "file, and none is given"));
    if (o.soakExchanges > 0 && o.once)
        return failWith(error, QStringLiteral("-1 polls one cycle: it does not go with --soak-exchanges"));
    return true;
}

}  // namespace

QStringList optionNames()
{
    QStringList names;
    for (const Rule& rule : kRules) names << QString::fromLatin1(rule.names).split('|');
    return names;
}

bool parse(const QStringList& args, Options* options, QString* error)
{
    Options& o = *options;
    o = Options();
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        // After the device every argument is a value to write, so that
        // negative values need no quoting.
        if (!o.device.isEmpty()) {
            o.writeValues << arg;
        } else if (arg == "--") {
            if (i + 1 < args.size()) o.device = args[++i];
        } else if (!arg.startsWith('-') || arg == "-") {
            o.device = arg;
        } else {
            const int eq = arg.startsWith("--") ? arg.indexOf('=') : -1;
            const QString name = eq < 0 ? arg : arg.left(eq);
            const Rule* rule = ruleFor(name);
            if (!rule) {
                *error = QStringLiteral("unknown option %1 (see --help)").arg(name);
                return false;
            }
            const bool takesValue = rule->need != nullptr;
            if (!takesValue && eq >= 0) {
                *error = QStringLiteral("%1 takes no value").arg(name);
                return false;
            }
            const bool hasValue = !takesValue || eq >= 0 || i + 1 < args.size();
            const QString value = !takesValue ? QString() : eq >= 0 ? arg.mid(eq + 1) : hasValue ? args[++i] : QString();
            if (!hasValue || !rule->apply(o, value)) {
                *error = QStringLiteral("%1 needs %2").arg(name, needOf(*rule));
                return false;
            }
        }
    }
    if (o.drainMs < 0) o.drainMs = o.timeoutMs;
    if (o.log == LogMode::Frames) o.trace = true;
    return o.help || o.version || combinationValid(o, error);
}

bool commandLineTag(const Options& o, tags::Tag* out, QString* error)
{
    tags::Tag tag;
    tag.area = o.area;
    tag.type = o.type;
    tag.station = o.slave;
    tag.wordOrder = o.wordOrder;
    tag.wordOrderGiven = true;
    tag.count = o.writeValues.isEmpty() ? o.count : std::max(o.count, int(o.writeValues.size()));
    tag.addressText = o.reference.isEmpty() ? (tags::isBitArea(o.area) ? QStringLiteral("0.0") : QStringLiteral("0"))
                                            : o.reference;
    tag.label = QStringLiteral("%1:%2").arg(tags::areaName(tag.area), tag.addressText);
    if (!tags::validate(tag, error)) return false;
    tag.address = tags::parseAddress(tag.area, tag.addressText, error);
    *out = tag;
    return true;
}

QString helpText(const QString& program)
{
    return QStringLiteral(
R"(Usage: %1 [options] DEVICE [VALUE...]

Reference host of libMorvatic.so.1: loads the driver with dlopen, polls a PLC
over the serial DEVICE (a serial port or pty; a name without a slash is
./NAME when that exists, /dev/NAME otherwise; or tcp://HOST:PORT for a line
behind a serial device server) and shows the values. VALUEs
after the device are written to the -r address (see -t, -a) once the first
read cycle is complete, and read back.

Addresses on the wire: the driver adds each area's base to the bit or word
number, so area 4 word 0 goes out as register 40001 (0x9C41), not 0:
  area 0 input          reads discrete inputs   10001 + bit
  area 1 coil           reads and writes coils  1 + bit
  area 2 input-coil     reads discrete inputs   10065 + bit, writes coils 65 + bit
  area 3 inreg          reads input registers   30001 + word
  area 4 holding        reads and writes holding registers 40001 + word
  area 5 inreg-holding  reads input registers   30017 + word, writes holding 40017 + word
These are the protocol addresses in the frames, not the 4xxxx notation in
which a manual's "40001" means protocol address 0. A tag or write whose
registers would pass 65535 is refused with the area's limit, unless
--wire-wrap: then they go out modulo 65536, so that a device whose holding
registers start at protocol address 0 is reached from area 4 word 25535
(-r 51070 is protocol address 0, -r 51072 address 1).

Line and poll (as the usual Modbus pollers):
  -a N            slave address 1..247 (default 1); the station of every
                  request unless --multi-station
  -m rtu          Modbus RTU, the only mode (accepted for mbpoll's habit)
  -b N            baud rate, a standard one from 50 to 2000000 (default 19200)
  -d 7|8          data bits (default 8)
  -p|-P none|even|odd  parity (default even)
  -s 1|2          stop bits (default 1)
  -t AREA[:TYPE]  area to poll without --tags: 0 input, 1 coil, 2 input-coil,
                  3 inreg, 4 holding, 5 inreg-holding (default 4); TYPE is the
                  display type: %2; a 32-bit
                  type may end in -lo (low word first) or -hi, e.g. 4:float-lo
  -r TEXT         address as the driver takes it: byte.bit in bit areas,
                  twice the word number in word areas (default first address)
  -c N            number of values to poll, 1..65536 (default 1)
  -l MS           poll interval: time from the start of one read cycle to the
                  next, and the wait when there is nothing to send (default 1000)
  -1              poll one cycle, then make the writes, their read-backs and
                  one-shot reads without further cycles, then stop
  -o SECONDS      response timeout, 0.001..600 (default 1.0)
  --word-order high|low  word of a 32-bit value at the lower address, for
                  tags whose type gives none (default high, as mbpoll -B)
  --drain-ms MS   after a request got no reply (or not all of it), discard
                  what comes for MS before a different request goes out, so
                  that a late reply is not taken for that one's; a repeat of
                  the same frame goes out at once, since a late reply answers
                  it as well (default: the response timeout; 0: no draining)

  --wire-wrap     let registers past 65535 go out modulo 65536 (see above)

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
                  count,station,type); labels hold no spaces and no "="
  --write L=V[,V...]  write values to tag L after the first cycle and read them
                  back (repeatable)
  --write-after S make the writes no earlier than S seconds after the start
  --once L        one-shot read of tag L, reported when the driver completes it
                  (repeatable)
  --once-timeout SECONDS  how long to wait for a one-shot read (default from -o
                  and --retry)
  --values FILE   write every tag's value: label station area address
                  value (values of a multi-value tag joined by commas; "-"
                  for a tag never read), at exit and every --stats-interval
  --stats FILE    write each station's figures as CSV: frames sent,
                  good replies, loss %, repeats, failures reported, response
                  time (request's last byte to reply's last byte) p50, p95
                  and max in ms, the last failure and when it came, frames
                  skipped, demotions, whether demoted now and until when;
                  at exit and every --stats-interval
  --metrics FILE  write the line's and each station's figures in the
                  Prometheus text format (for node_exporter's textfile
                  collector), at exit and every --stats-interval
  --stats-interval S  rewrite the --values, --stats and --metrics files every
                  S seconds (0.1 or more), each whole under FILE.tmp, then
                  renamed; and add the stations' figures to --record
  --record FILE   append a CSV time series: every value change, and each
                  station's figures every --stats-interval and at exit
                  (morvatic-plot draws it)
                  Output files are tried at start: one that cannot be
                  written is exit status 2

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

Absent stations:
  --demote-after N  take a station off scan after N failures in a row that
                  the driver reports with nothing at all from the station
                  (default 3; 0: never). Any answer (an exception, a damaged
                  frame, a single byte) starts the count again
  --demote-for S  how long a demoted station stays off scan, 0.1..3600
                  seconds (default 10). Meanwhile its frames are not sent:
                  each is handed to the driver as unanswered at once, so it
                  costs no time on the line, and writes and one-shot reads to
                  it fail at once. Then its next frame goes out once as a
                  probe, without its repeats: an answer puts the station back
                  on scan, silence starts another period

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
  --log states|changes|frames  what plain lines tell: states (default):
                  failing and answered tags, device losses and returns,
                  demotions, write results; changes: also every value
                  change; frames: also every frame, as --trace
  --duration S    stop after S seconds (default, or 0: run until Ctrl-C)
  --library PATH  libMorvatic.so.1 to load (default: the build tree next to
                  this program, then the normal library search)
  --version       print the version and stop
  -h, --help      this text

Exit status: 0 done; 1 a write, one-shot read or one-cycle poll failed, or a
soak found a lost or stray write, a torn value or no clean read cycles;
2 bad command line, or an output file that cannot be written; 3 library
missing or incomplete; 4 device missing; 5 bad tag file. Every status but 0
comes with a line on standard error.
)").arg(program, tags::displayTypeNames());
}

}  // namespace options
