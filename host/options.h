// Command line of the reference host, numbered as mbpoll numbers it: the
// device, values to write after it, and options before or after both.
#ifndef MORVATIC_HOST_OPTIONS_H
#define MORVATIC_HOST_OPTIONS_H

#include "device_map.h"
#include "mqtt_format.h"
#include "tags.h"
#include "wire.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

namespace options {

enum class WriteMode { Direct, Queued };
// What plain mode prints: states (changes of state, device losses and
// returns, demotions, write results), changes (those and every value
// change), frames (those and every frame, as --trace).
enum class LogMode { States, Changes, Frames };

struct Options {
    QString device;
    QStringList writeValues;  // values after the device, written to -a/-t/-r

    int slave = 1;         // -a, the first station given
    QList<int> slaves{1};  // -a LIST: every station given, in order; one read each
    bool slaveGiven = false;
    wire::LineSettings line;  // -b -d -p -s
    // -m tcp: a Modbus TCP device, HOST[:PORT]; the device is left as
    // HOST:PORT, the port from -p when the device names none (default 502).
    bool modbusTcp = false;
    QString pValue;            // -p: the parity under -m rtu, the port under -m tcp
    bool tcpPerCycle = false;  // connect for each read cycle, close after it
    bool deviceMapGiven = false;
    int count = 1;  // -c: values (bits, registers, or 32-bit values)
    bool countGiven = false;
    int area = 4;  // the driver's area that -t names
    bool areaGiven = false;
    tags::DisplayType type = tags::DisplayType::U16;
    bool typeGiven = false;
    // Word order of values whose type names no byte order: low word first
    // as mbpoll; -B or --word-order high for the other.
    tags::WordOrder wordOrder = tags::WordOrder::LowFirst;
    tags::ByteOrder byteOrder = tags::ByteOrder::Abcd;  // named by -t's type
    bool byteOrderGiven = false;
    qint64 reference = -1;   // -r: the first bit or register, 1-based (0-based with -0); -1: the first
    bool zeroBased = false;  // -0
    QString addressText;     // --address: the driver's own address text
    devicemap::Map deviceMap = devicemap::Map::Plc;  // --device-map
    int pollMs = 1000;                               // -l
    double staleAfterS = 0;                          // --stale-after; 0: three poll intervals, at least 10 s
    bool once = false;                               // -1
    int timeoutMs = 1000;                            // -o, given in seconds

    bool wireWrap = false;  // registers past 65535 go out modulo 65536
    bool remote = false;
    bool multiStation = false;
    int blockSize = 32;
    int retry = 2;
    bool keepRetryCount = false;  // leave retryCount to the driver's own counting
    WriteMode writeMode = WriteMode::Queued;
    QString tagsFile;
    bool trace = false;
    double durationS = 0;  // 0: until interrupted
    QString library;
    QString valuesFile;
    QStringList writes;      // --write LABEL=V[,V...]
    double writeAfterS = 0;  // --write-after: earliest time of the writes
    QStringList onceReads;   // --once LABEL
    int onceTimeoutMs = 0;   // 0: derived from the response timeout and retries
    bool rs485 = false;
    int rs485DelayBeforeMs = 0;
    int rs485DelayAfterMs = 0;
    int reopenMs = 1000;
    bool acceptNewDevice = false;  // a reopened path may name another device than the first open's
    int turnaroundMs = 100;
    // After a request got no reply, what comes for this long is discarded
    // before the next request; given -1, parse() sets the response timeout.
    int drainMs = -1;
    int gapUs = -1;  // silence before each request; -1: the line's frame gap, none on a pty
    // A station whose frames get nothing demoteAfter times in a row (failures
    // the driver reports) is off scan for demoteForS, then probed; 0: never.
    int demoteAfter = 3;
    double demoteForS = 10;
    bool plain = false;
    LogMode log = LogMode::States;
    bool help = false;
    bool version = false;
    bool check = false;  // validate the configuration without polling
    QString http;        // --http: where the status endpoint listens; empty: none

    // Soak: a writer thread making queued writes at soakWritesPerS to the
    // writable tags, a reader thread, both until soakExchanges exchanges;
    // then clean read cycles, bounded by soakSettleS, and the accounting.
    long soakExchanges = 0;  // 0: no soak
    int soakWritesPerS = 0;
    bool soakReads = false;
    double soakSettleS = 60;
    QString accountingFile;

    // Per-station figures as CSV, the metrics and the values at exit, and
    // every statsIntervalS if above 0; the recording's figures as often.
    QString statsFile;
    QString metricsFile;
    QString recordFile;
    double statsIntervalS = 0;
    QString lineName;  // --line-name: the metrics' line label

    mqtt::Settings mqtt;  // --mqtt and the --mqtt-* options
};

// args without the program name; false with the reason in error.
bool parse(const QStringList& args, Options* options, QString* error);
QString helpText(const QString& program);
// Every option name parse() takes, for checking the help text.
QStringList optionNames();

// The line's name in the metrics: --line-name, else the device's base name
// (ttyS0 for /dev/ttyS0, HOST:PORT for tcp://HOST:PORT).
QString lineName(const Options& o);

// Whether -t, -r, --address, -c or -a (a list) choose what is polled.
bool pollChosen(const Options& o);

// The tags the host polls when no tag file is given: one tag from
// -t/-r/-c for each station of -a. False with the reason in error.
bool commandLineTags(const Options& o, std::vector<tags::Tag>* out, QString* error);

// Whether the reads of a tag from the command line stay within 65535 on the
// wire under the device map; false with the reach in the user's numbering.
bool commandLineReachable(const Options& o, const tags::Tag& tag, QString* error);

}  // namespace options

#endif
