// morvatic-line: a null-modem between two pseudo-terminals with the timing of
// a serial line. Each byte is handed over when its last bit would have
// arrived at the baud rate and framing given; the bytes of one direction go
// back to back; the receiving UART's FIFO, a slave's turnaround and seeded
// line noise are emulated on request, and every byte's time can be logged.

#include "line_wire.h"
#include "signal_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace line {
namespace {

// The values in parentheses repeat the defaults set in Options and Framing, and the --log text
// gives the column order of handOver(), so these have to change together.
const char* const kUsage =
    "usage: morvatic-line --master-link PATH --slave-link PATH [option...]\n"
    "A null-modem between two pseudo-terminals with a serial line's timing.\n"
    "  --help, --version  this text, or the version, and nothing else\n"
    "  --master-link PATH, --slave-link PATH  symlinks made to the two pty ends\n"
    "  --baud N (115200)  --parity N|E|O (E)  --data-bits 5..8 (8)  --stop-bits 1|2 (1)\n"
    "  --fifo N           the receivers hand bytes over in groups of N (1)\n"
    "  --fifo-idle CHARS  ...or once the line was idle this many character times after a byte (4)\n"
    "  --turnaround-us N  a reply's first byte starts no sooner after the request's last (0)\n"
    "  --flip RATE        share of bytes with one data bit flipped\n"
    "  --lose RATE        share of bytes lost\n"
    "  --silent RATE:MS   share of bytes at which the line goes silent for MS ms\n"
    "  --noise-to master|slave|both  which receivers get the noise (both)\n"
    "  --seed N           seed of the noise draws (1)\n"
    "  --log FILE         one line a byte: dir start end hand-over delivered sent received fate\n"
    "  --pidfile FILE     process id, written once both ends are served; removed at exit\n"
    "  --stats            counts on stderr at exit\n";

// Holds the defaults for whatever the command line leaves out. Line keeps a reference to it, so it
// has to outlive the Line built from it.
struct Options {
    std::string masterLink, slaveLink, logFile, pidFile;
    Framing framing;
    int fifo = 1;
    int fifoIdle = 4;
    Nanos turnaround = 0;
    Noise noise;
    bool noiseToMaster = true, noiseToSlave = true;
    uint64_t seed = 1;
    bool stats = false;
};

// Succeeds only if the whole string is used up, so "0.5x" and an empty string fail; on failure
// *out keeps its old value.
bool parseNumber(const char* s, double lo, double hi, double* out)
{
    char* end = nullptr;
    // strtod reports overflow through errno but does not clear it on success, so a leftover error
    // would look like a bad number.
    errno = 0;
    const double v = std::strtod(s, &end);
    if (errno || end == s || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Follows parseNumber() for whole numbers. Base 10 is fixed: "010" is ten, and "0x10" stops at the
// x and is refused.
bool parseInt(const char* s, long lo, long hi, long* out)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno || end == s || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Options may come in any order, and a repeated one overwrites the earlier value. The result is
// false for an unknown name, a missing value or a value out of range, and o may then be partly
// filled in.
bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--stats") {
            o.stats = true;
            continue;
        }
        // From here on every option takes a value, so a name at the end of the line is an error.
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        long n = 0;
        double d = 0;
        // Values are checked inside the conditions: one that is out of range makes its branch
        // fail, matches no later name and ends in the final return false.
        if (a == "--master-link")
            o.masterLink = v;
        else if (a == "--slave-link")
            o.slaveLink = v;
        else if (a == "--log")
            o.logFile = v;
        else if (a == "--pidfile")
            o.pidFile = v;
        else if (a == "--baud" && parseInt(v, 50, 4000000, &n))
            o.framing.baud = int(n);
        else if (a == "--parity" && (!std::strcmp(v, "N") || !std::strcmp(v, "E") || !std::strcmp(v, "O")))
            o.framing.parity = v[0];
        else if (a == "--data-bits" && parseInt(v, 5, 8, &n))
            o.framing.dataBits = int(n);
        else if (a == "--stop-bits" && parseInt(v, 1, 2, &n))
            o.framing.stopBits = int(n);
        else if (a == "--fifo" && parseInt(v, 1, 4096, &n))
            o.fifo = int(n);
        else if (a == "--fifo-idle" && parseInt(v, 0, 1000, &n))
            o.fifoIdle = int(n);
        else if (a == "--turnaround-us" && parseInt(v, 0, 10000000, &n))
            o.turnaround = Nanos(n) * 1000;
        else if (a == "--flip" && parseNumber(v, 0, 1, &d))
            o.noise.flipRate = d;
        else if (a == "--lose" && parseNumber(v, 0, 1, &d))
            o.noise.loseRate = d;
        else if (a == "--silent") {
            // Splits RATE:MS at the first colon: "0.01:250" gives a rate of 0.01 and a silence of
            // 250000000 ns.
            const char* colon = std::strchr(v, ':');
            if (!colon) return false;
            const std::string rate(v, colon);
            if (!parseNumber(rate.c_str(), 0, 1, &d) || !parseInt(colon + 1, 1, 3600000, &n)) return false;
            o.noise.silentRate = d;
            o.noise.silentFor = Nanos(n) * 1000000;
        } else if (a == "--noise-to" &&
                   (!std::strcmp(v, "master") || !std::strcmp(v, "slave") || !std::strcmp(v, "both"))) {
            // Each side is switched off by the other's name, so "both" leaves the two of them on.
            o.noiseToMaster = std::strcmp(v, "slave") != 0;
            o.noiseToSlave = std::strcmp(v, "master") != 0;
        } else if (a == "--seed" && parseInt(v, 0, LONG_MAX, &n))
            o.seed = uint64_t(n);
        else
            return false;
    }
    return !o.masterLink.empty() && !o.slaveLink.empty();
}

