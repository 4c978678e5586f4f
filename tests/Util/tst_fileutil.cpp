/*
 * Tests the helpers that copy, clear and expire folders and that remove broken settings locks, on
 * real files in temporary folders. The expiry tests follow one order: write the files, move the
 * program's clock forward through Clock::setSource, set the files' times relative to that clock,
 * then call the helper. The clock source is shared by the whole process, so it is reset after each
 * test. Where a helper is expected to warn, the message is announced before the call.
 */
#include "Util/clock.h"
#include "Util/util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>
#include <utime.h>

namespace {
// Makes the parent folders too, so tests can name nested paths directly. A failing QVERIFY marks
// the test as failed but returns only from this helper, not from the test that called it.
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

// Sets the last-read and last-modified times in whole seconds. The status-change time cannot be
// chosen this way: the system sets it to the real current time on this very call. Call it after
// writing, since a later write would renew the modified time.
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
    // False also when chattr is missing or the file system has no such flag, so the caller can
    // skip its test.
    if (geteuid() == 0)
        return QProcess::execute("chattr", { "+i", path }) == 0;
    // Deleting a file needs write permission on its folder, not on the file itself.
    return QFile::setPermissions(QFileInfo(path).absolutePath(), QFile::ReadOwner | QFile::ExeOwner);
}

