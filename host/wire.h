// Wire timing and framing rules of the reference host: pure functions over
// line settings and received bytes, no I/O.
#ifndef MORVATIC_HOST_WIRE_H
#define MORVATIC_HOST_WIRE_H

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>

namespace history {
class StationReplies;
}

namespace wire {

using Micros = std::chrono::microseconds;

struct LineSettings {
    int baud = 19200;
    int dataBits = 8;
    char parity = 'E';  // 'N', 'E' or 'O'
    int stopBits = 1;
};

// Bits on the wire for one character: start bit, data bits, parity bit if
// any, stop bits. 8E1 and 8N2 give 11, 8N1 gives 10.
int bitsPerCharacter(const LineSettings& line);

// Time of one character on the wire, rounded up to a whole microsecond.
Micros characterTime(const LineSettings& line);

// Silence that must separate two frames: 3.5 character times; above 19200
// baud the Modbus serial line guide fixes it at 1750 us instead, since the
// computed value would be too short for UARTs and drivers to honour.
Micros frameGap(const LineSettings& line);

// Silence kept before each request: the frame gap on a serial line; none on
// a pseudo-terminal, which has no wire to keep quiet; gapUs when it is 0 or
// more (a setting that overrides both).
Micros requestGap(const LineSettings& line, bool pseudoTerminal, int gapUs);

// Time that the given number of bytes take on the wire.
Micros transmitTime(const LineSettings& line, int bytes);

// What a reply may take beyond its wire time to reach the host: a UART's
// receive FIFO hands its last bytes over after 4 idle characters, and the
// line's turn-around and the host's wake-up are given a frame gap more.
Micros handOverTime(const LineSettings& line);

// Modbus CRC-16 (reflected polynomial 0xA001, initial 0xFFFF). The host keeps
// its own copy so that its trace and reply checks do not depend on the library.
uint16_t crc16(const uint8_t* bytes, int count);
// True when the last two bytes hold the CRC of the bytes before them, low byte first.
bool crcMatches(const QByteArray& frame);

// What the reader expects of one reply.
struct Expectation {
    int length = 0;     // the frame's replyLength: > 0 exact, 0 none, -1 any
    int station = 0;    // station the request went to
    int function = -1;  // function code of a Modbus request; -1 when unknown (remote frames)
    // Modbus writes: the first bytes of the request that the reply must
    // repeat (station, function, address, value or quantity); empty: none.
    QByteArray echo;
    // What makes a reply doubtful, so that it is held a little longer: the
    // station has had a request go unanswered since its last reply was
    // taken, or the reply repeats a frame the station sent lately (its
    // recent frames; `request` is the key of the request in hand among them).
    bool stationMayBeBehind = false;
    const history::StationReplies* recent = nullptr;
    uint64_t request = 0;
    // Whether a copy of another request's recent answer is held (a station
    // whose blocks have proven alike has its copies taken, while it shows no
    // frame out of turn; a reply found after noise is always checked).
    bool suspectCopies = true;
    // The station showed a frame out of turn lately.
    bool stationInDoubt = false;
    // The line is reached over TCP, where the bytes' arrival tells little of
    // the wire's gaps and rate: a reply whole by its length is taken without
    // waiting for a frame gap, unless more bytes came with it or the station
    // is in doubt, and its rest is read as it comes.
    bool overTcp = false;
};

enum class ReplyState {
    Incomplete,       // keep reading
    Complete,         // the expected number of bytes is there
    Exception,        // a complete exception reply to the request: stop reading early
    Stray,            // the buffer starts with a frame that answers another request
    StrayIncomplete,  // the same, and the rest of that frame is still to come
};

struct Assessment {
    ReplyState state = ReplyState::Incomplete;
    // Stray only: length of the stray frame when its header tells it and all
    // of it is in the buffer; 0 when it is unknown (discard until silence).
    int strayLength = 0;
};

// Judges the bytes received so far for one reply. A reply is taken when it
// comes from the request's station with its function code, for a read with
// the byte count that the expected length implies, and for a write repeating
// the request's start; anything else is a stray. An exception reply (the
// function code with bit 7 set, its code and a good CRC over these 5 bytes)
// ends the reply early; with the exception bit but no such CRC the bytes are
// judged like any other reply, so that the driver rejects them. A length of
// -1 never becomes Complete here: such a reply ends at the first frame gap.
Assessment assessReply(const QByteArray& buffer, const Expectation& expect);

// Length of a Modbus reply frame from its first bytes (station, function,
// byte count): read replies 5 + byte count, write echoes 8, exceptions 5.
// 0 while more bytes are needed or when the function code is not known.
int modbusReplyLength(const QByteArray& buffer);

// Function code of a Modbus request frame, -1 for an empty frame.
int requestFunction(const QByteArray& frame);
// Functions 5, 6, 15 and 16, whose reply echoes the request's first six bytes.
bool isWriteFunction(int function);

// What the reply to a Modbus write request (functions 5, 6, 15, 16) repeats
// of it: its first six bytes. Empty for other requests.
QByteArray writeEcho(const QByteArray& request);

// One-line decodings for the trace.
QString describeRequest(const QByteArray& frame, bool remote);
QString describeReply(const QByteArray& frame);
QString exceptionName(int code);
// "exception 2 (illegal data address)"
QString exceptionWords(int code);

// The bytes in hex, at most the first 256 of them; when the frame had more
// (length, when given, counts them all), " ... (N bytes)" follows.
QString hexBytes(const QByteArray& bytes, int64_t length = -1);

}  // namespace wire

#endif
