// morvatic-sim: a Modbus RTU slave with several stations, the driver's remote
// request frames and fault injection, for running the driver without hardware.
//
// libmodbus answers every request from the station's mapping (modbus_reply).
// What it lacks is done here: its RTU receiver keeps only frames for its own
// slave id, so frames are read from the descriptor directly; remote frames are
// turned into the Modbus request they stand for; and replies are written by
// libmodbus into a socket pair first, so that a fault can be applied to their
// bytes before they go out on the line.

#include "faults.h"
#include "frames.h"
#include "options.h"
#include "signal_pipe.h"
#include "stations.h"
#include "tcp_server.h"

#include <modbus.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

// A frame whose length the header does not tell ends after this much silence;
// so does an incomplete or corrupt one, which is then dropped. Longer than 3.5
// characters at any usual baud rate, and than a pty's scheduling jitter.
constexpr auto kSilence = std::chrono::milliseconds(50);
// The silence between a corrupt exception and the reply after it, at least.
constexpr auto kAfterCorruptException = std::chrono::milliseconds(5);
// Bytes a babbling station writes at a time.
constexpr size_t kBabbleChunk = 256;
// A paced babble is written at most this many characters ahead of the wire.
constexpr size_t kBabbleLead = 16;
constexpr size_t kMaxFrame = 4096;
// Length of a write's echo (functions 5, 6, 15, 16), CRC included.
constexpr size_t kEchoLength = 8;

