/*
 * Turns the simulator's command line into a filled Options and a ParseResult, and holds the help
 * text. One table drives the work: parseOptions builds getopt_long's option list from kRules, and
 * the row index comes back as the key that picks the function which checks and stores that
 * option's value. Values are stored as they are met, so a parse that ends in an error leaves the
 * Options partly changed. Checks that span several options, and the seeding of the fault draws,
 * wait until all arguments are read. The caller hands in an Options that already has its defaults,
 * and an empty error string.
 */
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <sstream>

namespace sim {

// One literal joined from adjacent pieces, so each line needs its own \n. The names, ranges and
// fault kinds here are written by hand and not generated from kRules: a change to a rule's limits
// or to a list of accepted names has to be repeated in this text.
const char* const kUsage = "Usage: morvatic-sim --port PATH | --tcp PORT [OPTION...]\n"
                           "\n"
                           "A PLC simulator: a Modbus RTU slave with one or more stations on a serial\n"
                           "device or pseudo-terminal. It answers Modbus requests (functions 1 to 6, 15,\n"
                           "16, 22, 23) and the driver's remote request frames, and can misbehave on\n"
                           "purpose. Each station has four tables (coil, input, holding, inreg) over the\n"
                           "whole 0..65535 address range, addressed as sent.\n"
                           "\n"
                           "Line:\n"
                           "  --port PATH            serial device or pty end to serve (required)\n"
                           "  --tcp PORT             serve Modbus TCP on 127.0.0.1:PORT instead of a line,\n"
                           "                         the stations as unit ids (one connection at a time\n"
                           "                         each, several connections); --no-demo is implied\n"
                           "  --tcp-fault KIND       under --tcp, give every reply that fault (repeatable):\n"
                           "    stale-id       the previous reply, with its transaction id, comes first\n"
                           "    duplicate      the reply, then the same reply again\n"
                           "    other-unit     a reply for another unit id (other values) comes first\n"
                           "    pieces         the reply one byte at a time, each its own TCP segment\n"
                           "    lying-length   the length field says 20 bytes more than follow\n"
                           "    flood          garbage sent without a pause while connected, no reply\n"
                           "    silent         the connection is taken, nothing is ever answered\n"
                           "  --close-after N        under --tcp, close a connection after N requests\n"
                           "  --baud N               baud rate (default 19200, as the host's)\n"
                           "  --parity N|E|O         parity (default E)\n"
                           "  --data-bits 5..8       data bits (default 8)\n"
                           "  --stop-bits 1|2        stop bits (default 1)\n"
                           "  --stations LIST        station addresses 1..247, comma separated (default 1);\n"
                           "                         station 0 is broadcast: writes go to all, no reply\n"
                           "  --away S:PRESENT_MS:ABSENT_MS\n"
                           "                         station S answers for PRESENT_MS, then not at all for\n"
                           "                         ABSENT_MS, over and over from the start (repeatable)\n"
                           "\n"
                           "Values:\n"
                           "  --init FILE            preload values, lines `<station> <table> <address> <value>`\n"
                           "                         (table coil, input, holding or inreg; Modbus address\n"
                           "                         as sent, e.g. 40001 for the first holding register)\n"
                           "  --state FILE           on SIGUSR1 and at exit, write every non-zero value\n"
                           "                         to FILE in the --init format\n"
                           "  --journal FILE         every value a write request set, one line a value in\n"
                           "                         the --init format, in the order they were set (flushed\n"
                           "                         on SIGUSR1 and at exit); exception replies set none\n"
                           "  --no-demo              no changing demo values; without it, in every station:\n"
                           "                         inreg 30001 counts up every 100 ms, inreg 30002 ramps\n"
                           "                         0..1000 by 1 every 10 ms, input 10001 toggles every\n"
                           "                         500 ms and input 10002 is its inverse\n"
                           "\n"
                           "Faults (KIND: silent, crc, short, late, wrong-station, exception, gap,\n"
                           "wrong-function, padded-exception, refused-echo, stale-glued, frame-before,\n"
                           "duplicate, corrupt-exception, babble):\n"
                           "  --fault KIND:RATE      give that fault to a share RATE (0..1) of the requests;\n"
                           "                         repeatable, the rates add up to 1 at most\n"
                           "  --fault-at KIND:AREA:ADDR[:TIMES]\n"
                           "                         give that fault to every request (or the first TIMES)\n"
                           "                         that reads or writes bit or word ADDR of the driver's\n"
                           "                         area AREA (0..5); repeatable, the first match wins.\n"
                           "                         ADDR stands for: area 0 input 10001+ADDR, 1 coil\n"
                           "                         1+ADDR, 2 input 10065+ADDR and coil 65+ADDR, 3 inreg\n"
                           "                         30001+ADDR, 4 holding 40001+ADDR, 5 inreg 30017+ADDR\n"
                           "                         and holding 40017+ADDR (mod 65536)\n"
                           "  --seed N               seed of the fault draws (default 1)\n"
                           "  --late-ms N            delay of a late reply (default 1000)\n"
                           "  --gap-ms N             pause between the bytes of a gap reply (default 50)\n"
                           "  --duplicate-ms N       silence before the copy of a duplicate reply (default 10)\n"
                           "  --stale-gap-us N       silence between a stale answer and the reply (default\n"
                           "                         0: glued, the two in one write)\n"
                           "  --babble-ms N          how long a babble lasts (default 0: until the\n"
                           "                         simulator stops)\n"
                           "  --babble-paced         a babble goes no faster than the line carries at\n"
                           "                         --baud (by default as fast as the port takes it: on\n"
                           "                         a pty far faster than any line, and an emulated line\n"
                           "                         still carries what the pty holds after it ends)\n"
                           "  --clean-after N        faults only for the first N requests; the later ones\n"
                           "                         are served clean (a clean phase after a fault soak)\n"
                           "  Broadcasts get no faults; the rates draw once for every other request.\n"
                           "    silent         no reply (the request still takes effect)\n"
                           "    crc            the reply with a wrong CRC\n"
                           "    short          the reply without its last two bytes\n"
                           "    late           the reply after --late-ms\n"
                           "    wrong-station  the reply with another station's address (and a good CRC)\n"
                           "    exception      exception 4 (server device failure) instead of the reply\n"
                           "    gap            the reply byte by byte, --gap-ms between the bytes\n"
                           "    wrong-function the reply of the other function of the same length (and a\n"
                           "                   good CRC): a read of coils, discrete inputs, holding or\n"
                           "                   input registers answered from the other table of the\n"
                           "                   same addresses (1 and 2, 3 and 4); a write takes effect\n"
                           "                   and its echo names the other write (5 and 6, 15 and 16)\n"
                           "    padded-exception  exception 2 (illegal data address) filled with 0xEE\n"
                           "                   bytes to the length of the good reply, with a good CRC;\n"
                           "                   the request has no effect\n"
                           "    refused-echo   exception 4 filled with zero bytes to 8, the length of a\n"
                           "                   write's echo, with a good CRC; the request has no effect\n"
                           "    stale-glued    the station's previous answer, then the reply, with no\n"
                           "                   pause between them (the reply alone if there is none),\n"
                           "                   or --stale-gap-us of silence\n"
                           "    frame-before   a frame of the request's station and function, two bytes\n"
                           "                   longer than the reply and with a good CRC (its values\n"
                           "                   inverted), then a frame gap, then the reply\n"
                           "    duplicate      the reply, then the same reply again --duplicate-ms\n"
                           "                   after its end (meanwhile other requests are served)\n"
                           "    corrupt-exception  exception 4 with a wrong CRC, then 5 ms of silence\n"
                           "                   (a frame gap if that is longer), then the reply\n"
                           "    babble         the reply, then bytes without a pause for --babble-ms;\n"
                           "                   requests that come meanwhile are not answered\n"
                           "  Silences are reckoned from the end of the frame before them on the wire\n"
                           "  at --baud and the framing; a frame gap is 3.5 characters (1750 us above\n"
                           "  19200 baud).\n"
                           "\n"
                           "Process:\n"
                           "  --pidfile FILE         write the process id once the port is open and served;\n"
                           "                         removed at exit\n"
                           "  --stats                at exit, print counts of requests, replies and faults\n"
                           "                         to stderr, one `<name> <count>` a line\n"
                           "  --verbose              one line a request on stdout\n"
                           "  --trace                also every frame received and sent, in hex\n"
                           "  --help                 this text\n"
                           "  --version              print the version and stop\n"
                           "\n"
                           "SIGTERM and SIGINT stop the simulator cleanly (state written, exit status 0);\n"
                           "SIGUSR1 writes the state file. Exit status 2 for a bad command line or --init\n"
                           "file, 1 when the port cannot be opened or fails.\n";

namespace {

// 64 bits on every target, so that a limit such as 2^40 holds on armhf too.
bool toLong(const std::string& text, long long min, long long max, long long& out)
{
    // strtoll reads an empty text as 0 and leaves end on the terminator, which would pass as a
    // valid 0 wherever the range includes it.
    if (text.empty()) return false;
    char* end = nullptr;
    // A successful strtoll does not reset errno, so a value left by an earlier call would look
    // like an overflow here.
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 10);
    // A number too large for 64 bits sets errno, and trailing text leaves end short of the
    // terminator, so "12x" fails. Both limits are inclusive. Note that out has been written even
    // when the result is false; callers use it only after true.
    return errno == 0 && *end == '\0' && out >= min && out <= max;
}

// Keeps empty fields, so that the callers' part counts and number checks can refuse them: "1,,2"
// gives "1", "" and "2". An empty text gives no parts at all, not one empty part.
std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, sep)) parts.push_back(part);
    // getline reports no last field when the text ends in the separator, so it is added here.
    // Without this, "1,2," would pass as the two stations 1 and 2; with it, the third, empty part
    // fails in toLong.
    if (!text.empty() && text.back() == sep) parts.emplace_back();
    return parts;
}

