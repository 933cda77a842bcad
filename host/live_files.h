// Files the host rewrites while it runs (--values, --stats, --metrics): each
// is written whole to FILE.tmp, flushed to the disk and renamed over FILE, so
// that a reader never sees half a file; every interval, and once more at exit.
#ifndef MORVATIC_HOST_LIVE_FILES_H
#define MORVATIC_HOST_LIVE_FILES_H

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

// Writes text to FILE.tmp, fsyncs it, renames it to FILE and fsyncs the
// folder; false with the reason (the system's: no space left, read-only,
// permission), and then no FILE.tmp is left. Refuses a FILE that is there
// and is not a regular file.
bool replaceFile(const QString& file, const QByteArray& text, QString* error);
// Whether FILE can be written as replaceFile writes it (append: opened for
// appending), tried at start so that a wrong path is not found at exit;
// false with the reason. A FILE that is there must be a regular file: a
// device node, a terminal, a FIFO, a socket or a folder is refused untouched.
// Leaves an existing FILE as it was.
bool checkWritable(const QString& file, bool append, QString* error);

class LiveFiles {
public:
    using Text = std::function<QByteArray()>;
    // Told of a failed rewrite at once, of the same failure again at most
    // once every kReportEvery, and of the file's recovery.
    using Report = std::function<void(const QString&)>;
    static constexpr std::chrono::seconds kReportEvery{60};

    // intervalS 0: at exit only.
    explicit LiveFiles(double intervalS, Report report = {});
    // A file and what it holds; nothing for an empty name.
    void add(const QString& file, Text text);
    // Writes every file when an interval has passed since the last time;
    // true when it did. A failed file is tried again at the next interval.
    bool tick(std::chrono::steady_clock::time_point now);
    // When the next tick is due; time_point::max() without an interval.
    std::chrono::steady_clock::time_point nextTick() const;
    // Writes every file now, whatever the ticks before met; false with the
    // first reason, which is the caller's to tell.
    bool write(QString* error);

    struct Failures {
        QString file;
        int64_t count;
    };
    // Every file with its failed rewrites so far.
    std::vector<Failures> failures() const;

private:
    struct File {
        QString name;
        Text text;
        int64_t failures = 0;
        QString reason;  // of the failure last reported; empty while it is written
        int64_t unreported = 0;
        std::chrono::steady_clock::time_point reportedAt;
    };
    bool writeOne(File& f, QString* error);
    void noteFailure(File& f, std::chrono::steady_clock::time_point now, const QString& reason);
    void noteSuccess(File& f);
    std::vector<File> files_;
    std::chrono::steady_clock::duration interval_;
    std::chrono::steady_clock::time_point next_;
    Report report_;
};

#endif
