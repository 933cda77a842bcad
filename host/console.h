// Output shared by the host's threads. In table mode the display thread owns
// the terminal and messages are kept for it to show; in plain mode every line
// goes straight out.
#ifndef MORVATIC_HOST_CONSOLE_H
#define MORVATIC_HOST_CONSOLE_H

#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <mutex>

class Console {
public:
    enum class Mode { Plain, Table };
    explicit Console(Mode mode) : mode_(mode) {}

    Mode mode() const { return mode_; }

    // An event worth telling (device lost, write done): stamped with the time.
    void message(const QString& text)
    {
        const QString line = timestamp() + QLatin1Char(' ') + text;
        std::lock_guard<std::mutex> lock(mutex_);
        if (mode_ == Mode::Table) {
            recent_ << line;
            while (recent_.size() > kRecent) recent_.removeFirst();
        } else {
            std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
            std::fflush(stdout);
        }
    }
    // A line as it stands, in plain mode only (trace, value changes).
    void line(const QString& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mode_ == Mode::Table) return;
        std::fputs(qPrintable(text + QLatin1Char('\n')), stdout);
        std::fflush(stdout);
    }
    // Raw text for the table, written in one piece.
    void draw(const QString& screen)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::fputs(screen.toUtf8().constData(), stdout);
        std::fflush(stdout);
    }
    QStringList recent()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return recent_;
    }
    // Leaves table mode: from now on every line goes straight out, from the
    // start of a line of its own (the table's last line ends in none).
    void endTable()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mode_ == Mode::Table) std::fputs("\n", stdout);
        mode_ = Mode::Plain;
        std::fflush(stdout);
    }

    // Local date and time in ISO 8601 with microseconds and the offset from
    // UTC, which starts every plain line.
    static QString timestamp();
    // Milliseconds since the program started, on the monotonic clock.
    static int64_t uptimeMs();

private:
    static constexpr int kRecent = 6;
    Mode mode_;
    std::mutex mutex_;
    QStringList recent_;
};

#endif