// Checks the range in 64 bits before narrowing, so a number too big for an int is refused and not
// cut down. The caller's min and max must themselves fit an int. On failure out keeps its earlier
// value, unlike with toLong: "9" for 5..8 leaves the data bits as they were.
bool setInt(const std::string& arg, long long min, long long max, int& out)
{
    long long n;
    if (!toLong(arg, min, max, n)) return false;
    out = static_cast<int>(n);
    return true;
}

bool parseStations(const std::string& arg, Options& o)
{
    // A list replaces the one before it, whether that was a default or an earlier --stations. This
    // differs from --away and --tcp-fault, which add to theirs.
    o.stations.clear();
    long long n;
    for (const std::string& s : split(arg, ',')) {
        // Stops at the first bad entry, with the earlier ones already stored. Zero is refused
        // because it is the broadcast address, not a station's own.
        if (!toLong(s, 1, 247, n)) return false;
        o.stations.push_back(static_cast<int>(n));
    }
    // Only an empty argument gets here with no stations, as split then returns no parts and the
    // loop never runs.
    return !o.stations.empty();
}

bool parseAway(const std::string& arg, Options& o)
{
    const auto parts = split(arg, ':');
    long long station, present, absent;
    // The part count is tested first, since the tests after it index parts[0] to parts[2].
    // "3:5000:2000" gives station 3, present for 5000 ms and absent for 2000 ms. Neither time may
    // be 0, and the upper limit of 86400000 ms is 24 hours.
    if (parts.size() != 3 || !toLong(parts[0], 1, 247, station) || !toLong(parts[1], 1, 86400000, present) ||
        !toLong(parts[2], 1, 86400000, absent))
        return false;
    // The casts lose nothing, as the limits above fit an int. Each --away adds an entry, in the
    // order of the command line.
    o.away.push_back({int(station), int(present), int(absent)});
    return true;
}

