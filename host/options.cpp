/*
 * Turns the command line into an Options value and, for a poll without a tag file, into tags.
 * parse matches each option to a Rule in kRules, whose apply function checks and stores one value.
 * Whatever depends on several options waits until all are read, in settleModbusTcp first and
 * combinationValid after it, so -m may follow the options whose meaning it changes.
 * commandLineTags then builds tags from the accepted options, and commandLineReachable explains
 * why one cannot be read through the device map. Failures return false with a message in error.
 */
#include "options.h"

#include "failure.h"
#include "modbus_tcp_transport.h"
#include "serial_port_transport.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace options {

namespace {

// Takes a whole decimal number within lo..hi, both ends included. *out is written only on success,
// so a default already there survives a refused text. Base 10 is fixed: "0x10" is refused and
// "010" is ten.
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
    // NaN needs its own test, since both comparisons are false for it. Without isfinite, "nan"
    // would pass as a number of seconds.
    if (!ok || !std::isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parseParity(const QString& s, char* parity)
{
    const QString t = s.toLower();
    if (t == "none" || t == "n")
        *parity = 'N';
    else if (t == "even" || t == "e")
        *parity = 'E';
    else if (t == "odd" || t == "o")
        *parity = 'O';
    else
        return false;
    return true;
}

bool toBaud(const QString& s, int* baud)
{
    int v = 0;
    // Rates termios cannot set are refused here rather than when the port is opened.
    const std::vector<int> rates = standardBauds();
    // The bounds only limit the parse; the list from standardBauds decides. 19201 lies within them
    // and is still refused because it is not in the list.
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

// The bounds are in seconds, as the user types them, and the result is in milliseconds, rounded:
// 0.25 becomes 250. The smallest bound in use, 0.001, becomes 1, so a timeout of zero cannot come
// out; the largest, 3600, becomes 3600000, well inside an int.
bool toMs(const QString& s, double lo, double hi, int* ms)
{
    double seconds = 0;
    if (!toSeconds(s, lo, hi, &seconds)) return false;
    *ms = int(std::lround(seconds * 1000));
    return true;
}

// mbpoll's table numbers: 0 coils, 1 discrete inputs, 3 input registers,
// 4 holding registers; the driver's area names for all six areas.
int areaOfTable(const QString& text)
{
    // A text that parses as a number is taken as a table number and never tried as a name, even
    // when the number names no table. An unknown table or name has to come back negative, which is
    // what parseArea tests.
    bool isNumber = false;
    const int n = text.trimmed().toInt(&isNumber);
    if (isNumber) return tags::areaOfPollerTable(n);
    return tags::parseArea(text);
}

// A display type, with mbpoll's "int" for a signed 32-bit value.
bool parseType(Options& o, const QString& text)
{
    if (text.trimmed().toLower() == QLatin1String("int")) {
        o.type = tags::DisplayType::S32;
        return true;
    }
    return tags::parseTypeName(text, &o.type, &o.byteOrder, &o.byteOrderGiven);
}

bool parseArea(Options& o, const QString& v)
{
    const QStringList parts = v.split(':');
    const int area = areaOfTable(parts[0]);
    if (area < 0 || parts.size() > 2) return false;
    o.area = area;
    o.areaGiven = true;
    // The area sets a type first, a bit or an unsigned 16-bit word, which a TYPE after the colon
    // then replaces. The type fields are set anew each time, so a second -t does not keep the type
    // or byte order of the first.
    o.type = tags::isBitArea(area) ? tags::DisplayType::Bit : tags::DisplayType::U16;
    o.typeGiven = parts.size() == 2;
    o.byteOrderGiven = false;
    return !o.typeGiven || parseType(o, parts[1]);
}

// mbpoll's station list: "1,2,5:7"; each 1..247, each once.
bool parseSlaves(Options& o, const QString& v)
{
    // Collected on the side, so that o.slaves changes only when the whole list is good. "1,2,5:7"
    // gives 1, 2, 5, 6, 7, and commandLineTags makes its tags in that order.
    QList<int> slaves;
    for (const QString& item : v.split(',')) {
        const QStringList ends = item.split(':');
        qint64 from = 0;
        qint64 to = 0;
        // A single number has one end, and ends.value then reads it again as the last, so from and
        // to are equal. The second parse takes from as its lower bound, which refuses a backward
        // range such as 7:5; it therefore has to come after the first.
        if (ends.size() > 2 || !tags::parseDecimal(ends[0], 1, tags::kMaxStation, &from) ||
            !tags::parseDecimal(ends.value(ends.size() - 1), from, tags::kMaxStation, &to))
            return false;
        for (qint64 s = from; s <= to; ++s) {
            // A repeat, also one hidden in a range as in "5:7,6", would make two tags with the
            // same label and station.
            if (slaves.contains(int(s))) return false;
            slaves << int(s);
        }
    }
    o.slaves = slaves;
    // There is a first one: split never gives an empty list, and each item adds at least one
    // station. slave keeps it for code that deals with a single station.
    o.slave = slaves[0];
    return o.slaveGiven = true;
}

// needOf tells this text by its address, not by its letters, so the rule has to name this array
// and not a literal of the same words.
constexpr char kBaudNeed[] = "a standard baud rate";

// One option: its names, what its value must be (nullptr: it takes none),
// and how it is stored; false when the value does not fit.
struct Rule {
    const char* names;  // separated by '|'
    // Completes the message "NAME needs ...", so it reads as a noun phrase. It also steers the
    // parsing: with nullptr no value is taken from the next argument, and one glued on with "=" is
    // refused.
    const char* need;
    // A plain function pointer, so the lambdas in the table capture nothing and work on the
    // Options they are handed. It may store before it tests, since parse gives up at the first
    // false.
    bool (*apply)(Options& o, const QString& v);
};

// A new option needs an entry here, its text in helpText, and a test in combinationValid if it
// depends on another. The first entry with a matching name is taken. Many apply functions return
// the value of an assignment: "return o.once = true" stores and reports success in one step, and
// "!(o.library = v).isEmpty()" stores the text and refuses an empty one. An option given twice
// overwrites the first, except for the lists of --write, --once and --mqtt-writable, which grow.
const Rule kRules[] = {
    {"-h|--help", nullptr, [](Options& o, const QString&) { return o.help = true; }},
    {"--version", nullptr, [](Options& o, const QString&) { return o.version = true; }},
    {"--check", nullptr, [](Options& o, const QString&) { return o.check = true; }},
    {"--http", "PORT, ADDR:PORT or [ADDR6]:PORT",
     [](Options& o, const QString& v) {
         o.http = v;
         return !v.isEmpty();
     }},
    {"-a", "a slave address 1..247, or a list of them such as 1,2,5:7 (each once)", parseSlaves},
    {"-m", "rtu or tcp",
     [](Options& o, const QString& v) {
         o.modbusTcp = v.toLower() == "tcp";
         return o.modbusTcp || v.toLower() == "rtu";
     }},
    {"-b", kBaudNeed, [](Options& o, const QString& v) { return toBaud(v, &o.line.baud); }},
    {"-d", "7 or 8 data bits", [](Options& o, const QString& v) { return toInt(v, 7, 8, &o.line.dataBits); }},
    {"-p", "none, even or odd (a port 1..65535 under -m tcp)",
     [](Options& o, const QString& v) { return !(o.pValue = v).isEmpty(); }},
    {"-P", "none, even or odd", [](Options& o, const QString& v) { return parseParity(v, &o.line.parity); }},
    {"-s", "1 or 2 stop bits", [](Options& o, const QString& v) { return toInt(v, 1, 2, &o.line.stopBits); }},
    {"-c", "a count of 1..65536",
     [](Options& o, const QString& v) { return o.countGiven = toInt(v, 1, 65536, &o.count); }},
    {"-t",
     "a table 0 (coils), 1 (discrete inputs), 3 (input registers) or 4 (holding registers), or an area "
     "name (input, coil, input-coil, inreg, holding, inreg-holding), with an optional display type, "
     "e.g. 4, 4:float or inreg-holding:hex",
     parseArea},
    {"-r", "a reference 1..65536 (0..65535 with -0)",
     [](Options& o, const QString& v) { return tags::parseDecimal(v, 0, 65536, &o.reference); }},
    {"-0", nullptr, [](Options& o, const QString&) { return o.zeroBased = true; }},
    {"--address", "the driver's address text: byte.bit in bit areas, twice the word number in word areas",
     [](Options& o, const QString& v) { return !(o.addressText = v).isEmpty(); }},
    {"-B", nullptr,
     [](Options& o, const QString&) {
         // The same field that --word-order sets; of the two, the one given last counts. A byte
         // order in the type of -t goes before both, in commandLineTags.
         o.wordOrder = tags::WordOrder::HighFirst;
         return true;
     }},
    {"--device-map", "plc or modbus",
     [](Options& o, const QString& v) { return o.deviceMapGiven = devicemap::parse(v, &o.deviceMap); }},
    {"--tcp-per-cycle", nullptr, [](Options& o, const QString&) { return o.tcpPerCycle = true; }},
    {"-l", "a poll interval of 0..3600000 ms",
     [](Options& o, const QString& v) { return toInt(v, 0, 3600000, &o.pollMs); }},
    {"-1", nullptr, [](Options& o, const QString&) { return o.once = true; }},
    {"-o", "a timeout of 0.001..600 seconds",
     [](Options& o, const QString& v) { return toMs(v, 0.001, 600, &o.timeoutMs); }},
    {"--word-order", "high or low (the word of a 32-bit value at the lower address)",
     [](Options& o, const QString& v) { return tags::parseWordOrder(v, &o.wordOrder); }},
    {"--wire-wrap", nullptr, [](Options& o, const QString&) { return o.wireWrap = true; }},
    {"--remote", nullptr, [](Options& o, const QString&) { return o.remote = true; }},
    {"--multi-station", nullptr, [](Options& o, const QString&) { return o.multiStation = true; }},
    {"--block-size", "a block size of 1..123",
     [](Options& o, const QString& v) { return toInt(v, 1, 123, &o.blockSize); }},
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
    {"--stale-after", "seconds, 0.1..86400",
     [](Options& o, const QString& v) { return toSeconds(v, 0.1, 86400, &o.staleAfterS); }},
    {"--write", "LABEL=VALUE[,VALUE...]",
     [](Options& o, const QString& v) {
         o.writes << v;
         // The equals sign must stand at index 1 or later, so that the label is not empty: "T1=5"
         // has it at 2, while "=5" has it at 0 and is refused. What follows it is not looked at
         // here.
         return v.indexOf('=') > 0;
     }},
    {"--write-after", "seconds, 0..1000000",
     [](Options& o, const QString& v) { return toSeconds(v, 0, 1e6, &o.writeAfterS); }},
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
         // The assignment takes the result of the whole condition, so rs485 is set when both
         // delays are good, and the option implies --rs485. "5,10" stores 5 for before and 10 for
         // after sending.
         return o.rs485 = parts.size() == 2 && toInt(parts[0], 0, 1000, &o.rs485DelayBeforeMs) &&
                          toInt(parts[1], 0, 1000, &o.rs485DelayAfterMs);
     }},
    {"--reopen-interval", "an interval of 10..600000 ms",
     [](Options& o, const QString& v) { return toInt(v, 10, 600000, &o.reopenMs); }},
    {"--accept-new-device", nullptr, [](Options& o, const QString&) { return o.acceptNewDevice = true; }},
    {"--gap-us", "a silence of 0..1000000 us",
     [](Options& o, const QString& v) { return toInt(v, 0, 1000000, &o.gapUs); }},
    {"--turnaround", "a delay of 0..60000 ms",
     [](Options& o, const QString& v) { return toInt(v, 0, 60000, &o.turnaroundMs); }},
    {"--drain-ms", "a time of 0..600000 ms, 0 for none",
     [](Options& o, const QString& v) { return toInt(v, 0, 600000, &o.drainMs); }},
    {"--demote-after", "a number of failures, 0..1000 (0: no demotion)",
     [](Options& o, const QString& v) { return toInt(v, 0, 1000, &o.demoteAfter); }},
    {"--demote-for", "seconds, 0.1..3600",
     [](Options& o, const QString& v) { return toSeconds(v, 0.1, 3600, &o.demoteForS); }},
    {"--plain", nullptr, [](Options& o, const QString&) { return o.plain = true; }},
    {"--log", "states, changes or frames",
     [](Options& o, const QString& v) {
         if (v == "states")
             o.log = LogMode::States;
         else if (v == "changes")
             o.log = LogMode::Changes;
         else if (v == "frames")
             o.log = LogMode::Frames;
         else
             return false;
         return true;
     }},
    {"--soak-exchanges", "a number of exchanges, 1..1000000000000",
     [](Options& o, const QString& v) {
         // Read as a 64-bit number because the upper limit does not fit the int that toInt
         // delivers. The lower limit of 1 leaves 0 to mean that no soak was asked for, which
         // combinationValid relies on.
         qint64 n = 0;
         if (!tags::parseDecimal(v, 1, 1000000000000LL, &n)) return false;
         o.soakExchanges = long(n);
         return true;
     }},
    {"--soak-writes", "writes per second, 1..10000",
     [](Options& o, const QString& v) { return toInt(v, 1, 10000, &o.soakWritesPerS); }},
    {"--soak-reads", nullptr, [](Options& o, const QString&) { return o.soakReads = true; }},
    {"--soak-settle", "seconds, 1..3600",
     [](Options& o, const QString& v) { return toSeconds(v, 1, 3600, &o.soakSettleS); }},
    {"--accounting", "a file", [](Options& o, const QString& v) { return !(o.accountingFile = v).isEmpty(); }},
    {"--stats", "a file", [](Options& o, const QString& v) { return !(o.statsFile = v).isEmpty(); }},
    {"--metrics", "a file", [](Options& o, const QString& v) { return !(o.metricsFile = v).isEmpty(); }},
    {"--record", "a file", [](Options& o, const QString& v) { return !(o.recordFile = v).isEmpty(); }},
    {"--stats-interval", "seconds, 0.1 or more",
     [](Options& o, const QString& v) { return toSeconds(v, 0.1, 1e6, &o.statsIntervalS); }},
    {"--line-name", "a name", [](Options& o, const QString& v) { return !(o.lineName = v).isEmpty(); }},
    {"--mqtt", "mqtt://HOST[:PORT] or mqtts://HOST[:PORT]",
     [](Options& o, const QString& v) {
         // The reason parseUrl gives is dropped: parse reports a refusal in the words of this
         // rule's need text.
         QString unused;
         return mqtt::parseUrl(v, &o.mqtt, &unused);
     }},
    {"--mqtt-prefix", "a topic prefix", [](Options& o, const QString& v) { return !(o.mqtt.prefix = v).isEmpty(); }},
    {"--mqtt-client-id", "a client id", [](Options& o, const QString& v) { return !(o.mqtt.clientId = v).isEmpty(); }},
    {"--mqtt-user", "a user name", [](Options& o, const QString& v) { return !(o.mqtt.user = v).isEmpty(); }},
    {"--mqtt-password-file", "a file",
     [](Options& o, const QString& v) { return !(o.mqtt.passwordFile = v).isEmpty(); }},
    {"--mqtt-ca", "a file", [](Options& o, const QString& v) { return !(o.mqtt.caFile = v).isEmpty(); }},
    {"--mqtt-cert", "a file", [](Options& o, const QString& v) { return !(o.mqtt.certFile = v).isEmpty(); }},
    {"--mqtt-key", "a file", [](Options& o, const QString& v) { return !(o.mqtt.keyFile = v).isEmpty(); }},
    {"--mqtt-writable", "LABEL[,LABEL...]",
     [](Options& o, const QString& v) {
         // split keeps empty parts, so a doubled or trailing comma leaves an empty label in the
         // list, and the last line refuses it. Repeated options add to the list.
         const QStringList labels = v.split(',');
         o.mqtt.writable << labels;
         return !labels.contains(QString());
     }},
    {"--mqtt-refresh", "seconds, 1..86400",
     [](Options& o, const QString& v) { return toSeconds(v, 1, 86400, &o.mqtt.refreshS); }},
    {"--mqtt-discovery", "homeassistant",
     [](Options& o, const QString& v) { return o.mqtt.homeAssistant = v == "homeassistant"; }},
};

const Rule* ruleFor(const QString& name)
{
    for (const Rule& rule : kRules)
        if (QString::fromLatin1(rule.names).split('|').contains(name)) return &rule;
    return nullptr;
}

QString needOf(const Rule& rule)
{
    // An address comparison: only the rule of -b points at kBaudNeed. Its message gets the list of
    // rates added, which the table cannot hold since standardBauds gives it at run time.
    return rule.need == kBaudNeed ? QStringLiteral("%1: %2").arg(QLatin1String(kBaudNeed), baudList())
                                  : QString::fromLatin1(rule.need);
}

// The options that are given together or not at all; false with the first
// mistake in error.
bool combinationValid(const Options& o, QString* error)
{
    // The tests go from the top, and the first that fails gives the message. settleModbusTcp has
    // run before, so the device and the device map hold their final values here.
    if (o.device.isEmpty()) return failWith(error, QStringLiteral("no serial device given (see --help)"));
    // A negative reference means that -r was not given. With a tag file, loose values need a
    // target of their own; without a file, commandLineTags falls back to the first unit, so -r may
    // be left out.
    if (!o.tagsFile.isEmpty() && o.writeValues.size() > 0 && o.reference < 0 && o.addressText.isEmpty())
        return failWith(error, QStringLiteral("values after the device are written to -r, which is missing"));
    // With loose values, -t and -r are welcome beside a tag file, since they tell where the values
    // go. Without values they would choose a poll that the file already defines.
    if (!o.tagsFile.isEmpty() && o.writeValues.isEmpty() && pollChosen(o))
        return failWith(error, QStringLiteral("-t, -r, --address, -c and an -a list choose what to poll without "
                                              "--tags; with a tag file, name the register in the file (address "
                                              "r1 for the first) or write to a tag with --write LABEL=VALUE"));
    if (o.reference >= 0 && !o.addressText.isEmpty())
        return failWith(error, QStringLiteral("-r and --address both give the first address: give one"));
    // The rule for -r takes 0..65536, both numberings together, because -0 may still come after
    // it. Here the numbering is known, and the end that does not belong to it is refused: 0 when
    // counting from 1, and 65536 when counting from 0.
    if (o.reference == 0 && !o.zeroBased)
        return failWith(error, QStringLiteral("-r 0: references start at 1 (with -0 they start at 0)"));
    if (o.reference == 65536 && o.zeroBased)
        return failWith(error, QStringLiteral("-r 65536: with -0 references run 0..65535"));
    if (o.slaves.size() > 1 && !o.writeValues.isEmpty())
        return failWith(error, QStringLiteral("values are written to one station: -a gives %1").arg(o.slaves.size()));
    if (o.slaves.size() > 1 && !o.tagsFile.isEmpty())
        return failWith(error, QStringLiteral("an -a list polls -t/-r/-c from each station; a tag file names its "
                                              "own stations"));
    if (o.remote && o.deviceMap != devicemap::Map::Plc)
        return failWith(error, QStringLiteral("--device-map modbus moves Modbus addresses; remote frames carry "
                                              "none: leave out --remote or the map"));
    if ((o.soakWritesPerS > 0 || o.soakReads || !o.accountingFile.isEmpty()) && o.soakExchanges == 0)
        return failWith(error, QStringLiteral("--soak-writes, --soak-reads and --accounting need --soak-exchanges"));
    if (o.soakWritesPerS > 0 && o.writeMode != WriteMode::Queued)
        return failWith(error, QStringLiteral("--soak-writes makes queued writes: it needs --write-mode queued"));
    // The interval is at least 0.1 when given, so above 0 means that it was. One of the four files
    // is enough to give it something to write.
    if (o.statsIntervalS > 0 && o.statsFile.isEmpty() && o.valuesFile.isEmpty() && o.metricsFile.isEmpty() &&
        o.recordFile.isEmpty())
        return failWith(error, QStringLiteral("--stats-interval writes the --stats, --values, --metrics or --record "
                                              "file, and none is given"));
    if (o.soakExchanges > 0 && o.once)
        return failWith(error, QStringLiteral("-1 polls one cycle: it does not go with --soak-exchanges"));
    if (!mqtt::checkSettings(o.mqtt, error)) return false;
    return true;
}

}  // namespace

