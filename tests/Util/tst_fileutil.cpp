#include "Util/clock.h"
#include "Util/util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>
#include <utime.h>

namespace {
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void setTimes(const QString &path, const QDateTime &read, const QDateTime &modified)
{
    struct utimbuf times;
    times.actime = read.toSecsSinceEpoch();
    times.modtime = modified.toSecsSinceEpoch();
    QCOMPARE(utime(QFile::encodeName(path).constData(), &times), 0);
}

// Makes deleting the file fail: the immutable flag for root (who ignores
// permissions), a read-only folder for everyone else.
bool lockFile(const QString &path)
{
    if (geteuid() == 0)
        return QProcess::execute("chattr", { "+i", path }) == 0;
    return QFile::setPermissions(QFileInfo(path).absolutePath(), QFile::ReadOwner | QFile::ExeOwner);
}

void unlockFile(const QString &path)
{
    if (geteuid() == 0)
        QProcess::execute("chattr", { "-i", path });
    else
        QFile::setPermissions(QFileInfo(path).absolutePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}
} // namespace

class TestFileUtil : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { Clock::setSource(nullptr); }

    void copyDirCopiesTreeAndReplaces()
    {
        QTemporaryDir dir;
        const QString src = dir.filePath("music");
        writeFile(src + "/a", "song a");
        writeFile(src + "/sub/b", "song b");
        const QString dst = dir.filePath("moved");
        writeFile(dst + "/a", "stale a");
        writeFile(dst + "/only-here", "keep");

        QVERIFY(Util::copyDir(src, dst));
        QCOMPARE(readFile(dst + "/a"), QByteArray("song a"));
        QCOMPARE(readFile(dst + "/sub/b"), QByteArray("song b"));
        QCOMPARE(readFile(dst + "/only-here"), QByteArray("keep"));
        QCOMPARE(readFile(src + "/a"), QByteArray("song a"));
    }

    void copyDirIntoItself()
    {
        QTemporaryDir dir;
        const QString src = dir.filePath("music");
        writeFile(src + "/a", "song a");
        writeFile(src + "/sub/b", "song b");
        const QString dst = src + "/backup";

        QVERIFY(Util::copyDir(src, dst));
        QCOMPARE(readFile(dst + "/a"), QByteArray("song a"));
        QCOMPARE(readFile(dst + "/sub/b"), QByteArray("song b"));
        QVERIFY(!QFileInfo::exists(dst + "/backup"));
    }

    void copyDirMissingSource()
    {
        QTemporaryDir dir;
        QTest::ignoreMessage(QtWarningMsg, "sourcePath is not exists");
        QVERIFY(!Util::copyDir(dir.filePath("nothing"), dir.filePath("dest")));
        QVERIFY(!QFileInfo::exists(dir.filePath("dest")));
    }

    void copyDirUncreatableDestination()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath("music/a"), "a");
        writeFile(dir.filePath("blocker"), "a file, not a folder");
        const QString dst = dir.filePath("blocker/dest");
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("mkdir destinationPath: \"%1\" failed").arg(dst)));
        QVERIFY(!Util::copyDir(dir.filePath("music"), dst));
    }

    void removeDirKeepsFolders()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("music");
        writeFile(root + "/a", "a");
        writeFile(root + "/sub/deeper/b", "b");
        QVERIFY(Util::removeDir(root));
        QVERIFY(QDir(root + "/sub/deeper").exists());
        QVERIFY(QDir(root).entryList(QDir::Files).isEmpty());
        QVERIFY(QDir(root + "/sub/deeper").entryList(QDir::Files).isEmpty());
        QVERIFY(Util::removeDir(dir.filePath("missing")));
    }

    void removeDirStopsAtLockedFile()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("music");
        writeFile(root + "/1-first", "x");
        writeFile(root + "/2-locked", "x");
        writeFile(root + "/3-last", "x");
        if (!lockFile(root + "/2-locked"))
            QSKIP("cannot lock a file on this file system");
        QTest::ignoreMessage(
            QtWarningMsg, qPrintable(QStringLiteral("remove file: \"%1\"  failed").arg(root + "/2-locked")));
        const bool removed = Util::removeDir(root);
        unlockFile(root + "/2-locked");
        QVERIFY(!removed);
        QVERIFY(!QFile::exists(root + "/1-first"));
        QVERIFY(QFile::exists(root + "/2-locked"));
    }

    void removeExpiredFile_data()
    {
        // All files are created now; "now" is moved forward instead, so the
        // creation time (which cannot be set) ages with the others.
        QTest::addColumn<int>("clockDays");
        QTest::addColumn<int>("readDaysAgo");
        QTest::addColumn<int>("modifiedDaysAgo");
        QTest::addColumn<bool>("removed");
        QTest::newRow("15 days old in all three times") << 15 << 15 << 15 << false;
        QTest::newRow("16 days old in all three times") << 16 << 16 << 16 << true;
        QTest::newRow("created 100 days ago, read 10 days ago") << 100 << 10 << 100 << false;
        QTest::newRow("created 100 days ago, modified 3 days ago") << 100 << 100 << 3 << false;
        QTest::newRow("created today") << 0 << 100 << 100 << false;
    }

    void removeExpiredFile()
    {
        QFETCH(int, clockDays);
        QFETCH(int, readDaysAgo);
        QFETCH(int, modifiedDaysAgo);
        QFETCH(bool, removed);
        QTemporaryDir dir;
        const QString root = dir.filePath("music");
        writeFile(root + "/song", "x");
        writeFile(root + "/sub/old", "x");
        const QDateTime now = QDateTime::currentDateTime().addDays(clockDays);
        Clock::setSource([now]() { return now; });
        setTimes(root + "/song", now.addDays(-readDaysAgo), now.addDays(-modifiedDaysAgo));
        setTimes(root + "/sub/old", now.addDays(-200), now.addDays(-200));

        Util::removeExpiredFile(root, 15);
        QCOMPARE(!QFile::exists(root + "/song"), removed);
        QVERIFY(QFile::exists(root + "/sub/old"));
    }

    void removeExpiredFileMissingFolder()
    {
        QTest::ignoreMessage(QtWarningMsg, "dirPath is not exists");
        Util::removeExpiredFile("/nonexistent/music", 15);
    }
};

QTEST_GUILESS_MAIN(TestFileUtil)
#include "tst_fileutil.moc"