// Does not go through toLong, whose signed result would refuse the upper half of the unsigned
// 64-bit range.
bool parseSeed(const std::string& arg, Options& o)
{
    char* end = nullptr;
    errno = 0;
    o.seed = std::strtoull(arg.c_str(), &end, 10);
    // strtoull accepts "-1" and wraps it round to the largest value without setting errno, hence
    // the test of the first character. The test for an empty argument is needed as in toLong:
    // strtoull gives 0 for it and end is on the terminator.
    return !arg.empty() && *end == '\0' && errno == 0 && arg[0] != '-';
}

// Declared ahead, like parseFaultAt below, because the lambdas in kRules call it before its
// definition.
bool parseFault(const std::string& arg, Options& o, std::string& error);

// Has the signature of Rule::apply, so it stands in kRules directly, while the other parsers take
// their arguments in another order and are wrapped in lambdas. It leaves error alone, so a bad
// name gets the message built from the rule's need text; a new name therefore belongs in that text
// as well as in kNames.
bool parseTcpFault(Options& o, const std::string& arg, std::string&)
{
    static const std::pair<const char*, TcpFault> kNames[] = {
        {"stale-id", TcpFault::StaleId}, {"duplicate", TcpFault::Duplicate},      {"other-unit", TcpFault::OtherUnit},
        {"pieces", TcpFault::Pieces},    {"lying-length", TcpFault::LyingLength}, {"flood", TcpFault::Flood},
        {"silent", TcpFault::Silent},
    };
    // Compares contents, not pointers, as arg is a std::string. The whole name must match, with no
    // abbreviations or other case.
    for (const auto& n : kNames)
        if (arg == n.first) {
            // Appended, so repeated options build up a list in the order given.
            o.tcpFaults.push_back(n.second);
            return true;
        }
    return false;
}
bool parseFaultAt(const std::string& arg, Options& o, std::string& error);