QStringList optionNames()
{
    QStringList names;
    for (const Rule& rule : kRules) names << QString::fromLatin1(rule.names).split('|');
    return names;
}

namespace {

// The option an argument names, with its value when it is glued to it
// ("--name=VALUE", "-t4:float"); nullptr when it names none.
const Rule* optionOf(const QString& arg, QString* name, QString* gluedValue, bool* glued)
{
    *glued = false;
    // Only long options are cut at an equals sign, and at the first one, so "--write=T1=5" gives
    // the name "--write" and the value "T1=5".
    const int eq = arg.startsWith("--") ? arg.indexOf('=') : -1;
    *name = eq < 0 ? arg : arg.left(eq);
    if (eq >= 0) {
        *glued = true;
        *gluedValue = arg.mid(eq + 1);
    }
    // The whole text is looked up before a glued form is tried, so an option that matches as it
    // stands is never cut after its second character.
    if (const Rule* rule = ruleFor(*name)) return rule;
    if (arg.startsWith("--") || arg.size() <= 2) return nullptr;
    const Rule* shortRule = ruleFor(arg.left(2));
    // An option without a value cannot have one glued on. That is also what lets "-10" and "-0.5"
    // through as numbers: "-1" and "-0" are options, but they take nothing, so neither text counts
    // as an option and parse can treat it as a value.
    if (!shortRule || !shortRule->need) return nullptr;
    *name = arg.left(2);
    *gluedValue = arg.mid(2);
    *glued = true;
    return shortRule;
}

// A negative number after the device is a value to write, not an option.
bool isNegativeNumber(const QString& arg)
{
    // Asked only for texts that optionOf did not know, so "-5" after the device is a value, while
    // "-1" stays the option. To write -1 the user puts "--" before it.
    bool isNumber = false;
    arg.toDouble(&isNumber);
    return isNumber && arg.startsWith('-');
}

// -p under the mode, the device as HOST:PORT under -m tcp, and what a
// Modbus TCP device does not take.
bool settleModbusTcp(Options& o, QString* error)
{
    if (!o.modbusTcp) {
        // -p is kept as text until here because its meaning depends on -m, which may follow it. In
        // RTU mode it is applied after each -P has been stored, so with both given -p decides,
        // whatever their order.
        if (!o.pValue.isEmpty() && !parseParity(o.pValue, &o.line.parity))
            return failWith(error, QStringLiteral("-p needs none, even or odd (a port under -m tcp)"));
        if (o.tcpPerCycle) return failWith(error, QStringLiteral("--tcp-per-cycle needs -m tcp"));
        return true;
    }
    qint64 port = modbustcp::kDefaultPort;
    if (!o.pValue.isEmpty() && !tags::parseDecimal(o.pValue, 1, 65535, &port))
        return failWith(error, QStringLiteral("-p needs a port 1..65535 under -m tcp (parity is -P)"));
    // No device is no mistake yet: --help and --version work without one, and combinationValid
    // reports it for the rest.
    if (o.device.isEmpty()) return true;
    TcpAddress address;
    if (!modbustcp::parseAddress(o.device, int(port), &address, error)) return false;
    // The same port twice passes, as in HOST:1502 with -p 1502; only a contradiction is refused,
    // and only when -p was really given, since port otherwise holds the default.
    if (!o.pValue.isEmpty() && address.port != port)
        return failWith(error, QStringLiteral("the port is given twice: %1 and -p %2").arg(o.device, o.pValue));
    // From here on the device is the text that addressText makes of the address, and not what the
    // user typed.
    o.device = modbustcp::addressText(address);
    if (o.remote)
        return failWith(error, QStringLiteral("--remote frames go on serial lines; a Modbus TCP device takes "
                                              "Modbus requests: leave out --remote"));
    // A Modbus TCP device numbers its tables from protocol address 0.
    if (!o.deviceMapGiven) o.deviceMap = devicemap::Map::Modbus;
    return true;
}

}  // namespace