std::string hex(const uint8_t* p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

struct Stats {
    long requests = 0;    // frames for our stations, broadcasts included
    long remote = 0;      // of which remote frames
    long broadcasts = 0;  // of which broadcasts
    long replies = 0;     // replies sent, faulty ones included
    long exceptions = 0;  // of which exception replies
    long ignored = 0;     // good frames for other stations
    long badFrames = 0;   // bytes dropped: bad CRC or checksum, incomplete frames
    std::array<long, kFaultKinds> faults{};

    void print(FILE* out) const
    {
        std::fprintf(
            out, "requests %ld\nremote %ld\nbroadcasts %ld\nreplies %ld\nexceptions %ld\nignored %ld\nbad-frames %ld\n",
            requests, remote, broadcasts, replies, exceptions, ignored, badFrames);
        for (int i = 1; i < kFaultKinds; ++i)
            std::fprintf(out, "fault.%s %ld\n", faultName(static_cast<Fault>(i)), faults[i]);
    }
};

class Simulator {
public:
    Simulator(Options& o, Stations& s, modbus_t* ctx, const int replyPair[2], FILE* journal)
        : o_(o), stations_(s), ctx_(ctx), line_(modbus_get_socket(ctx)), replyIn_(replyPair[0]),
          replyOut_(replyPair[1]), journal_(journal),
          start_(Clock::now()), timing_{o.baud, 1 + o.dataBits + (o.parity == 'N' ? 0 : 1) + o.stopBits},
          babbleBytes_(o.seed)
    {
    }

    // Serves the line until SIGTERM or SIGINT (result 0) or a port failure (1).
    int run();
    void saveState();
    const Stats& stats() const { return stats_; }

private:
    Clock::time_point nextWake() const;
    bool readLine(bool discard);
    void serveSignals();
    bool pause(int ms);
    bool pauseUntil(Clock::time_point until);
    void takeFrames(bool silence);
    void onModbus(const uint8_t* p, size_t n);
    void onRemote(const RemoteFrame& f);
    // A station of ours that is not away now (--away).
    bool present(int station) const;
    void broadcast(const std::vector<uint8_t>& req);
    void answer(int station, const std::vector<uint8_t>& req, int exception, bool remote);
    std::vector<uint8_t> reply(int station, const std::vector<uint8_t>& req, int exception);
    std::vector<uint8_t> otherFunctionReply(int station, std::vector<uint8_t> req);
    void send(std::vector<uint8_t> rsp, Fault fault, int station);
    bool sendBefore(const std::vector<uint8_t>& frame, std::chrono::microseconds silence);
    // When the last of n bytes written now is off the wire.
    Clock::time_point wireEnd(size_t n) const;
    void sendDueCopies();
    void startBabble(size_t replyLength);
    size_t babbleRoom(Clock::time_point now) const;
    bool babble(Clock::time_point now);
    bool writeLine(const uint8_t* p, size_t n);
    void updateDemo();
    void journal(int station, const std::vector<uint8_t>& req);
    void trace(const char* what, const uint8_t* p, size_t n);

    Options& o_;
    Stations& stations_;
    modbus_t* ctx_;
    const int line_;
    const int replyIn_;    // libmodbus writes replies here ...
    const int replyOut_;   // ... and they are read back here
    FILE* const journal_;  // --journal, or null
    const Clock::time_point start_;
    const LineTiming timing_;
    std::vector<uint8_t> rx_;
    Clock::time_point lastRx_;
    bool stop_ = false;
    bool failed_ = false;
    Stats stats_;
    // Each station's last answer, as built before any fault changed it.
    std::map<int, std::vector<uint8_t>> lastAnswer_;
    // Copies of duplicate replies, in the order they fall due.
    struct Copy {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
    };
    std::deque<Copy> copies_;
    bool babbling_ = false;
    Clock::time_point babbleUntil_ = Clock::time_point::max();
    Clock::time_point babbleWireFree_{};  // --babble-paced: when the babble written so far is off the wire
    BabbleBytes babbleBytes_;
};

int Simulator::run()
{
    while (!stop_ && !failed_) {
        timespec wait{};
        timespec* timeout = nullptr;
        const Clock::time_point wake = nextWake();
        if (wake != Clock::time_point::max()) {
            const auto left = std::max<Clock::duration>(Clock::duration::zero(), wake - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            timeout = &wait;
        }
        const bool babbleNow = babbling_ && babbleRoom(Clock::now()) > 0;
        const short events = static_cast<short>(POLLIN | (babbleNow ? POLLOUT : 0));
        pollfd fds[2] = {{line_, events, 0}, {signalPipe[0], POLLIN, 0}};
        const int ready = ppoll(fds, 2, timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "morvatic-sim: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (fds[1].revents) serveSignals();
        if (stop_) break;
        const auto now = Clock::now();
        if (babbling_ && now >= babbleUntil_) {
            babbling_ = false;
            rx_.clear();  // the requests that came meanwhile went unheard
        }
        sendDueCopies();
        if (babbling_ && (fds[0].revents & POLLOUT) && !babble(now)) return 1;
        if (fds[0].revents & POLLIN) {
            if (!readLine(babbling_)) return 1;
            continue;
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            std::fprintf(stderr, "morvatic-sim: %s: hung up\n", o_.port.c_str());
            return 1;
        }
        if (!rx_.empty() && now - lastRx_ >= kSilence) takeFrames(true);
    }
    return failed_ ? 1 : 0;
}

// The first of: the silence that ends a frame in the receive buffer, the next
// copy of a duplicate reply, the end of a babble, room for a paced babble.
Clock::time_point Simulator::nextWake() const
{
    Clock::time_point wake = babbling_ ? babbleUntil_ : Clock::time_point::max();
    if (babbling_ && o_.babblePaced)
        wake = std::min(wake, babbleWireFree_ - std::chrono::microseconds(timing_.charsUs(kBabbleLead / 2)));
    if (!rx_.empty()) wake = std::min(wake, lastRx_ + kSilence);
    if (!copies_.empty()) wake = std::min(wake, copies_.front().due);
    return wake;
}

// Reads what the line holds into the receive buffer and takes the frames that
// are complete; a babbling station hears nothing. False when the port failed.
bool Simulator::readLine(bool discard)
{
    std::array<uint8_t, 512> chunk;
    const ssize_t got = read(line_, chunk.data(), chunk.size());
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (got <= 0) {
        std::fprintf(stderr, "morvatic-sim: %s: %s\n", o_.port.c_str(), got == 0 ? "closed" : std::strerror(errno));
        return false;
    }
    if (discard) return true;
    rx_.insert(rx_.end(), chunk.data(), chunk.data() + got);
    lastRx_ = Clock::now();
    if (rx_.size() > kMaxFrame) {
        trace("drop", rx_.data(), rx_.size());
        stats_.badFrames++;
        rx_.clear();
    }
    takeFrames(false);
    return true;
}

void Simulator::serveSignals()
{
    char sig;
    while (read(signalPipe[0], &sig, 1) == 1) {
        if (sig == SIGUSR1)
            saveState();
        else
            stop_ = true;
    }
}

// Waits ms milliseconds, serving signals meanwhile; false when asked to stop.
bool Simulator::pause(int ms) { return pauseUntil(Clock::now() + std::chrono::milliseconds(ms)); }

bool Simulator::pauseUntil(Clock::time_point until)
{
    while (!stop_) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
        if (left <= 0) return true;
        const timespec wait = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        pollfd fd = {signalPipe[0], POLLIN, 0};
        if (ppoll(&fd, 1, &wait, nullptr) > 0) serveSignals();
    }
    return false;
}

// Takes every complete frame from the front of the receive buffer. A Modbus
// request is framed by its function code, a remote frame by its header; when
// neither fits, the bytes wait for more or, after a silence, are judged whole
// (a function code without a fixed layout) or dropped.
void Simulator::takeFrames(bool silence)
{
    while (!rx_.empty() && !stop_) {
        const uint8_t* p = rx_.data();
        const size_t n = rx_.size();
        size_t used = 0;
        RemoteFrame remote;
        const int modbusLength = modbusRequestLength(p, n);
        const int remoteLength = remoteFrameLength(p, n);
        if (modbusLength > 0 && n >= size_t(modbusLength) && crcMatches(p, modbusLength)) {
            used = modbusLength;
            trace("rx", p, used);
            onModbus(p, used);
        } else if (remoteLength > 0 && n >= size_t(remoteLength) && parseRemoteFrame(p, remoteLength, remote)) {
            used = remoteLength;
            trace("rx", p, used);
            onRemote(remote);
        } else if (!silence) {
            return;
        } else if (parseRemoteFrame(p, n, remote)) {
            used = n;
            trace("rx", p, used);
            onRemote(remote);
        } else if (n >= 4 && crcMatches(p, n)) {
            used = n;
            trace("rx", p, used);
            onModbus(p, used);
        } else {
            trace("drop", p, n);
            stats_.badFrames++;
            used = n;
        }
        rx_.erase(rx_.begin(), rx_.begin() + std::ptrdiff_t(used));
    }
}

void Simulator::onModbus(const uint8_t* p, size_t n)
{
    const std::vector<uint8_t> req(p, p + n);
    if (p[0] == MODBUS_BROADCAST_ADDRESS)
        broadcast(req);
    else if (stations_.serves(p[0]) && present(p[0]))
        answer(p[0], req, 0, false);
    else
        stats_.ignored++;
}

void Simulator::onRemote(const RemoteFrame& f)
{
    if (f.station != MODBUS_BROADCAST_ADDRESS && !(stations_.serves(f.station) && present(f.station))) {
        stats_.ignored++;
        return;
    }
    stats_.remote++;
    const ModbusEquivalent eq = modbusEquivalent(f);
    if (o_.trace) trace("as", eq.request.data(), eq.request.size());
    if (f.station == MODBUS_BROADCAST_ADDRESS) {
        if (eq.exception == 0) {
            broadcast(eq.request);
        } else {
            stats_.requests++;
            stats_.broadcasts++;
        }
    } else {
        answer(f.station, eq.request, eq.exception, true);
    }
}

bool Simulator::present(int station) const
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    for (const Away& a : o_.away)
        if (a.station == station) return ms % (a.presentMs + a.absentMs) < a.presentMs;
    return true;
}

// A broadcast takes effect in every station and is never answered.
void Simulator::broadcast(const std::vector<uint8_t>& req)
{
    stats_.requests++;
    stats_.broadcasts++;
    if (o_.verbose) std::printf("broadcast fn %d: no reply\n", req[1]);
    for (const auto& entry : stations_.all()) {
        reply(entry.first, req, 0);
        journal(entry.first, req);
    }
}

void Simulator::answer(int station, const std::vector<uint8_t>& req, int exception, bool remote)
{
    stats_.requests++;
    updateDemo();
    Fault fault = o_.faults.choose(requestRanges(req.data(), req.size()));
    if (fault == Fault::WrongFunction && (exception || otherFunction(req[1]) == 0))
        fault = Fault::None;  // no reply of another function to give: served as it is
    if (exception == 0) exception = faultException(fault);
    std::vector<uint8_t> rsp =
        fault == Fault::WrongFunction ? otherFunctionReply(station, req) : reply(station, req, exception);
    if (fault == Fault::PaddedException)
        padFrame(rsp, static_cast<size_t>(modbusReplyLength(req.data(), req.size())), 0xEE);
    else if (fault == Fault::RefusedEcho)
        padFrame(rsp, kEchoLength, 0x00);
    if (rsp.size() >= 2 && !(rsp[1] & 0x80)) journal(station, req);
    if (fault != Fault::None) stats_.faults[static_cast<int>(fault)]++;
    if (o_.verbose) {
        const auto ranges = requestRanges(req.data(), req.size());
        std::printf("station %d%s fn %d", station, remote ? " remote" : "", req[1]);
        for (const TableRange& r : ranges) std::printf(" %s %d+%d", tableName(r.table), r.start, r.count);
        std::printf(": %s%s\n",
                    rsp.size() < 2    ? "no reply"
                    : (rsp[1] & 0x80) ? "exception"
                                      : "reply",
                    fault == Fault::None ? "" : (std::string(", fault ") + faultName(fault)).c_str());
    }
    send(std::move(rsp), fault, station);
}

// The reply libmodbus builds for the request (or the exception given), with its CRC.
std::vector<uint8_t> Simulator::reply(int station, const std::vector<uint8_t>& req, int exception)
{
    modbus_set_slave(ctx_, station);
    modbus_set_socket(ctx_, replyIn_);
    if (exception)
        modbus_reply_exception(ctx_, req.data(), exception);
    else if (modbus_reply(ctx_, req.data(), static_cast<int>(req.size()), stations_.mapping(station)) < 0 &&
             req[0] != MODBUS_BROADCAST_ADDRESS)
        // A function libmodbus recognises but does not serve (read exception
        // status, in 3.1.6) fails without a reply; a slave answers it as illegal.
        modbus_reply_exception(ctx_, req.data(), MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    modbus_set_socket(ctx_, line_);

    std::vector<uint8_t> rsp;
    uint8_t b[512];
    ssize_t got;
    while ((got = read(replyOut_, b, sizeof b)) > 0) rsp.insert(rsp.end(), b, b + got);
    return rsp;
}

// The reply of the other function of the same reply length: a read is
// answered from the other table at the same addresses; a write takes effect
// and its echo names the other write function.
std::vector<uint8_t> Simulator::otherFunctionReply(int station, std::vector<uint8_t> req)
{
    const uint8_t other = otherFunction(req[1]);
    if (writtenRanges(req.data(), req.size()).empty()) {
        req[1] = other;
        req.resize(req.size() - 2);
        appendCrc(req);
        return reply(station, req, 0);
    }
    std::vector<uint8_t> rsp = reply(station, req, 0);
    if (rsp.size() >= 4 && !(rsp[1] & 0x80)) {
        rsp[1] = other;
        rsp.resize(rsp.size() - 2);
        appendCrc(rsp);
    }
    return rsp;
}

void Simulator::send(std::vector<uint8_t> rsp, Fault fault, int station)
{
    if (rsp.size() < 4 || fault == Fault::Silent) return;
    const std::vector<uint8_t> answer = rsp;
    switch (fault) {
    case Fault::Crc: rsp.back() ^= 0xFF; break;
    case Fault::Short: rsp.resize(rsp.size() - 2); break;
    case Fault::WrongStation:
        rsp.resize(rsp.size() - 2);
        rsp[0] = static_cast<uint8_t>(station % 247 + 1);
        appendCrc(rsp);
        break;
    case Fault::Late:
        if (!pause(o_.lateMs)) return;
        break;
    case Fault::StaleGlued: {
        const auto previous = lastAnswer_.find(station);
        if (previous == lastAnswer_.end()) break;
        if (o_.staleGapUs == 0)
            rsp.insert(rsp.begin(), previous->second.begin(), previous->second.end());
        else if (!sendBefore(previous->second, std::chrono::microseconds(o_.staleGapUs)))
            return;
        break;
    }
    case Fault::FrameBefore:
        if (!sendBefore(otherLengthFrame(rsp), std::chrono::microseconds(timing_.frameGapUs()))) return;
        break;
    case Fault::CorruptException:
        if (!sendBefore(corruptException(rsp[0], rsp[1] & 0x7F, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE),
                        std::max<std::chrono::microseconds>(kAfterCorruptException,
                                                            std::chrono::microseconds(timing_.frameGapUs()))))
            return;
        break;
    default: break;
    }
    trace("tx", rsp.data(), rsp.size());
    if (fault == Fault::Gap) {
        for (size_t i = 0; i < rsp.size(); ++i)
            if ((i > 0 && !pause(o_.gapMs)) || !writeLine(&rsp[i], 1)) return;
    } else if (!writeLine(rsp.data(), rsp.size())) {
        return;
    }
    if (fault == Fault::Duplicate)
        copies_.push_back({wireEnd(rsp.size()) + std::chrono::milliseconds(o_.duplicateMs), rsp});
    else if (fault == Fault::Babble)
        startBabble(rsp.size());
    lastAnswer_[station] = answer;
    stats_.replies++;
    if (rsp[1] & 0x80) stats_.exceptions++;
}

// Writes a frame, then keeps the line silent for `silence` after its end on
// the wire; false when asked to stop or the port failed.
bool Simulator::sendBefore(const std::vector<uint8_t>& frame, std::chrono::microseconds silence)
{
    trace("tx", frame.data(), frame.size());
    const Clock::time_point end = wireEnd(frame.size());
    return writeLine(frame.data(), frame.size()) && pauseUntil(end + silence);
}

Clock::time_point Simulator::wireEnd(size_t n) const
{
    return Clock::now() + std::chrono::microseconds(timing_.charsUs(n));
}

void Simulator::sendDueCopies()
{
    while (!copies_.empty() && copies_.front().due <= Clock::now() && !failed_) {
        const Copy copy = std::move(copies_.front());
        copies_.pop_front();
        trace("tx", copy.bytes.data(), copy.bytes.size());
        writeLine(copy.bytes.data(), copy.bytes.size());
    }
}

// From now on the station writes bytes whenever the line takes them, until
// --babble-ms has passed; copies still due are dropped. The reply of
// replyLength bytes was just written.
void Simulator::startBabble(size_t replyLength)
{
    babbling_ = true;
    babbleWireFree_ = wireEnd(replyLength);
    copies_.clear();
    babbleUntil_ = o_.babbleMs > 0 ? Clock::now() + std::chrono::milliseconds(o_.babbleMs) : Clock::time_point::max();
    if (o_.trace) std::printf("babble\n");
}

// Bytes of babble to write now: a chunk, or with --babble-paced as many as
// keep the babble no more than kBabbleLead characters ahead of the wire.
size_t Simulator::babbleRoom(Clock::time_point now) const
{
    if (!o_.babblePaced) return kBabbleChunk;
    const auto ahead = std::chrono::duration_cast<std::chrono::microseconds>(std::max(babbleWireFree_, now) - now);
    const long long lead = timing_.charsUs(kBabbleLead);
    if (ahead.count() >= lead) return 0;
    const long long room = (lead - ahead.count()) / std::max(1LL, timing_.charsUs(1));
    return static_cast<size_t>(std::clamp(room, 1LL, static_cast<long long>(kBabbleChunk)));
}

// One piece of babble, as much of it as the line takes; false when the port failed.
bool Simulator::babble(Clock::time_point now)
{
    uint8_t chunk[kBabbleChunk];
    const size_t n = babbleRoom(now);
    if (n == 0) return true;
    babbleBytes_.fill(chunk, n);
    const ssize_t put = write(line_, chunk, n);
    if (put > 0)
        babbleWireFree_ = std::max(babbleWireFree_, now) + std::chrono::microseconds(timing_.charsUs(size_t(put)));
    if (put >= 0 || errno == EAGAIN || errno == EINTR) return true;
    std::fprintf(stderr, "morvatic-sim: %s: write: %s\n", o_.port.c_str(), std::strerror(errno));
    failed_ = true;
    return false;
}

bool Simulator::writeLine(const uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t put = write(line_, p, n);
        if (put > 0) {
            p += put;
            n -= put;
            continue;
        }
        if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd fd = {line_, POLLOUT, 0};
            if (poll(&fd, 1, 1000) > 0) continue;
        }
        std::fprintf(stderr, "morvatic-sim: %s: write: %s\n", o_.port.c_str(), std::strerror(errno));
        failed_ = true;
        return false;
    }
    return true;
}