// One option: its long name, what its value must be (nullptr: it takes
// none), and how it is stored; false when the value does not fit (with
// error set, or "--NAME takes NEED").
struct Rule {
    const char* name;
    // Also decides whether getopt_long asks for a value. A rule with nullptr here must have an
    // apply that returns true or sets error itself, because parseOptions otherwise appends this
    // pointer to the message, and a null one is undefined behaviour there.
    const char* need;
    // A plain function pointer, so a lambda used here cannot capture anything; what it needs comes
    // through the three parameters.
    bool (*apply)(Options& o, const std::string& arg, std::string& error);
};

// A row's index is the key getopt_long returns for it, so rows can be added or moved freely while
// there are fewer than 59: index 58 would be taken for ':', 63 for '?' and 104 for 'h'. Rules
// without a value return the result of their assignment, which is true and so means success;
// no-demo negates it because it stores false. The path rules store first and then refuse an empty
// string. The trace rule turns on verbose too.
const Rule kRules[] = {
    {"port", "a path", [](Options& o, const std::string& a, std::string&) { return !(o.port = a).empty(); }},
    {"tcp", "a TCP port 1..65535",
     [](Options& o, const std::string& a, std::string&) { return setInt(a, 1, 65535, o.tcpPort); }},
    {"tcp-fault", "stale-id, duplicate, other-unit, pieces, lying-length, flood or silent", parseTcpFault},
    {"close-after", "a number of requests, 1 or more",
     [](Options& o, const std::string& a, std::string&) {
         long long n;
         if (!toLong(a, 1, 1LL << 40, n)) return false;
         o.closeAfter = static_cast<long>(n);
         return true;
     }},
    {"baud", "a baud rate",
     [](Options& o, const std::string& a, std::string&) { return setInt(a, 50, 4000000, o.baud); }},
    {"parity", "N, E or O",
     [](Options& o, const std::string& a, std::string&) {
         // Stored before the check, so a refused value still changes the field; that is harmless
         // only because parseOptions then returns an error.
         o.parity = a.empty() ? '?' : a[0];
         // Compares the whole argument, so "Even" is refused although its first letter is E, and
         // so is a lower-case "e".
         return a == "N" || a == "E" || a == "O";
     }},
    {"data-bits", "5 to 8", [](Options& o, const std::string& a, std::string&) { return setInt(a, 5, 8, o.dataBits); }},
    {"stop-bits", "1 or 2", [](Options& o, const std::string& a, std::string&) { return setInt(a, 1, 2, o.stopBits); }},
    {"stations", "station addresses 1 to 247, comma separated",
     [](Options& o, const std::string& a, std::string&) { return parseStations(a, o); }},
    {"away", "STATION:PRESENT_MS:ABSENT_MS, a station 1 to 247 and two times of 1 ms and up",
     [](Options& o, const std::string& a, std::string&) { return parseAway(a, o); }},
    {"seed", "a non-negative integer", [](Options& o, const std::string& a, std::string&) { return parseSeed(a, o); }},
    {"fault", "KIND:RATE", [](Options& o, const std::string& a, std::string& e) { return parseFault(a, o, e); }},
    {"fault-at", "KIND:AREA:ADDR[:TIMES]",
     [](Options& o, const std::string& a, std::string& e) { return parseFaultAt(a, o, e); }},
    {"late-ms", "milliseconds",
     [](Options& o, const std::string& a, std::string&) { return setInt(a, 0, 600000, o.lateMs); }},
    {"gap-ms", "milliseconds",
     [](Options& o, const std::string& a, std::string&) { return setInt(a, 0, 600000, o.gapMs); }},
    {"duplicate-ms", "milliseconds",
     [](Options& o, const std::string& a, std::string&) { return setInt(a, 0, 600000, o.duplicateMs); }},
    {"stale-gap-us", "microseconds",
     [](Options& o, const std::string& a, std::string&) { return setInt(a, 0, 10000000, o.staleGapUs); }},
    {"babble-ms", "milliseconds",
     [](Options& o, const std::string& a, std::string&) { return setInt(a, 0, 86400000, o.babbleMs); }},
    {"clean-after", "a number of requests",
     [](Options& o, const std::string& a, std::string&) {
         long long n;
         // Zero is accepted here, while --close-after starts at 1.
         if (!toLong(a, 0, 1LL << 40, n)) return false;
         o.faults.cleanAfter(n);
         return true;
     }},
    {"babble-paced", nullptr, [](Options& o, const std::string&, std::string&) { return o.babblePaced = true; }},
    {"no-demo", nullptr, [](Options& o, const std::string&, std::string&) { return !(o.demo = false); }},
    {"init", "a file", [](Options& o, const std::string& a, std::string&) { return !(o.initFile = a).empty(); }},
    {"state", "a file", [](Options& o, const std::string& a, std::string&) { return !(o.stateFile = a).empty(); }},
    {"pidfile", "a file", [](Options& o, const std::string& a, std::string&) { return !(o.pidFile = a).empty(); }},
    {"journal", "a file", [](Options& o, const std::string& a, std::string&) { return !(o.journalFile = a).empty(); }},
    {"stats", nullptr, [](Options& o, const std::string&, std::string&) { return o.stats = true; }},
    {"verbose", nullptr, [](Options& o, const std::string&, std::string&) { return o.verbose = true; }},
    {"trace", nullptr, [](Options& o, const std::string&, std::string&) { return o.trace = o.verbose = true; }},
    {"help", nullptr, [](Options& o, const std::string&, std::string&) { return o.help = true; }},
    {"version", nullptr, [](Options& o, const std::string&, std::string&) { return o.version = true; }},
};

