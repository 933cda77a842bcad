#include "live_files.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>

bool replaceFile(const QString& file, const QByteArray& text, QString* error)
{
    const QString tmp = file + QStringLiteral(".tmp");
    QFile f(tmp);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size() || !f.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(tmp, f.errorString());
        return false;
    }
    f.close();
    if (std::rename(qPrintable(tmp), qPrintable(file)) != 0) {
        *error = QStringLiteral("cannot rename %1 to %2").arg(tmp, file);
        QFile::remove(tmp);
        return false;
    }
    return true;
}

bool checkWritable(const QString& file, bool append, QString* error)
{
    if (QFileInfo(file).isDir()) {
        *error = QStringLiteral("cannot write %1: it is a directory").arg(file);
        return false;
    }
    QFile f(append ? file : file + QStringLiteral(".tmp"));
    if (!f.open(append ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot write %1: %2").arg(f.fileName(), f.errorString());
        return false;
    }
    f.close();
    if (!append) f.remove();
    return true;
}

LiveFiles::LiveFiles(double intervalS)
    : interval_(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(intervalS))),
      next_(std::chrono::steady_clock::now() + interval_)
{
}

void LiveFiles::add(const QString& file, Text text)
{
    if (!file.isEmpty()) files_.push_back({file, std::move(text)});
}

bool LiveFiles::writeAll(QString* error)
{
    bool ok = true;
    for (const File& f : files_) {
        QString e;
        if (replaceFile(f.name, f.text(), &e)) continue;
        if (ok) *error = e;
        ok = false;
    }
    return ok;
}

bool LiveFiles::tick(std::chrono::steady_clock::time_point now)
{
    if (interval_ <= std::chrono::steady_clock::duration::zero() || now < next_) return false;
    next_ = now + interval_;
    QString error;
    lastError_ = writeAll(&error) ? QString() : error;
    return true;
}

std::chrono::steady_clock::time_point LiveFiles::nextTick() const
{
    return interval_ <= std::chrono::steady_clock::duration::zero() ? std::chrono::steady_clock::time_point::max()
                                                                    : next_;
}

bool LiveFiles::write(QString* error)
{
    if (!lastError_.isEmpty()) {
        *error = lastError_;
        return false;
    }
    return writeAll(error);
}