// The demo values are a function of the time since the start, brought up to
// date before every request and before the state is written.
void Simulator::updateDemo()
{
    if (!o_.demo) return;
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    const int toggle = int((ms / 500) & 1);
    for (const auto& entry : stations_.all()) {
        stations_.set(entry.first, Table::InputRegister, 30001, static_cast<int>((ms / 100) & 0xFFFF));
        stations_.set(entry.first, Table::InputRegister, 30002, static_cast<int>((ms / 10) % 1001));
        stations_.set(entry.first, Table::Input, 10001, toggle);
        stations_.set(entry.first, Table::Input, 10002, !toggle);
    }
}

// The values a write request has just set, as they now stand in the tables.
void Simulator::journal(int station, const std::vector<uint8_t>& req)
{
    if (!journal_) return;
    for (const TableRange& r : writtenRanges(req.data(), req.size()))
        for (int i = 0; i < r.count; ++i) {
            const int address = (r.start + i) & 0xFFFF;
            std::fprintf(journal_, "%d %s %d %d\n", station, tableName(r.table), address,
                         stations_.get(station, r.table, address));
        }
}

void Simulator::saveState()
{
    if (journal_) std::fflush(journal_);
    if (o_.stateFile.empty()) return;
    updateDemo();
    std::string error;
    if (!stations_.save(o_.stateFile, error)) std::fprintf(stderr, "morvatic-sim: state: %s\n", error.c_str());
}