bool parse(const QStringList& args, Options* options, QString* error)
{
    Options& o = *options;
    // Starts from the defaults, so nothing of an earlier parse is left over. After a failure
    // *options holds what was read up to the mistake.
    o = Options();
    bool valuesOnly = false;  // after "--": the device, if not yet given, then values
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        QString name;
        QString value;
        bool glued = false;
        // nullptr covers three cases that the branches below tell apart: what comes after "--",
        // arguments without a leading dash, and texts that look like an option but match none. A
        // lone "-" counts as a device or a value.
        const Rule* rule =
            valuesOnly || !arg.startsWith('-') || arg == "-" ? nullptr : optionOf(arg, &name, &value, &glued);
        if (arg == "--" && !valuesOnly) {
            valuesOnly = true;
        } else if (!rule && !valuesOnly && arg.startsWith('-') && arg != "-" &&
                   !(isNegativeNumber(arg) && !o.device.isEmpty())) {
            *error = QStringLiteral("unknown option %1 (see --help)").arg(arg);
            return false;
        } else if (!rule) {
            // The first plain argument is the device and the rest are values, whatever options
            // stand between them. Values are kept as text, since their type is not settled until
            // the last -t has been read.
            if (o.device.isEmpty())
                o.device = arg;
            else
                o.writeValues << arg;
        } else {
            const bool takesValue = rule->need != nullptr;
            if (!takesValue && glued) {
                *error = QStringLiteral("%1 takes no value").arg(name);
                return false;
            }
            // False only when the option wants a value and is the last argument. The next argument
            // is taken as it is, even with a dash in front, so "-l -5" fails on the range of -l
            // and not as an unknown option.
            const bool hasValue = !takesValue || glued || i + 1 < args.size();
            if (takesValue && !glued && hasValue) value = args[++i];
            if (!hasValue || !rule->apply(o, value)) {
                *error = QStringLiteral("%1 needs %2").arg(name, needOf(*rule));
                return false;
            }
        }
    }
    // Goes first because it may rewrite the device and choose the device map, which
    // combinationValid tests at the end.
    if (!settleModbusTcp(o, error)) return false;
    // A reply over Modbus TCP carries its request's transaction id: a late
    // one is told apart without draining the line.
    if (o.drainMs < 0) o.drainMs = o.modbusTcp ? 0 : o.timeoutMs;
    if (o.log == LogMode::Frames) o.trace = true;
    // Values are kept per station when one read goes to each of several.
    if (o.slaves.size() > 1) o.multiStation = true;
    // --help and --version skip the combination tests, so they work without a device and beside
    // options that do not fit together.
    return o.help || o.version || combinationValid(o, error);
}

