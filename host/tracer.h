// The --trace lines of the exchange: one call for each thing that happened
// on the line, with its raw facts; the tracer words the line and writes it
// to the console. With the trace off every call returns at once, so the
// exchange formats nothing.
#ifndef MORVATIC_HOST_TRACER_H
#define MORVATIC_HOST_TRACER_H

#include "console.h"
#include "reply_reader.h"
#include "station_stats.h"

#include <QByteArray>
#include <QString>

class Tracer {
public:
    struct Settings {
        bool on = false;
        bool remote = false;  // frames go as the driver built them, with no register names
        int timeoutMs = 0;    // the response timeout, for the line of a wait that got nothing
    };
    Tracer(Console& console, const Settings& settings) : console_(console), settings_(settings) {}

    bool on() const { return settings_.on; }

    // A request went out: the frame on the wire, as the driver built it.
    void sent(const QByteArray& frame, const QByteArray& driverFrame, bool probe);
    // A broadcast went out; no reply is awaited.
    void broadcastSent();
    // What came for a request: the discarded frames, then the reply, its
    // glued tail, or nothing.
    void received(const reader::Collected& got);
    // The frames discarded by a drain of the line.
    void drained(const reader::Collected& drained);
    // The driver's result of an exchange (exceptionCode -1: none).
    void result(int code, int exceptionCode);
    // The frame in hand is skipped, its station off scan: the first `length`
    // bytes of `frame` go out in the skip line, if its repeats end in one.
    void holdSkipped(const QByteArray& frame, int length);
    // The skipped frame's repeats ended in `code`.
    void skipped(int code, int station);
    // The station showed a frame out of turn: it is in doubt for a while.
    void doubt(int station, const QString& evidence);
    // A probe got nothing: the station stays off scan until `until`.
    void probeMissed(int station, stationstats::WallClock::time_point until);

private:
    void strays(const reader::Collected& got, const QString& what);
    QString registerNote(const QByteArray& driverFrame) const;

    Console& console_;
    Settings settings_;
    QByteArray skippedFrame_;  // the frame in hand, when skipped
};

#endif
