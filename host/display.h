// The display thread: reads values with GetRegisterData while the exchange
// runs. On a terminal it draws the live table, fitted to the window; in
// plain mode it prints a line for each tag that starts or stops failing and,
// with --log changes or frames, for each changed value, which --record
// records in either mode. A tag is read again only when a new reply came
// for it, and formatted only when its bytes changed.
#ifndef MORVATIC_HOST_DISPLAY_H
#define MORVATIC_HOST_DISPLAY_H

#include "console.h"
#include "driver_api.h"
#include "exchange.h"
#include "options.h"
#include "recorder.h"
#include "table_layout.h"
#include "tags.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class Display {
public:
    Display(const options::Options& opt, const std::vector<tags::Tag>& tagList, const DriverApi& api,
            const ExchangeStats& stats, Console& console, const Exchange& exchange, Recorder* recorder);
    ~Display();

    void start();
    // Stops after one more pass, so that a short run still shows what it read.
    void stop();
    // A read the driver gave up on (cyclic or one-shot), from the main thread:
    // the tags it covers are failing until their next good reply.
    void noteFailure(const Finished& f);

private:
    struct Shown {
        int64_t readMs = -1;  // the reply the bytes came from
        QByteArray bytes;
        QString text;
        bool failing = false;
        bool pending = false;  // a direct write's value, not confirmed yet
    };
    struct LastFailure {
        int64_t ms = -1;
        QString words;   // the kind, or the exception's name
        QString result;  // the result code in words
    };

    void loop();
    void plainPass();
    void printPoll(const tags::Tag& tag, const QString& text);
    void reportState(size_t tag, const LastFailure& failure);
    void tablePass(double fps);
    // Reads the tag again when a reply came since; true when its value changed.
    bool refresh(size_t tag, const QString& separator);
    // A tag's value changed: its line (--log changes or frames) and its row
    // in the recording.
    void valueChanged(size_t tag);
    LastFailure failureOf(size_t tag) const;
    QString headerLine() const;
    QString statusLine(double fps) const;
    QString row(size_t tag, const std::vector<int>& widths, int64_t now);

    const options::Options& opt_;
    const std::vector<tags::Tag>& tags_;
    const DriverApi& api_;
    const ExchangeStats& stats_;
    Console& console_;
    const Exchange& exchange_;
    Recorder* recorder_;  // null: no --record
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<Shown> shown_;    // the display thread's own
    int columns_ = 0, rows_ = 0;  // the window's size, asked again after SIGWINCH
    mutable std::mutex failureMutex_;
    std::vector<LastFailure> failures_;
    std::atomic<int64_t> failuresNoted_{0};
    int64_t failuresSeen_ = -1;  // the display thread's
};

#endif