QString lineName(const Options& o)
{
    if (!o.lineName.isEmpty()) return o.lineName;
    const QString tcp = QStringLiteral("tcp://");
    if (o.device.startsWith(tcp)) return o.device.mid(tcp.size());
    return o.device.section(QLatin1Char('/'), -1);
}

bool pollChosen(const Options& o)
{
    // -a with one station does not count, since it has a use beside a tag file as well; a list
    // does, because it repeats the poll for each station. A reference below 0 means no -r.
    return o.areaGiven || o.reference >= 0 || !o.addressText.isEmpty() || o.countGiven || o.slaves.size() > 1;
}

namespace {

// The user's number of a unit: 1-based, or 0-based with -0.
qint64 referenceOf(const Options& o, qint64 unit) { return o.zeroBased ? unit : unit + 1; }

QString unitWord(int area) { return tags::isBitArea(area) ? QStringLiteral("bit") : QStringLiteral("register"); }

// "; a manual's 40001 is -r 1" when the reference reads as a manual's
// 5-digit notation of the table.
QString manualHint(const Options& o)
{
    const qint64 prefix = tags::manualPrefix(o.area);
    if (o.reference < 0 || prefix == 0) return QString();
    // For a table with prefix 4, 40001 leaves 1 and the hint says -r 1, or -r 0 with -0. 40000
    // leaves 0 and 50000 leaves 10000; neither falls in 1..9999, so no hint is given.
    const qint64 n = o.reference - prefix * 10000;
    if (n < 1 || n >= 10000) return QString();
    return QStringLiteral("; a manual's %1 is -r %2").arg(o.reference).arg(o.zeroBased ? n - 1 : n);
}

}  // namespace