void Simulator::trace(const char* what, const uint8_t* p, size_t n)
{
    if (o_.trace) std::printf("%s %s\n", what, hex(p, n).c_str());
}

bool writePidFile(const std::string& path)
{
    const std::string temp = path + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "%ld\n", static_cast<long>(getpid()));
    return std::fclose(f) == 0 && std::rename(temp.c_str(), path.c_str()) == 0;
}

int serve(Options& o)
{
    Stations stations(o.stations);
    std::string error;
    if (!o.initFile.empty() && !stations.load(o.initFile, error)) {
        std::fprintf(stderr, "morvatic-sim: %s\n", error.c_str());
        return 2;
    }
    if (o.tcpPort != 0) {
        const int rc = serveTcp(o, stations, [&o] { return o.pidFile.empty() || writePidFile(o.pidFile); });
        if (!o.pidFile.empty()) std::remove(o.pidFile.c_str());
        return rc;
    }

    modbus_t* ctx = modbus_new_rtu(o.port.c_str(), o.baud, o.parity, o.dataBits, o.stopBits);
    if (!ctx) {
        std::fprintf(stderr, "morvatic-sim: %s\n", modbus_strerror(errno));
        return 1;
    }
    // libmodbus sleeps this long before some exception replies (to let a
    // truncated request drain); the framing here already took the whole frame.
    modbus_set_response_timeout(ctx, 0, 1);
    if (modbus_connect(ctx) == -1) {
        std::fprintf(stderr, "morvatic-sim: cannot open %s: %s\n", o.port.c_str(), modbus_strerror(errno));
        modbus_free(ctx);
        return 1;
    }

    int replyPair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, replyPair) != 0 ||
        pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        std::fprintf(stderr, "morvatic-sim: %s\n", std::strerror(errno));
        modbus_close(ctx);
        modbus_free(ctx);
        return 1;
    }
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGUSR1}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    FILE* journal = nullptr;
    if (!o.journalFile.empty() && !(journal = std::fopen(o.journalFile.c_str(), "w"))) {
        std::fprintf(stderr, "morvatic-sim: %s: %s\n", o.journalFile.c_str(), std::strerror(errno));
        modbus_close(ctx);
        modbus_free(ctx);
        return 1;
    }
    Simulator sim(o, stations, ctx, replyPair, journal);
    int rc;
    if (!o.pidFile.empty() && !writePidFile(o.pidFile)) {
        std::fprintf(stderr, "morvatic-sim: %s: %s\n", o.pidFile.c_str(), std::strerror(errno));
        rc = 1;
    } else {
        rc = sim.run();
    }
    sim.saveState();
    if (journal && std::fclose(journal) != 0)
        std::fprintf(stderr, "morvatic-sim: %s: %s\n", o.journalFile.c_str(), std::strerror(errno));
    if (o.stats) sim.stats().print(stderr);
    if (!o.pidFile.empty()) std::remove(o.pidFile.c_str());
    modbus_close(ctx);
    modbus_free(ctx);
    close(replyPair[0]);
    close(replyPair[1]);
    return rc;
}

}  // namespace
}  // namespace sim

int main(int argc, char** argv)
{
    sim::Options options;
    std::string error;
    switch (sim::parseOptions(argc, argv, options, error)) {
    case sim::ParseResult::Help: std::fputs(sim::kUsage, stdout); return 0;
    case sim::ParseResult::Version: std::printf("morvatic-sim %s\n", MORVATIC_VERSION); return 0;
    case sim::ParseResult::Error:
        std::fprintf(stderr, "morvatic-sim: %s\nTry 'morvatic-sim --help'.\n", error.c_str());
        return 2;
    case sim::ParseResult::Run: break;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return sim::serve(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "morvatic-sim: %s\n", e.what());
        return 1;
    }
}