// Splits "crc:0.2" into the kind crc and the rate 0.2 and adds them to o.faults. It sets error on
// each failure, so the general message in parseOptions is not used for it.
bool parseFault(const std::string& arg, Options& o, std::string& error)
{
    const auto parts = split(arg, ':');
    Fault kind;
    // The count comes first so that parts[0] exists; kind has no value until faultFromName has
    // succeeded.
    if (parts.size() != 2 || !faultFromName(parts[0], kind)) {
        error = "--fault takes KIND:RATE, KIND one of " + faultNames();
        return false;
    }
    char* end = nullptr;
    const double rate = std::strtod(parts[1].c_str(), &end);
    // "crc:" does give two parts, the second one empty, and strtod would read that as 0 with end
    // on the terminator. Only the syntax is judged here.
    if (parts[1].empty() || *end != '\0') {
        error = "--fault " + arg + ": rate must be a number between 0 and 1";
        return false;
    }
    // Whether the rate is acceptable is for addRate to say, as it depends on the rates already
    // added as well as on this one.
    if (!o.faults.addRate(kind, rate, error)) {
        // Puts the option and its argument in front of the reason that addRate left in error.
        error = "--fault " + arg + ": " + error;
        return false;
    }
    return true;
}

bool parseFaultAt(const std::string& arg, Options& o, std::string& error)
{
    const auto parts = split(arg, ':');
    Fault kind;
    // Stays -1 when TIMES is left out, which tells addAt that no count was given. It cannot be
    // typed, as a given TIMES must be at least 1.
    long long area, address, times = -1;
    // The tests run left to right: the part count guards the indexing, and parts[3] is read only
    // when there are four parts. "late:4:10:3" gives kind late, area 4, address 10 and 3 times;
    // "late:4:10:" is refused, since split keeps the empty fourth part.
    if ((parts.size() != 3 && parts.size() != 4) || !faultFromName(parts[0], kind) || !toLong(parts[1], 0, 5, area) ||
        !toLong(parts[2], 0, 65543, address) || (parts.size() == 4 && !toLong(parts[3], 1, 1LL << 30, times))) {
        error = "--fault-at takes KIND:AREA:ADDR[:TIMES], KIND one of " + faultNames() +
                ", AREA 0..5, ADDR a bit or word number, TIMES at least 1";
        return false;
    }
    // The limits checked above fit a 32-bit long, so these casts keep the values on every target.
    // Entries are added in command-line order, which matters because the first match wins.
    o.faults.addAt(kind, static_cast<int>(area), static_cast<long>(address), static_cast<long>(times));
    return true;
}

}  // namespace

