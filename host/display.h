// The display thread: reads values with GetRegisterData while the exchange
// runs. On a terminal it draws the live table, fitted to the window; in
// plain mode it prints a line for each tag that starts or stops failing and,
// with --log changes or frames, for each changed value, which --record
// records in either mode. It takes the exchange's reads and failures from
// the value events and waits for them: a tag is read again only when a new
// reply came for it, and formatted only when its bytes changed; a pass costs
// in proportion to the tags that changed and the rows shown.
#ifndef MORVATIC_HOST_DISPLAY_H
#define MORVATIC_HOST_DISPLAY_H

#include "console.h"
#include "driver_api.h"
#include "exchange.h"
#include "options.h"
#include "recorder.h"
#include "table_layout.h"
#include "tags.h"
#include "value_events.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

class Display {
public:
    Display(const options::Options& opt, const std::vector<tags::Tag>& tagList, const DriverApi& api,
            const ExchangeStats& stats, Console& console, Recorder* recorder, valueevents::Stream& events);
    ~Display();

    void start();
    // Stops after one more pass, so that a short run still shows what it read.
    void stop();

private:
    struct Shown {
        uint64_t sequence = 0;  // the read the bytes came from
        int64_t readMs = -1;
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
    std::vector<valueevents::Event> waitForPass(bool table, std::chrono::steady_clock::time_point next);
    // Takes in the events that came: touched gets every tag they name, in
    // their order.
    void takeEvents(const std::vector<valueevents::Event>& events, std::vector<size_t>* touched);
    void plainPass(const std::vector<valueevents::Event>& events);
    void printPoll(const tags::Tag& tag, const QString& text);
    void reportState(size_t tag);
    void tablePass(double fps, const std::vector<valueevents::Event>& events);
    // Reads the tag again for its new reply; true when its value changed.
    bool refresh(size_t tag, const QString& separator);
    // A tag's value changed: its line (--log changes or frames) and its row
    // in the recording.
    void valueChanged(size_t tag);
    QString headerLine() const;
    QString statusLine(double fps) const;
    QString row(size_t tag, const std::vector<int>& widths, int64_t now);

    const options::Options& opt_;
    const std::vector<tags::Tag>& tags_;
    const DriverApi& api_;
    const ExchangeStats& stats_;
    Console& console_;
    Recorder* recorder_;  // null: no --record
    valueevents::Stream& events_;
    valueevents::Stream::Subscription subscription_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // The display thread's own.
    std::vector<Shown> shown_;
    std::vector<valueevents::TagFacts> facts_;  // as the last event told
    std::vector<LastFailure> failures_;
    int columns_ = 0, rows_ = 0;  // the window's size, asked again after SIGWINCH
};

#endif
