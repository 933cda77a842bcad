// Files the host rewrites while it runs (--values, --stats, --metrics): each
// is written whole to FILE.tmp and renamed over FILE, so that a reader never
// sees half a file; every interval, and once more at exit.
#ifndef MORVATIC_HOST_LIVE_FILES_H
#define MORVATIC_HOST_LIVE_FILES_H

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <vector>

// Writes text to FILE.tmp and renames it to FILE; false with the reason.
bool replaceFile(const QString& file, const QByteArray& text, QString* error);
// Whether FILE can be written as replaceFile writes it (append: opened for
// appending), tried at start so that a wrong path is not found at exit;
// false with the reason. Leaves an existing FILE as it was.
bool checkWritable(const QString& file, bool append, QString* error);

class LiveFiles {
public:
    using Text = std::function<QByteArray()>;
    // intervalS 0: at exit only.
    explicit LiveFiles(double intervalS);
    // A file and what it holds; nothing for an empty name.
    void add(const QString& file, Text text);
    // Writes every file when an interval has passed since the last time;
    // true when it did.
    bool tick(std::chrono::steady_clock::time_point now);
    // When the next tick is due; time_point::max() without an interval.
    std::chrono::steady_clock::time_point nextTick() const;
    // Writes every file now; false with the first reason (also one
    // remembered from a tick).
    bool write(QString* error);

private:
    struct File {
        QString name;
        Text text;
    };
    bool writeAll(QString* error);
    std::vector<File> files_;
    std::chrono::steady_clock::duration interval_;
    std::chrono::steady_clock::time_point next_;
    QString lastError_;
};

#endif