// Returns Run only when the options are complete and consistent. Error comes with a message in
// error, which must be empty on entry: the loop takes a non-empty one for a text set by the rule
// itself.
ParseResult parseOptions(int argc, char** argv, Options& o, std::string& error)
{
    std::vector<option> longOptions;
    // Iterates by reference because the key is computed from the rule's address: &rule - kRules is
    // 0 for port, 1 for tcp and so on. With a copy that subtraction would be meaningless.
    for (const Rule& rule : kRules)
        longOptions.push_back(
            {rule.name, rule.need ? required_argument : no_argument, nullptr, static_cast<int>(&rule - kRules)});
    // getopt_long finds the end of the list by this all-zero entry.
    longOptions.push_back({nullptr, 0, nullptr, 0});
    // Keeps getopt_long from printing its own messages to stderr; errors go back through error
    // instead.
    opterr = 0;
    // The index is a global of the C library, so it is set here to begin at argv[1] whatever an
    // earlier use left in it.
    optind = 1;
    int key;
    // The leading colon makes a missing value come back as ':' and not as '?', so the two get
    // different messages. The long options have no flag pointer, so their row index is returned as
    // the key.
    while ((key = getopt_long(argc, argv, ":h", longOptions.data(), nullptr)) != -1) {
        if (key == 'h') return ParseResult::Help;
        // Happens only when the option is the last argument. Otherwise the next argument is taken
        // as the value, even one that starts with dashes: "--port --tcp 5" stores "--tcp" as the
        // port and leaves 5 over as an unexpected argument.
        if (key == ':') {
            error = std::string("option ") + argv[optind - 1] + " needs a value";
            return ParseResult::Error;
        }
        // Also guards the table access below: a key that gets past this test is a valid index of
        // kRules.
        if (key == '?' || key < 0 || static_cast<size_t>(key) >= std::size(kRules)) {
            error = std::string("unknown option ") + argv[optind - 1];
            return ParseResult::Error;
        }
        const Rule& rule = kRules[key];
        // optarg is null for an option that takes no value, and a std::string must not be built
        // from a null pointer.
        if (!rule.apply(o, optarg ? optarg : "", error)) {
            // A more exact text set by the rule is kept. For the rest the message comes from the
            // table: "--data-bits 9" gives "--data-bits takes 5 to 8".
            if (error.empty()) error = std::string("--") + rule.name + " takes " + rule.need;
            return ParseResult::Error;
        }
    }
    // Must come before the checks below, or --help and --version would fail for want of a port.
    // Help wins when both are given. Unlike -h, which returns at once, the long forms let the
    // remaining options be read first, so a bad one after them still gives an error.
    if (o.help || o.version) return o.help ? ParseResult::Help : ParseResult::Version;
    // Depending on the C library and its environment, getopt_long stops at the first plain
    // argument or moves such arguments behind the options; either way argv[optind] is the first of
    // them.
    if (optind < argc) {
        error = std::string("unexpected argument ") + argv[optind];
        return ParseResult::Error;
    }
    // True when both or neither are given, as exactly one of them must be. A tcpPort of 0 stands
    // for "not given", which works because the tcp rule accepts nothing below 1. In the message,
    // an empty port means that neither was there.
    if (o.port.empty() == (o.tcpPort == 0)) {
        error = o.port.empty() ? "--port is required (or --tcp PORT)" : "--port and --tcp: give one of them";
        return ParseResult::Error;
    }
    // Done after the loop so that --seed has the same effect before or after the --fault options,
    // and so that the default seed is passed on when the option is absent.
    o.faults.seed(o.seed);
    return ParseResult::Run;
}

}  // namespace sim