// The monotonic clock does not jump when the system time is set, so due times stay comparable with
// it.
Nanos monotonicNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Nanos(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One end of the null-modem: a pty whose other side, in raw mode, is reached
// through a symlink. The emulator keeps that side open too, so that the end
// stays usable while no program has it open.
struct End {
    // The emulator's own side: what a program writes to the link is read here, and what is written
    // here reaches that program.
    int master = -1;
    int held = -1;
    // Stays empty until the symlink exists, so the destructor removes only a link that was made
    // here.
    std::string link;

    // The order is fixed: the pty has to be granted and unlocked before its other side can be
    // opened. On false, whatever was opened so far is left to the destructor.
    bool open(const std::string& path)
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
        const char* name = ptsname(master);
        if (!name) return false;
        held = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (held < 0) return false;
        termios t{};
        if (tcgetattr(held, &t) != 0) return false;
        // Without raw mode the terminal layer would echo bytes, translate line ends and act on
        // control characters. It is set before the link is made, so no program finds the terminal
        // in its default mode through the link.
        cfmakeraw(&t);
        if (tcsetattr(held, TCSANOW, &t) != 0) return false;
        // symlink() fails if the path exists, for instance as a link left by a run that was
        // killed.
        std::remove(path.c_str());
        if (symlink(name, path.c_str()) != 0) return false;
        link = path;
        return true;
    }

    ~End()
    {
        if (!link.empty()) std::remove(link.c_str());
        if (held >= 0) close(held);
        if (master >= 0) close(master);
    }
};

// A sender's bytes waiting for the wire, at most: a program that writes faster
// than the line carries waits, as for a UART, instead of filling memory.
constexpr size_t kSendBuffer = 512;

// bytes counts every byte that was on the wire, so it includes the lost ones; overrun counts those
// that arrived but that the receiver's pty did not take.
struct Counts {
    long bytes = 0, flipped = 0, lost = 0, overrun = 0;
};

// Joins the two ends through one Direction each way and runs the event loop. toSlave_ carries what
// is read from the master's end to the slave's end, toMaster_ the reverse.
class Line {
public:
    // The second direction draws from seed + 1, so the two do not suffer the same pattern of
    // damage. A side left out by --noise-to gets all-zero rates, which turn its noise source off.
    Line(const Options& o, FILE* log)
        : o_(o), log_(log),
          toSlave_(o.framing, o.fifo, o.fifoIdle, NoiseSource(o.noiseToSlave ? o.noise : Noise{}, o.seed)),
          toMaster_(o.framing, o.fifo, o.fifoIdle, NoiseSource(o.noiseToMaster ? o.noise : Noise{}, o.seed + 1)),
          start_(monotonicNow())
    {
    }