// Builds one tag for each station in o.slaves, equal but for station and label, and stops at the
// first that does not fit; out may then hold the tags before it.
bool commandLineTags(const Options& o, std::vector<tags::Tag>* out, QString* error)
{
    out->clear();
    for (int station : o.slaves) {
        tags::Tag tag;
        tag.area = o.area;
        tag.type = o.type;
        tag.station = station;
        // A byte order typed with the type, as in 4:u64-badc, goes before -B and --word-order,
        // which only tell the order of the words. Either way the order is settled here, so the tag
        // is marked as having one.
        tag.byteOrder = o.byteOrderGiven ? o.byteOrder : tags::byteOrderOf(o.wordOrder);
        tag.byteOrderGiven = true;
        // Grows to hold all the values given: -c 1 with three values makes a tag of 3. It never
        // shrinks, so -c 10 with two values still covers 10.
        tag.count = o.writeValues.isEmpty() ? o.count : std::max(o.count, int(o.writeValues.size()));
        // From here on units count from 0: -r 101 is unit 100, with -0 it is unit 101, and no -r
        // is unit 0. parse has refused -r 0 without -0, so the result is not negative.
        const qint64 unit = o.reference < 0 ? 0 : o.zeroBased ? o.reference : o.reference - 1;
        const int limit = tags::isBitArea(o.area) ? tags::kMaxBitNumber : tags::kMaxWordNumber;
        // Units are bits or registers and not values: ten 32-bit values take twenty registers, so
        // the range test below has to use this and not the count.
        const int units = tag.units();
        // The sum is the last unit touched, so a tag that ends exactly at the limit passes: from
        // unit 100, ten registers end at 109. With --address the unit is not known here, and
        // judging the text is left to tags::validate.
        if (o.addressText.isEmpty() && unit + units - 1 > limit)
            return failWith(error, QStringLiteral("-r %1 -c %2: %3 has %4s %5..%6")
                                       .arg(referenceOf(o, unit))
                                       .arg(tag.count)
                                       .arg(tags::areaName(o.area), unitWord(o.area))
                                       .arg(referenceOf(o, 0))
                                       .arg(referenceOf(o, limit)));
        tag.addressText = o.addressText.isEmpty() ? tags::driverAddressText(o.area, int(unit)) : o.addressText;
        if (o.addressText.isEmpty()) tag.reference = referenceOf(o, unit);
        tag.label = QStringLiteral("%1:%2").arg(
            tags::areaName(tag.area), o.addressText.isEmpty() ? QString::number(tag.reference) : tag.addressText);
        // The tags of a list share area and reference, so the station has to tell their labels
        // apart: "holding:101@3" and "holding:101@4".
        if (o.slaves.size() > 1) tag.label += QStringLiteral("@%1").arg(station);
        if (!tags::validate(tag, error)) return failWith(error, QStringLiteral("-t/-r/-c: %1").arg(*error));
        tag.address = tags::parseAddress(tag.area, tag.addressText, error);
        out->push_back(tag);
    }
    return true;
}

