/*
 * Replaces files through a temporary neighbour and a rename, and repeats that on a timer for a set
 * of registered files. tick() and write() share writeOne, which asks a file's callback for its
 * content, hands it to replaceFile and counts failures. They differ in who hears of one: tick()
 * leaves it to noteFailure, write() returns the first to its caller.
 */
#include "live_files.h"

#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemReason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// What a path that is not a regular file is, for the message; empty for a
// regular file or none.
QString notRegular(const QString& file)
{
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes. It may also fail for other
    // reasons than a missing file, so an empty result does not prove that the file exists.
    if (stat(QFile::encodeName(file).constData(), &st) != 0 || S_ISREG(st.st_mode)) return QString();
    if (S_ISDIR(st.st_mode)) return QStringLiteral("a directory");
    if (S_ISCHR(st.st_mode)) return QStringLiteral("a character device (a terminal or a device node)");
    if (S_ISBLK(st.st_mode)) return QStringLiteral("a block device");
    if (S_ISFIFO(st.st_mode)) return QStringLiteral("a FIFO");
    if (S_ISSOCK(st.st_mode)) return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

// True means refused, and only then is the error set.
bool refuseNotRegular(const QString& file, QString* error)
{
    const QString kind = notRegular(file);
    if (kind.isEmpty()) return false;
    *error = QStringLiteral("cannot write %1: it is %2, not a regular file").arg(file, kind);
    return true;
}

bool writeAllBytes(int fd, const QByteArray& text)
{
    const char* p = text.constData();
    size_t left = size_t(text.size());
    // write may take only part: with 10 bytes left and 4 taken, p moves on by 4 and 6 remain. A
    // signal before the first byte is retried, not a failure.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        p += n;
        left -= size_t(n);
    }
    return true;
}

// The new content in TMP, on the disk; false with errno set.
bool writeTemporary(const QByteArray& tmp, const QByteArray& text)
{
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    // The data must be on the disk before the rename, or a crash could leave the new name with
    // missing content.
    const bool written = writeAllBytes(fd, text) && ::fsync(fd) == 0;
    // close may change errno, so the reason of a failed write or fsync is kept across it. Only
    // after a good write does a failing close give the reason.
    const int saved = errno;
    if (::close(fd) != 0 && written) return false;
    errno = saved;
    return written;
}

// The rename on the disk too. A file system that cannot sync a folder
// (EINVAL) has nothing to sync.
bool syncFolder(const QString& file)
{
    const int fd =
        ::open(QFile::encodeName(QFileInfo(file).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

}  // namespace

bool replaceFile(const QString& file, const QByteArray& text, QString* error)
{
    if (refuseNotRegular(file, error)) return false;
    const QString tmp = file + QStringLiteral(".tmp");
    const QByteArray tmpName = QFile::encodeName(tmp);
    // The message is built before unlink, which may change errno.
    if (!writeTemporary(tmpName, text)) {
        *error = QStringLiteral("cannot write %1: %2").arg(tmp, systemReason(errno));
        ::unlink(tmpName.constData());
        return false;
    }
    // FILE may have become something else since the start (or the check
    // above): never renamed over.
    if (refuseNotRegular(file, error)) {
        ::unlink(tmpName.constData());
        return false;
    }
    if (std::rename(tmpName.constData(), QFile::encodeName(file).constData()) != 0) {
        *error = QStringLiteral("cannot rename %1 to %2: %3").arg(tmp, file, systemReason(errno));
        ::unlink(tmpName.constData());
        return false;
    }
    // FILE already has its new content here; a failure means only that the rename may not outlast
    // a crash.
    if (!syncFolder(file)) {
        *error = QStringLiteral("cannot sync the folder of %1: %2").arg(file, systemReason(errno));
        return false;
    }
    return true;
}

bool checkWritable(const QString& file, bool append, QString* error)
{
    if (refuseNotRegular(file, error)) return false;
    // Appending opens FILE itself and creates it when absent; otherwise only the temporary file is
    // tried, then removed.
    QFile f(append ? file : file + QStringLiteral(".tmp"));
    if (!f.open(append ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot write %1: %2").arg(f.fileName(), f.errorString());
        return false;
    }
    f.close();
    if (!append) f.remove();
    return true;
}

// The first tick is due one interval from now. next_ uses interval_, so interval_ must stay
// declared before it.
LiveFiles::LiveFiles(double intervalS, Report report)
    : interval_(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(intervalS))),
      next_(std::chrono::steady_clock::now() + interval_), report_(std::move(report))
{
}

// text is called at each rewrite, not here, so whatever it refers to must live as long as the
// rewrites go on.
void LiveFiles::add(const QString& file, Text text)
{
    if (file.isEmpty()) return;
    File f;
    f.name = file;
    f.text = std::move(text);
    files_.push_back(std::move(f));
}

bool LiveFiles::writeOne(File& f, QString* error)
{
    if (replaceFile(f.name, f.text(), error)) {
        noteSuccess(f);
        return true;
    }
    ++f.failures;
    return false;
}

void LiveFiles::noteFailure(File& f, std::chrono::steady_clock::time_point now, const QString& reason)
{
    // A different reason is reported at once. With the same failure every 10 s from 0 s, those at
    // 10 to 50 s are only counted, and the one at 60 s is reported with 5 more.
    const bool repeated = reason == f.reason && now - f.reportedAt < kReportEvery;
    if (repeated) {
        ++f.unreported;
        return;
    }
    if (report_)
        report_(f.unreported > 0 ? QStringLiteral("%1 (and %2 more failed rewrites)").arg(reason).arg(f.unreported)
                                 : reason);
    f.reason = reason;
    f.reportedAt = now;
    f.unreported = 0;
}

void LiveFiles::noteSuccess(File& f)
{
    // Empty means that no failure was reported since the last recovery, so ordinary rewrites stay
    // silent. The failure total is not reset here.
    if (f.reason.isEmpty()) return;
    if (report_) report_(QStringLiteral("%1 written again after %2 failed rewrites").arg(f.name).arg(f.failures));
    f.reason.clear();
    f.unreported = 0;
}

bool LiveFiles::tick(std::chrono::steady_clock::time_point now)
{
    if (interval_ <= std::chrono::steady_clock::duration::zero() || now < next_) return false;
    // Counted from this call, so a late caller causes one rewrite, not a burst: due at 10 s with a
    // 5 s interval but called at 17 s, the next is due at 22 s.
    next_ = now + interval_;
    for (File& f : files_) {
        QString error;
        if (!writeOne(f, &error)) noteFailure(f, now, error);
    }
    return true;
}

std::chrono::steady_clock::time_point LiveFiles::nextTick() const
{
    return interval_ <= std::chrono::steady_clock::duration::zero() ? std::chrono::steady_clock::time_point::max()
                                                                    : next_;
}

bool LiveFiles::write(QString* error)
{
    bool ok = true;
    for (File& f : files_) {
        QString e;
        // One failed file does not keep the others from being written.
        if (writeOne(f, &e)) continue;
        if (ok) *error = e;
        ok = false;
    }
    return ok;
}

std::vector<LiveFiles::Failures> LiveFiles::failures() const
{
    std::vector<Failures> out;
    out.reserve(files_.size());
    for (const File& f : files_) out.push_back({f.name, f.failures});
    return out;
}