    // Each turn hands over what is due, sleeps until the next due time or input, then reads.
    // Hand-over comes first because it frees the queue room that readable() checks. Returns 0 on a
    // signal, leaving queued bytes undelivered, and 1 on a failure.
    int run(End& master, End& slave)
    {
        for (;;) {
            const Nanos now = monotonicNow();
            handOver(toSlave_, 'm', slave.master, toSlaveCounts_, now);
            handOver(toMaster_, 's', master.master, toMasterCounts_, now);
            // Flushed every turn so that the log can be followed while the line runs.
            if (log_) fflush(log_);

            const Nanos due = std::min(toSlave_.nextDue(), toMaster_.nextDue());
            timespec ts{};
            timespec* timeout = nullptr;
            if (due != INT64_MAX) {
                // The clock is read again because the hand-over took time. A due time already past
                // becomes 0, since ppoll refuses a negative timeout. With nothing queued in either
                // direction there is no timeout at all.
                const Nanos left = std::max<Nanos>(0, due - monotonicNow());
                ts = {time_t(left / 1000000000), long(left % 1000000000)};
                timeout = &ts;
            }
            pollfd fds[3] = {{master.master, readable(toSlave_), 0},
                             {slave.master, readable(toMaster_), 0},
                             {signalPipe[0], POLLIN, 0}};
            if (ppoll(fds, 3, timeout, nullptr) < 0) {
                if (errno == EINTR) continue;
                std::perror("morvatic-line: poll");
                return 1;
            }
            if (fds[2].revents) return 0;
            // The read time stands for the time of writing, so no start bit is placed before the
            // bytes were really there.
            const Nanos read = monotonicNow();
            // The master's side is read first, so the busyUntil() below already covers a request
            // that came in during this same turn.
            if ((fds[0].revents & POLLIN) && !take(master.master, toSlave_, read, 0)) return 1;
            // The turnaround runs from the end of the request's last byte.
            if ((fds[1].revents & POLLIN) && !take(slave.master, toMaster_, read, toSlave_.busyUntil() + o_.turnaround))
                return 1;
        }
    }

    void printStats(FILE* out) const
    {
        const auto print = [out](const char* dir, const Counts& c) {
            std::fprintf(out, "%s.bytes %ld\n%s.flipped %ld\n%s.lost %ld\n%s.overrun %ld\n", dir, c.bytes, dir,
                         c.flipped, dir, c.lost, dir, c.overrun);
        };
        print("to-slave", toSlaveCounts_);
        print("to-master", toMasterCounts_);
    }

private:
    // The events to wait for on a sender's side: its bytes while there is room.
    static short readable(const Direction& dir) { return dir.queued() < kSendBuffer ? POLLIN : 0; }

    // Needs queued() below kSendBuffer, which readable() ensures by not polling a full direction
    // for input. With 500 bytes queued it reads at most 12, and the rest waits in the pty.
    static bool take(int fd, Direction& dir, Nanos now, Nanos notBefore)
    {
        uint8_t buffer[kSendBuffer];
        const ssize_t n = ::read(fd, buffer, kSendBuffer - dir.queued());
        if (n > 0) dir.write(buffer, size_t(n), now, notBefore);
        if (n >= 0 || errno == EAGAIN || errno == EINTR) return true;
        // EIO: no program has the other side open; our held descriptor
        // prevents that, so this is a real failure.
        std::perror("morvatic-line: read");
        return false;
    }