bool commandLineReachable(const Options& o, const tags::Tag& tag, QString* error)
{
    // Remote frames carry no Modbus address, so the device map cannot put them out of reach.
    if (o.remote || tags::readReachable(tag, o.deviceMap, o.wireWrap, error)) return true;
    if (o.wireWrap) return false;
    // lastUnit is the highest unit that a read reaches, counted from 0, and firstUnit is where the
    // tag must start to end there. Holding registers under the plc map reach register 25535, unit
    // 25534: ten of them start at unit 25525 at most, which the message gives as 25526.
    const qint64 lastUnit = tags::highestReadUnit(tag, o.deviceMap);
    const qint64 firstUnit = lastUnit - (tag.units() - 1);
    QString reach = QStringLiteral("%1 reaches %2 %3")
                        .arg(tags::areaName(tag.area), unitWord(tag.area))
                        .arg(referenceOf(o, lastUnit));
    // Said only for a tag of more than one unit, where start and end differ. A negative firstUnit
    // means that the tag is longer than the whole reach, so no start would do.
    if (tag.units() > 1 && firstUnit >= 0)
        reach += QStringLiteral(", so %1 %2s start at %3 at most")
                     .arg(tag.units())
                     .arg(unitWord(tag.area))
                     .arg(referenceOf(o, firstUnit));
    // One piece of advice at most is added: the hint on a manual's notation goes first, the other
    // device map is suggested only under plc, and under modbus without a hint nothing follows.
    const QString hint = manualHint(o);
    *error = reach + (hint.isEmpty() && o.deviceMap == devicemap::Map::Plc
                          ? QStringLiteral(" (under --device-map plc; a device numbering its tables from 0 takes "
                                           "--device-map modbus)")
                          : hint);
    return false;
}