// Has to follow every successful lockFile(), or the temporary folder cannot be deleted at the end
// of the test.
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
    // Qt Test runs this after each test function and each data row, failed ones included, so a
    // moved clock cannot leak into the next one.
    void cleanup() { Clock::setSource(nullptr); }

    void copyDirCopiesTreeAndReplaces()
    {
        QTemporaryDir dir;
        const QString src = dir.filePath("music");
        writeFile(src + "/a", "song a");
        writeFile(src + "/sub/b", "song b");
        const QString dst = dir.filePath("moved");
        writeFile(dst + "/a", "stale a");
        // Not in the source: copying merges into the destination and does not empty it first.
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
        // The destination lies inside the tree being copied. A copy that listed the folder after
        // creating "backup" would find its own output and go on into it.
        const QString dst = src + "/backup";

        QVERIFY(Util::copyDir(src, dst));
        QCOMPARE(readFile(dst + "/a"), QByteArray("song a"));
        QCOMPARE(readFile(dst + "/sub/b"), QByteArray("song b"));
        // The sign of such a loop would be music/backup/backup.
        QVERIFY(!QFileInfo::exists(dst + "/backup"));
    }

    void copyDirMissingSource()
    {
        QTemporaryDir dir;
        // Has to be registered before the call. It also makes the test fail if the warning never
        // comes.
        QTest::ignoreMessage(QtWarningMsg, "sourcePath is not exists");
        QVERIFY(!Util::copyDir(dir.filePath("nothing"), dir.filePath("dest")));
        // The missing source must be noticed before the destination is created.
        QVERIFY(!QFileInfo::exists(dir.filePath("dest")));
    }

    void copyDirUncreatableDestination()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath("music/a"), "a");
        writeFile(dir.filePath("blocker"), "a file, not a folder");
        // "blocker" is a plain file, so no folder can be made beneath it, not even by root.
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
        // Files go at every depth, but the folders that held them stay.
        QVERIFY(QDir(root + "/sub/deeper").exists());
        QVERIFY(QDir(root).entryList(QDir::Files).isEmpty());
        QVERIFY(QDir(root + "/sub/deeper").entryList(QDir::Files).isEmpty());
        // Nothing to remove counts as success.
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
        // The result is kept and checked only after unlocking: a failing QVERIFY returns at once
        // and would leave the file locked.
        const bool removed = Util::removeDir(root);
        unlockFile(root + "/2-locked");
        QVERIFY(!removed);
        QVERIFY(!QFile::exists(root + "/1-first"));
        QVERIFY(QFile::exists(root + "/2-locked"));
    }

    void removeExpiredFile_data()
    {
        // All files are created now; "now" is moved forward instead, so the
        // status-change time (which cannot be set back) ages with the others.
        QTest::addColumn<int>("clockDays");
        QTest::addColumn<int>("readDaysAgo");
        QTest::addColumn<int>("modifiedDaysAgo");
        QTest::addColumn<bool>("removed");
        // With a limit of 15 days, exactly 15 stays and 16 goes: a file has to be older than the
        // limit.
        QTest::newRow("15 days old in all three times") << 15 << 15 << 15 << false;
        QTest::newRow("16 days old in all three times") << 16 << 16 << 16 << true;
        // Many systems never update the last-read time: it does not count.
        QTest::newRow("changed 100 days ago, read 10 days ago") << 100 << 10 << 100 << true;
        // The newer of the status-change and modified times decides. Here they are 100 and 3 days
        // old, so the file counts as 3 days old and stays; in the next row the status change is 0
        // days old and keeps it.
        QTest::newRow("changed 100 days ago, modified 3 days ago") << 100 << 100 << 3 << false;
        QTest::newRow("changed today, modified 100 days ago") << 0 << 100 << 100 << false;
    }

    void removeExpiredFile()
    {
        QFETCH(int, clockDays);
        QFETCH(int, readDaysAgo);
        QFETCH(int, modifiedDaysAgo);
        QFETCH(bool, removed);
        QTemporaryDir dir;
        const QString root = dir.filePath("music");
        writeFile(root + "/5001", "x");
        writeFile(root + "/sub/5002", "x");
        // The files got their status-change time a moment ago, so moving the clock forward by
        // clockDays makes that time clockDays old. With 16, a file written now looks 16 days old.
        const QDateTime now = QDateTime::currentDateTime().addDays(clockDays);
        Clock::setSource([now]() { return now; });
        setTimes(root + "/5001", now.addDays(-readDaysAgo), now.addDays(-modifiedDaysAgo));
        // Old by its modified time in every row, yet it must stay, since expiry does not go into
        // subfolders.
        setTimes(root + "/sub/5002", now.addDays(-200), now.addDays(-200));

        Util::removeExpiredFile(root, 15, {});
        // The limit is 15 days and the list of ids to keep is empty, so only age and name decide.
        QCOMPARE(!QFile::exists(root + "/5001"), removed);
        QVERIFY(QFile::exists(root + "/sub/5002"));
    }

    // Only names the player gives its files, directly in the folder, are
    // ever deleted: the folder may be one staff share with their own files.
    // Everything here is 200 days old.
    void onlyResourceFilesGo_data()
    {
        QTest::addColumn<QString>("entry"); // a trailing "/" makes a folder with a file "5009" in it
        QTest::addColumn<bool>("removed");
        QTest::newRow("resource id") << "5001" << true;
        QTest::newRow("negative resource id") << "-4242" << true;
        QTest::newRow("id 0") << "0" << true;
        QTest::newRow("foreign text file") << "notes.txt" << false;
        QTest::newRow("id with an extension") << "5001.mp3" << false;
        QTest::newRow("digits and letters") << "12a" << false;
        // This row and the next two can be read as numbers, but a number is not written back that
        // way: 5001 gives "5001", never "05001" or "+5001".
        QTest::newRow("leading zero") << "05001" << false;
        QTest::newRow("plus sign") << "+5001" << false;
        QTest::newRow("minus zero") << "-0" << false;
        // Digits only, but beyond the 32-bit maximum of 2147483647.
        QTest::newRow("too large for an id") << "99999999999" << false;
        QTest::newRow("hidden") << ".5001" << false;
        QTest::newRow("folder named with digits") << "7001/" << false;
        QTest::newRow("foreign folder") << "Albums/" << false;
    }

    void onlyResourceFilesGo()
    {
        QFETCH(QString, entry);
        QFETCH(bool, removed);
        // Expiry and clearing have to follow the same naming rule, so each row runs through both,
        // with a fresh folder each time.
        for (const bool clear : { false, true }) {
            QTemporaryDir dir;
            const QString root = dir.filePath("music");
            const bool folder = entry.endsWith('/');
            // "7001/" becomes music/7001/5009: a file with a valid name inside a folder, which
            // must survive because it is not directly in music.
            const QString path = root + "/" + (folder ? entry + "5009" : entry);
            writeFile(path, "x");
            // The clock moves further than the 200 days set below, so the status-change time is
            // 300 days old and cannot keep a file from expiring.
            const QDateTime now = QDateTime::currentDateTime().addDays(300);
            Clock::setSource([now]() { return now; });
            setTimes(path, now.addDays(-200), now.addDays(-200));

            if (clear)
                QVERIFY(Util::removeResourceFiles(root));
            else
                Util::removeExpiredFile(root, 15, {});
            // The file must exist exactly when it is not expected to be removed. The message tells
            // which of the two passes failed.
            QVERIFY2(QFile::exists(path) != removed, clear ? "clear" : "expiry");
            QVERIFY(QDir(root).exists());
        }
    }

    void expiredFileStillNamedStays()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("music");
        // Two positive and two negative ids, one of each on the list below, so the sign has to be
        // part of the comparison.
        for (const char *name : { "5001", "5002", "-4242", "-77" })
            writeFile(root + "/" + name, "x");
        const QDateTime now = QDateTime::currentDateTime().addDays(300);
        Clock::setSource([now]() { return now; });
        for (const char *name : { "5001", "5002", "-4242", "-77" })
            setTimes(root + "/" + name, now.addDays(-20), now.addDays(-20));

        // All four files are 20 days old, past the limit of 15. Only the two ids listed here are
        // held back, so 5001 and -77 go.
        Util::removeExpiredFile(root, 15, { 5002, -4242 });
        QCOMPARE(QDir(root).entryList(QDir::Files, QDir::Name), (QStringList { "-4242", "5002" }));
    }

    void removeExpiredFileMissingFolder()
    {
        QTest::ignoreMessage(QtWarningMsg, "dirPath is not exists");
        Util::removeExpiredFile("/nonexistent/music", 15, {});
        // Clearing a folder that does not exist has reached its goal and reports success.
        QVERIFY(Util::removeResourceFiles("/nonexistent/music"));
    }

    // An empty path would name the working directory: nothing goes.
    void emptyPathIsNotTheWorkingDirectory()
    {
        QTemporaryDir dir;
        const QString oldCwd = QDir::currentPath();
        // Makes the working directory a folder with an expired, validly named file, so that an
        // empty path taken as "here" would delete it.
        QVERIFY(QDir::setCurrent(dir.path()));
        writeFile(dir.filePath("5001"), "x");
        const QDateTime now = QDateTime::currentDateTime().addDays(300);
        Clock::setSource([now]() { return now; });
        setTimes(dir.filePath("5001"), now.addDays(-200), now.addDays(-200));

        QTest::ignoreMessage(QtWarningMsg, "dirPath is not exists");
        Util::removeExpiredFile(QString(), 15, {});
        // Kept for later, so that the old working directory is back before a check can end the
        // test; otherwise later tests would run in a deleted folder.
        const bool cleared = Util::removeResourceFiles(QString());
        QDir::setCurrent(oldCwd);
        QVERIFY(cleared);
        QVERIFY(QFile::exists(dir.filePath("5001")));
    }

    void tornLockFile_data()
    {
        // The torn rows end in the middle of a line or hold nothing readable, while the rows that
        // stay end with a complete line.
        QTest::addColumn<QByteArray>("lock");
        QTest::addColumn<bool>("removed");
        // What a power loss leaves while the lock is written.
        QTest::newRow("empty") << QByteArray() << true;
        // The length is given because the bytes are zeros: without it the text would end at the
        // first one and the row would equal the empty one.
        QTest::newRow("no process in it") << QByteArray("\x00\x00\x00", 3) << true;
        QTest::newRow("cut off before its pid ends") << QByteArray("-") << true;
        QTest::newRow("cut off in the machine id")
            << QByteArray("2147483646\nTonvale\n") + QSysInfo::machineHostName().toUtf8() + "\n3d1219c7c4" << true;
        // Whole locks are QSettings' to judge: it breaks a dead process's
        // lock at once and waits for a live one.
        QTest::newRow("this live process") << QByteArray::number(QCoreApplication::applicationPid()) + "\ntst\nhost\n"
                                           << false;
        // Stays although its process is gone: this helper removes only locks that are damaged, not
        // those that are merely out of date.
        QTest::newRow("a dead process") << QByteArray("2147483646\nTonvale\nhost\n") << false;
    }

    void tornLockFile()
    {
        QFETCH(QByteArray, lock);
        QFETCH(bool, removed);
        QTemporaryDir dir;
        const QString ini = dir.filePath("system.ini");
        writeFile(ini, "[System]\nHttpServer=http://127.0.0.1:1\n");
        // QSettings locks an ini file through a file of the same name with ".lock" added, so this
        // is the one it would meet.
        writeFile(ini + ".lock", lock);
        Util::removeTornLockFile(ini);
        QCOMPARE(!QFileInfo::exists(ini + ".lock"), removed);
        // Only the lock may go; the settings beside it must keep every byte.
        QCOMPARE(readFile(ini), QByteArray("[System]\nHttpServer=http://127.0.0.1:1\n"));
        if (!removed)
            return;
        // Without the torn lock a write goes through at once (with it,
        // only when the lock is 30 s old).
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue("System/HttpRetryCount", 2);
        // Writing takes the lock, so success here shows that the way is free for QSettings itself,
        // not only that a file is gone.
        settings.sync();
        QCOMPARE(settings.status(), QSettings::NoError);
    }

    void noLockFileNothingHappens()
    {
        QTemporaryDir dir;
        Util::removeTornLockFile(dir.filePath("music.ini"));
        // Hidden files are listed too: the helper must create neither the ini file nor a lock of
        // its own.
        QVERIFY(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestFileUtil)
#include "tst_fileutil.moc"