    // Lost bytes are counted and logged but not written. The log lines follow the write, so their
    // delivered time, one for the whole batch, is taken after the receiver could read the bytes.
    void handOver(Direction& dir, char name, int to, Counts& counts, Nanos now)
    {
        const std::vector<WireByte> due = dir.takeDue(now);
        if (due.empty()) return;
        uint8_t out[4096];
        size_t n = 0;
        for (const WireByte& b : due) {
            counts.bytes++;
            if (b.fate == Fate::Lost)
                counts.lost++;
            else {
                if (b.fate == Fate::Flipped) counts.flipped++;
                if (n == sizeof out) flush(to, out, &n, counts);
                out[n++] = b.value;
            }
        }
        flush(to, out, &n, counts);
        if (!log_) return;
        const Nanos delivered = monotonicNow();
        for (const WireByte& b : due) {
            // Indexed by the value of Fate, so the order has to follow that enum. A lost byte is
            // logged with received equal to sent; only this word tells it apart.
            static const char* const fates[] = {"ok", "flipped", "lost"};
            std::fprintf(log_, "%c %s %s %s %s %02X %02X %s\n", name, micros(b.start).c_str(), micros(b.end).c_str(),
                         micros(b.handOver).c_str(), micros(delivered).c_str(), b.sent, b.value, fates[int(b.fate)]);
        }
    }

    // What the receiver's side cannot take (nobody reads it) is dropped.
    static void flush(int to, const uint8_t* bytes, size_t* n, Counts& counts)
    {
        // Goes on after a partial write and gives up on the first refusal: if 60 of 100 bytes are
        // taken, overrun grows by 40. *n is reset either way, so the caller can refill its buffer.
        size_t at = 0;
        while (at < *n) {
            const ssize_t w = ::write(to, bytes + at, *n - at);
            if (w > 0)
                at += size_t(w);
            else if (w < 0 && errno == EINTR)
                continue;
            else
                break;
        }
        counts.overrun += long(*n - at);
        *n = 0;
    }

    // Microseconds since start_ with three decimals: 95486 ns gives "95.486".
    std::string micros(Nanos t) const
    {
        const Nanos d = t - start_;
        char b[32];
        std::snprintf(b, sizeof b, "%lld.%03lld", (long long)(d / 1000), (long long)(d % 1000));
        return b;
    }

    const Options& o_;
    FILE* log_;
    Direction toSlave_, toMaster_;
    Counts toSlaveCounts_, toMasterCounts_;
    Nanos start_;
};

// Written under a temporary name and then renamed, so a reader finds either no new file or the
// complete number.
bool writePidFile(const std::string& path)
{
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    const bool ok = std::fprintf(f, "%ld\n", long(getpid())) > 0;
    // fclose comes first so that the file is closed in every case, and its result counts because
    // buffered output may fail only there.
    return std::fclose(f) == 0 && ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace
}  // namespace line

// Exit status: 0 for help, version or a stop by signal, 1 for a failure while setting up or
// running, 2 for bad arguments.
int main(int argc, char** argv)
{
    using namespace line;
    if (argc == 2 && !std::strcmp(argv[1], "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && !std::strcmp(argv[1], "--version")) {
        std::puts("morvatic-line " MORVATIC_VERSION);
        return 0;
    }
    Options o;
    if (!parse(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Wake-ups on time to the microsecond: one character is 95 us at 115200.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    // Made before the handlers are set, because run() learns of a signal from this pipe.
    if (pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A closed stderr or log pipe then gives a write error instead of killing the process, which
    // would leave the symlinks behind.
    signal(SIGPIPE, SIG_IGN);

    FILE* log = nullptr;
    if (!o.logFile.empty() && !(log = std::fopen(o.logFile.c_str(), "w"))) {
        std::fprintf(stderr, "morvatic-line: %s: %s\n", o.logFile.c_str(), std::strerror(errno));
        return 1;
    }
    int rc = 1;
    {
        // This scope ends before the pid file is removed at exit, so the symlinks are gone by the
        // time that file disappears.
        End master, slave;
        if (!master.open(o.masterLink) || !slave.open(o.slaveLink)) {
            std::fprintf(stderr, "morvatic-line: pty: %s\n", std::strerror(errno));
        } else if (!o.pidFile.empty() && !writePidFile(o.pidFile)) {
            std::fprintf(stderr, "morvatic-line: %s: %s\n", o.pidFile.c_str(), std::strerror(errno));
        } else {
            // Reached only once both links and the pid file, if asked for, exist; otherwise rc
            // stays 1.
            Line wire(o, log);
            rc = wire.run(master, slave);
            if (o.stats) wire.printStats(stderr);
        }
    }
    if (log) std::fclose(log);
    if (!o.pidFile.empty()) std::remove(o.pidFile.c_str());
    return rc;
}
