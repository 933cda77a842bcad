// The live files: written whole, or reported at once with the reason and no
// FILE.tmp left; tried again at the next interval and always at exit.
#include "live_files.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

QByteArray contentOf(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct Reports {
    QStringList lines;
    LiveFiles::Report report()
    {
        // The callback keeps a pointer to this object, so the tests declare Reports before the
        // LiveFiles that calls it, and it is destroyed after it.
        return [this](const QString& line) { lines << line; };
    }
};

TEST(LiveFiles, AFailedRewriteIsToldAtOnceThenAtMostOnceAMinuteAndTriedAgain)
{
    QTemporaryDir dir;
    // The folder does not exist yet, so creating the temporary file in it fails, even for root,
    // until the mkdir below.
    const QString folder = dir.filePath(QStringLiteral("later"));
    const QString file = folder + QStringLiteral("/values.txt");
    Reports reports;
    LiveFiles files(1, reports.report());
    files.add(file, [] { return QByteArray("v\n"); });
    const auto start = steady_clock::now();
    // With an interval of 1 s each of the three ticks is due and fails, yet tick returns true: a
    // failed rewrite is reported, not passed on as a failed tick.
    for (int s : {1, 2, 3}) ASSERT_TRUE(files.tick(start + seconds(s)));
    ASSERT_EQ(reports.lines.size(), 1) << qPrintable(reports.lines.join('\n'));
    EXPECT_TRUE(reports.lines[0].contains(file + QStringLiteral(".tmp")) &&
                reports.lines[0].contains(QStringLiteral("No such file or directory")))
        << qPrintable(reports.lines[0]);
    // The wait counts from the first report at 1 s. The failures at 2 s and 3 s went untold, hence
    // 2 more in the text and a count of 4 with this one.
    ASSERT_TRUE(files.tick(start + seconds(1) + LiveFiles::kReportEvery));
    ASSERT_EQ(reports.lines.size(), 2) << "the same failure after a minute";
    EXPECT_TRUE(reports.lines[1].contains(QStringLiteral("and 2 more failed rewrites")))
        << qPrintable(reports.lines[1]);
    ASSERT_EQ(files.failures().size(), 1u);
    EXPECT_EQ(files.failures()[0].count, 4);

    ASSERT_TRUE(QDir().mkdir(folder));
    ASSERT_TRUE(files.tick(start + seconds(70)));
    EXPECT_EQ(contentOf(file), "v\n") << "tried again at the next interval";
    // The recovery is told at once, though less than kReportEvery has passed since the second
    // report.
    ASSERT_EQ(reports.lines.size(), 3);
    EXPECT_EQ(reports.lines[2], file + QStringLiteral(" written again after 4 failed rewrites"));
}

TEST(LiveFiles, TheExitWriteIsTriedAfterAFailedLastTick)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("later"));
    const QString file = folder + QStringLiteral("/stats.csv");
    LiveFiles files(1);
    files.add(file, [] { return QByteArray("s\n"); });
    ASSERT_TRUE(files.tick(steady_clock::now() + seconds(2)));
    ASSERT_EQ(files.failures()[0].count, 1);
    ASSERT_TRUE(QDir().mkdir(folder));
    QString error;
    // write does not wait for the next interval: it tries as soon as the folder is there.
    EXPECT_TRUE(files.write(&error)) << qPrintable(error);
    EXPECT_EQ(contentOf(file), "s\n");

    ASSERT_TRUE(QFile::remove(file) && QDir().rmdir(folder));
    EXPECT_FALSE(files.write(&error));
    EXPECT_TRUE(error.contains(QStringLiteral("No such file or directory"))) << qPrintable(error);
    // The count is a running total: the successful write in between did not reset it, and a failed
    // write adds to it as a failed tick does.
    EXPECT_EQ(files.failures()[0].count, 2);
}

// A tmpfs of a few pages in a mount namespace of this test's own (needs
// CAP_SYS_ADMIN: root, as the CI runs): filled up, then freed.
class FullDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
        // The mounts are made private first; otherwise the tmpfs mounted below could propagate out
        // of the new namespace to the rest of the system.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
        ASSERT_TRUE(dir_.isValid());
        ASSERT_EQ(mount("tmpfs", QFile::encodeName(dir_.path()).constData(), "tmpfs", 0, "size=64k"), 0)
            << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override
    {
        // Runs before dir_ is destroyed, since a directory that is still a mount point cannot be
        // removed. A skipped SetUp leaves mounted_ false and nothing is unmounted.
        if (mounted_) umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
    }
    // Fills the file system; false when it never filled.
    bool fill(const QString& file)
    {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly)) return false;
        const QByteArray block(4096, 'x');
        // Flushing after each block makes a full disk show in this loop and not later from QFile's
        // buffer. 1000 blocks are about 4 MB against 64 KiB, so the loop ends early on the small
        // tmpfs.
        for (int i = 0; i < 1000; ++i)
            if (f.write(block) != block.size() || !f.flush()) return true;
        return false;
    }
    QTemporaryDir dir_;
    bool mounted_ = false;
};

TEST_F(FullDisk, TheMessageNamesTheReasonNoTemporaryFileIsLeftAndTheFileIsWrittenOnceThereIsSpace)
{
    const QString file = dir_.filePath(QStringLiteral("metrics.prom"));
    const QString filler = dir_.filePath(QStringLiteral("filler"));
    // Four blocks of 4096 bytes: too much beside the filler, a quarter of the 64 KiB once it is
    // removed.
    const QByteArray text(16384, 'm');
    ASSERT_TRUE(fill(filler));
    Reports reports;
    LiveFiles files(1, reports.report());
    files.add(file, [&text] { return text; });
    const auto start = steady_clock::now();
    ASSERT_TRUE(files.tick(start + seconds(1)));
    ASSERT_EQ(reports.lines.size(), 1);
    EXPECT_TRUE(reports.lines[0].contains(QStringLiteral("No space left on device"))) << qPrintable(reports.lines[0]);
    EXPECT_FALSE(QFile::exists(file + QStringLiteral(".tmp"))) << "the partial file is left";
    EXPECT_FALSE(QFile::exists(file));

    ASSERT_TRUE(QFile::remove(filler));
    ASSERT_TRUE(files.tick(start + seconds(2)));
    EXPECT_EQ(contentOf(file), text);
    EXPECT_FALSE(QFile::exists(file + QStringLiteral(".tmp")));
}

TEST_F(FullDisk, AReadOnlyFileSystemIsNamed)
{
    const QString file = dir_.filePath(QStringLiteral("values.txt"));
    // Root passes permission bits, so a read-only mount is used to make the write fail.
    ASSERT_EQ(mount(nullptr, QFile::encodeName(dir_.path()).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    QString error;
    EXPECT_FALSE(replaceFile(file, "v\n", &error));
    EXPECT_TRUE(error.contains(QStringLiteral("Read-only file system"))) << qPrintable(error);
    EXPECT_FALSE(checkWritable(file, false, &error));
}

}  // namespace