// The ranges, defaults and names in this text repeat what kRules and parse do and are not derived
// from them, so a change there needs one here. Two things are filled in: the program's name as %1,
// in the usage line and the examples, and the display types as %2.
QString helpText(const QString& program)
{
    // A raw string, so line breaks, indents and quotes come out as typed. Both arguments go to a
    // single arg call, which fills the places in one pass: a "%2" inside the program's name would
    // not be replaced. A percent sign without a digit after it, as in "loss %", stays.
    return QStringLiteral(
               R"(Usage: %1 [options] DEVICE [VALUE...] [options]

Reference host of libMorvatic.so.1: loads the driver with dlopen, polls a PLC
over the serial DEVICE (a serial port or pty; a name without a slash is
./NAME when that exists, /dev/NAME otherwise; or tcp://HOST:PORT for a line
behind a serial device server; with -m tcp, HOST[:PORT] of a Modbus TCP
device) and shows the values. VALUEs after the device
are written to -t/-r (see -a) once the first read cycle is complete, and read
back. Options may also follow the device and the values; after "--" every
argument is a value, so "-- -1" writes -1 (-1 alone is the option).

Numbering, as mbpoll's: -t picks the table, -r the N-th bit or register in
it, 1-based as device manuals number them, so a manual's 40001 is -t 4 -r 1,
30001 is -t 3 -r 1, 10001 is -t 1 -r 1 and coil 00001 is -t 0 -r 1.

Device map: the driver numbers each table from its own base on the wire
(holding register 1 goes out as protocol address 40001, input register 1 as
30001, discrete input 1 as 10001, coil 1 as 1); --device-map plc, the
default, sends that. A standard device numbers every table from protocol
address 0: --device-map modbus takes each table's base off the start address
of every request (and adds it back to a write's echo), so register 1 goes
out as address 0 and every table is reachable from its first element.
  -t 0            coils                  (driver area 1, coil)
  -t 1            discrete inputs        (driver area 0, input)
  -t 3            input registers        (driver area 3, inreg)
  -t 4            holding registers      (driver area 4, holding)
  -t input-coil   discrete inputs 65.. read, coils 65.. written (area 2)
  -t inreg-holding  input registers 17.. read, holding 17.. written (area 5)
A register that the map cannot put at 65535 or below is refused with the
table's reach (holding reaches register 25535 under the plc map). With
--wire-wrap the plc map lets addresses past 65535 go out modulo 65536.

Line and poll (as mbpoll):
  -a N|LIST       slave address 1..247 (default 1), or a list to read each of,
                  e.g. 1,2,5:7; the station of every request unless
                  --multi-station (a list implies it)
  -m rtu|tcp      Modbus RTU on a serial DEVICE (default), or Modbus TCP: the
                  DEVICE is HOST, HOST:PORT or [IPv6]:PORT of a Modbus TCP
                  device or gateway, -a (or a tag's station) the unit id
  -p PORT         under -m tcp, the device's port (default 502)
  -b N            baud rate, a standard one from 50 to 2000000 (default 19200)
  -d 7|8          data bits (default 8)
  -p|-P none|even|odd  parity (default even); -P only under -m tcp
  -s 1|2          stop bits (default 1)
  -t TABLE[:TYPE] table to poll without --tags: 0, 1, 3, 4 or an area name
                  (default 4); TYPE is the display type, one of
                  %2
                  (or int for s32); any but bit may end in a byte order:
                  -abcd (high word first, or -hi), -cdab (low word first,
                  or -lo), -badc or -dcba (the same, bytes swapped in each
                  word), e.g. 4:u64-badc; a string's -c counts registers
  -r N            first bit or register, 1..65536 (default 1)
  -0              -r counts from 0 (protocol addressing) instead of 1
  --address TEXT  the first address as the driver's own text instead of -r:
                  byte.bit in bit areas, twice the word number in word areas
  -c N            number of values to poll, 1..65536 (default 1); a 32-bit
                  value takes two registers, a 64-bit one four
  -B              values of 32 and 64 bits with the high word first (big
                  endian word order); the default is the low word first, as
                  mbpoll
  -l MS           poll interval: time from the start of one read cycle to the
                  next, and the wait when there is nothing to send (default 1000)
  -1              poll one cycle, then make the writes, their read-backs and
                  one-shot reads without further cycles, then stop
  -o SECONDS      response timeout, 0.001..600 (default 1.0)
  --word-order high|low  word of a 32- or 64-bit value at the lower
                  address, for tags whose type gives no byte order (default
                  low; high is -B)
  --device-map plc|modbus  where requests go on the wire (see above)
  --drain-ms MS   after a request got no reply (or not all of it), discard
                  what comes for MS before a different request goes out, so
                  that a late reply is not taken for that one's; a repeat of
                  the same frame goes out at once, since a late reply answers
                  it as well (default: the response timeout; 0: no draining)

  --wire-wrap     let addresses past 65535 go out modulo 65536 (plc map)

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
                  count,station,type and optionally scale,offset,unit;
                  address the driver's text or rN, the N-th bit or
                  register); labels hold no spaces and no "="; a regular
                  file of at most 16 MB
  --write L=V[,V...]  write values to tag L after the first cycle and read them
                  back (repeatable)
  --write-after S make the writes no earlier than S seconds after the start
  --once L        one-shot read of tag L, reported when the driver completes it
                  (repeatable)
  --once-timeout SECONDS  how long to wait for a one-shot read (default from -o
                  and --retry)
  --values FILE   write every tag's value: label station area address
                  value quality age (values of a multi-value tag joined by
                  commas, a string in double quotes; "-" for a tag never
                  read; area and address as the driver numbers them; a last
                  field "pending" while the value is a write not yet
                  confirmed), at exit and every --stats-interval
  --stale-after S a value without a good read for S seconds is stale
                  (default: three poll intervals, at least 10 s); the
                  qualities: good, stale, failed (its last read failed),
                  demoted (its station is off scan), never (not read yet)
  --stats FILE    write each station's figures as CSV: frames sent,
                  good replies, loss %, repeats, failures reported, response
                  time (request's last byte to reply's last byte) p50, p95
                  and max in ms, the last failure and when it came, frames
                  skipped, demotions, whether demoted now and until when;
                  at exit and every --stats-interval
  --metrics FILE  write the line's and each station's figures in the
                  Prometheus text format (for node_exporter's textfile
                  collector), at exit and every --stats-interval; every
                  metric has a line label
  --line-name NAME  the line label of the metrics (default: the device's
                  base name, ttyS0 for /dev/ttyS0, HOST:PORT for tcp://)
  --stats-interval S  rewrite the --values, --stats and --metrics files every
                  S seconds (0.1 or more), each whole under FILE.tmp, then
                  renamed; and add the stations' figures to --record
  --record FILE   append a CSV time series: every value change, and each
                  station's figures every --stats-interval and at exit
                  (morvatic-plot draws it)
                  Output files are tried at start: one that cannot be
                  written, or that is not a regular file (a device, a
                  terminal, a FIFO, a folder), is exit status 2. A failed
                  rewrite is told at once (again at most once a minute),
                  counted in the metrics and tried again the next time

MQTT (values, station status and writes on a broker; see README):
  --mqtt URL      publish to the broker at mqtt://HOST[:PORT] (default port
                  1883) or mqtts://HOST[:PORT] (TLS, default 8883, the broker's
                  certificate and name checked against --mqtt-ca); a broker
                  that is down or slow never holds up polling
  --mqtt-prefix P topics under P (default morvatic/ and the device's base
                  name): P/status, P/STATION/status, P/STATION/LABEL (retained
                  JSON value, quality, time, unit), P/STATION/LABEL/set and
                  P/STATION/LABEL/result
  --mqtt-client-id ID  the client id (default: one the library makes up)
  --mqtt-user NAME  user name, with the password in --mqtt-password-file
  --mqtt-password-file FILE  file whose first line is the password (it is
                  never taken on the command line)
  --mqtt-ca FILE  CA certificate that the broker's certificate must chain to
  --mqtt-cert FILE, --mqtt-key FILE  client certificate and its key (mqtts://)
  --mqtt-writable L[,L...]  tags that set messages may write (repeatable);
                  every other set is refused; a write is read back and
                  answered on P/STATION/LABEL/result
  --mqtt-refresh S  publish every value again every S seconds (default 60);
                  a change of value or quality goes out at once
  --mqtt-discovery homeassistant  retained Home Assistant discovery configs,
                  one a tag, with the status topics as availability

Serial link:
  --rs485         switch the port to RS-485 mode (TIOCSRS485, RTS on send);
                  fails clearly where the port does not support it
  --rs485-delays B,A  RTS delay before and after sending in ms (implies --rs485)
  --reopen-interval MS  retry interval after the device is lost (default 1000)
  --accept-new-device  after a loss, poll the device the path names even when
                  it is another one than at the start (another pty, another
                  device number, another USB serial); without it such a
                  device is refused, the open writes fail, and the host waits
                  for its own device
  tcp://HOST:PORT as DEVICE: the RTU frames go unchanged through a TCP
                  connection to a serial device server (ser2net in raw mode);
                  -b still gives the silence before each request and the
                  wire time of each frame; the server sets its line, so no
                  termios and no --rs485; a lost connection is a lost device
  -m tcp HOST[:PORT]  Modbus TCP: each request carries the next transaction
                  id, and only the reply with that id and the request's unit
                  id is taken, so a late, repeated or misrouted reply is a
                  stray, never a value, and the reply after it is still
                  taken; no drain is needed (--drain-ms defaults to 0). The
                  device map defaults to modbus. The connect timeout is the
                  response timeout; a lost connection is tried again after
                  100 ms, doubling to 5 s, each shown in a STATE line; one
                  connection serves every unit id (a TCP-to-RTU gateway)
  --tcp-per-cycle connect for each read cycle and close after it, for
                  devices that close idle connections or serve one client
  --turnaround MS delay after a broadcast, which gets no reply (default 100)
  --gap-us US     silence kept before each request (default: 3.5 characters,
                  1750 us above 19200 baud; none on a pseudo-terminal, which
                  has no wire time)

Absent stations:
  --demote-after N  take a station off scan after N failures in a row that
                  the driver reports with nothing at all from the station
                  (default 3; 0: never demote). Any answer (an exception, a
                  damaged frame, a single byte) starts the count again. A
                  station that has not answered since the start goes off
                  scan at its first attempt without a reply (its repeats
                  are not sent), and one whose last 20 attempts failed 16
                  times or more (silent or not taken; an exception is no
                  failure) goes off scan too
  --demote-for S  how long a demoted station stays off scan, 0.1..3600
                  seconds (default 10); its periods last 0.85, 0.55, 0.55
                  and 0.85 of S in turn. Meanwhile its frames are not sent:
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
                  (done, failed, dropped, refused, lost, unconfirmed at a
                  stop) code label station area address units (raw bits or
                  words)

Output and running:
  --trace         print every frame both ways with time, direction, decoding
                  and each exchange's result code
  --plain         plain lines even on a terminal (default: live table there)
  --log states|changes|frames  what plain lines tell: states (default):
                  failing and answered tags, device losses and returns,
                  demotions, write results; changes: also every value
                  change; frames: also every frame, as --trace
  --duration S    stop after S seconds (default, or 0: run until Ctrl-C)
  --library PATH  libMorvatic.so.1 to load, a regular file (default: the
                  build tree next to this program, then the normal library
                  search)
  --http [ADDR:]PORT  serve /metrics, /values.json, /health and a status page
                  over HTTP, read-only, on loopback unless ADDR is given
  --check         check the options, the tag file and the output files, then
                  stop: status 0, 2 or 5, without opening the device
  --version       print the version and stop
  -h, --help      this text

Exit status: 0 done; 1 a write, one-shot read or one-cycle poll failed, a
write or one-shot read was still open at the end, or a soak found a lost or
stray write, a torn value or no clean read cycles, or was stopped first;
2 bad command line, or an output file that cannot be written; 3 library
missing or incomplete; 4 device missing; 5 bad tag file. Every status but 0
comes with a line on standard error.

Examples, as mbpoll's command lines:
  %1 -a 3 -t 4 -r 101 -c 10 -1 /dev/ttyUSB0       RTU, slave 3
  %1 -m tcp -p 1502 -a 1 -t 4 -r 1 -c 10 192.0.2.20
                  Modbus TCP, unit 1: a stale, repeated or misrouted reply
                  carries another transaction or unit id and is never a value
)")
        .arg(program, tags::displayTypeNames());
}

}  // namespace options
