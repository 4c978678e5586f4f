/*
 * Checks the log file and the crash reports by what they leave on disk. The logging tests run in
 * this process: Util::initSpdlog prepares the folder and the logger, Util::outputMessage is
 * installed as Qt's message handler where lines are to be written, and the files are read back.
 * Handler and loggers are global to the process, so cleanup() undoes them between tests. A crash
 * would end the test program itself, so those tests start the program crash_child in a temporary
 * working directory, wait for its end and read the reports in its logs folder. It must therefore
 * be built into TONVALE_TEST_BIN_DIR beforehand.
 */
#include "Util/util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

namespace {
// 10 * 1024 * 1024. Two rules meet at this size: the start deletes a rotated file that is larger,
// and log.txt is rotated rather than grow past it.
const qint64 kTenMiB = 10485760;

// With a size of 0 or more the file is cut or extended to it after the write, so a 10 MiB file
// needs no 10 MiB of content. A failing QVERIFY returns from this helper alone; the test is marked
// as failed but its next lines still run.
void writeFile(const QString &path, const QByteArray &content, qint64 size = -1)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    if (size >= 0)
        QVERIFY(file.resize(size));
}

// A file that cannot be opened reads as empty, so where a missing file matters the tests ask
// QFile::exists as well.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}
} // namespace

class TestLogging : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this after every test and data row, a failed one too. The handler goes first,
    // so that no message reaches Util::outputMessage after its loggers have been dropped.
    void cleanup()
    {
        qInstallMessageHandler(nullptr);
        spdlog::drop_all();
    }

    void cleanUpLogFolder_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("kept");
        // The size has no effect in this row, as the test does not write log.txt a second time.
        QTest::newRow("current log") << "log.txt" << qint64(100) << true;
        QTest::newRow("rotated") << "log.1.txt" << qint64(100) << true;
        QTest::newRow("rotated 3") << "log.3.txt" << qint64(100) << true;
        // The limit itself is still allowed: 10485760 bytes stay, and one more in the next row
        // goes.
        QTest::newRow("rotated at limit") << "log.4.txt" << kTenMiB << true;
        QTest::newRow("rotated too big") << "log.2.txt" << kTenMiB + 1 << false;
        QTest::newRow("stray text") << "debug.txt" << qint64(10) << false;
        QTest::newRow("notes") << "notes.txt" << qint64(10) << false;
        QTest::newRow("three parts") << "log.1.2.txt" << qint64(10) << false;
        QTest::newRow("no extension") << "README" << qint64(10) << false;
        QTest::newRow("two parts, other name") << "crash.dmp" << qint64(10) << true;
        // Crash reports have a count of their own, and a minidump is large.
        QTest::newRow("large crash report") << "crash.dmp" << kTenMiB + 1 << true;
        QTest::newRow("earlier crash report") << "crash-3.dmp" << kTenMiB + 1 << true;
        // What follows "crash-" has to be a number for the exemption from the size limit. The file
        // is over the limit, so the row says nothing about a small one of this name.
        QTest::newRow("not a crash report") << "crash-x.dmp" << kTenMiB + 1 << false;
        // Split at the dot this has two parts, like log.txt, but the first is empty.
        QTest::newRow("empty part") << ".txt" << qint64(10) << false;
    }

    void cleanUpLogFolder()
    {
        QFETCH(QString, name);
        QFETCH(qint64, size);
        QFETCH(bool, kept);
        QTemporaryDir dir;
        const QString logs = dir.filePath("logs");
        QDir().mkpath(logs);
        // An earlier log.txt is what allows initSpdlog to delete anything. Without it the rows
        // with kept false would fail, as firstStartDeletesNothing shows.
        writeFile(logs + "/log.txt", "earlier run\n");
        if (name != "log.txt")
            writeFile(logs + "/" + name, "x", size);

        Util::initSpdlog(logs + "/log.txt");
        QCOMPARE(QFile::exists(logs + "/" + name), kept);
    }

    void firstStartDeletesNothing()
    {
        QTemporaryDir dir;
        const QString logs = dir.filePath("logs");
        QDir().mkpath(logs);
        // The same name is deleted in cleanUpLogFolder. What saves it here is that no log.txt
        // stands beside it before the start.
        writeFile(logs + "/debug.txt", "stray");
        Util::initSpdlog(logs + "/log.txt");
        QVERIFY(QFile::exists(logs + "/debug.txt"));
    }

    void linesCarryLevelAndLocation()
    {
        QTemporaryDir dir;
        // The logs folder does not exist yet, so initSpdlog has to make it too.
        const QString log = dir.filePath("logs/log.txt");
        Util::initSpdlog(log);
        qInstallMessageHandler(Util::outputMessage);
        qWarning() << "disk almost full";
        qInfo() << "播放" << 3;
        qDebug() << "detail";
        // Read while the logger is still open and without a flush: a line, even a debug one, must
        // be in the file when the logging call returns.
        const QString text = QString::fromLocal8Bit(readFile(log));
        // The file name must follow the time directly, without its folder. Qt leaves file and line
        // out of release builds unless QT_MESSAGELOGCONTEXT is defined, and then this pattern
        // cannot match.
        QVERIFY2(
            text.contains(QRegularExpression(
                R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] tst_logging\.cpp:\d+ \[warning\]\[\d+\] disk almost full)",
                QRegularExpression::MultilineOption)),
            qPrintable(text));
        QVERIFY(text.contains("[info]"));
        QVERIFY(text.contains("播放 3"));
        QVERIFY(text.contains("[debug]"));
    }

    // A name from the network goes through qDebug's quoting, which escapes
    // control characters but not the Unicode line and paragraph separators;
    // the log escapes those, so no line of the file is one a name wrote.
    void quotedNetworkTextStaysOnItsLine()
    {
        QTemporaryDir dir;
        const QString log = dir.filePath("logs/log.txt");
        Util::initSpdlog(log);
        qInstallMessageHandler(Util::outputMessage);
        const QString name = QStringLiteral("Song") + QChar(0x2028) + "[2026-01-01 00:00:00.000] fake.cpp:1 [info] x"
            + QChar(0x2029) + "\n[2026-01-01 00:00:00.000] fake.cpp:2 [info] y";
        // QDebug quotes and escapes a QString but writes a char pointer as it is, so name has to
        // be a QString for this test to mean anything.
        qDebug() << "current play : " << name;
        const QString text = QString::fromUtf8(readFile(log));
        QVERIFY2(
            text.contains(R"(Song\u2028[2026-01-01 00:00:00.000] fake.cpp:1 [info] x\u2029\n[2026)"), qPrintable(text));
        QVERIFY(!text.contains(QChar(0x2028)));
        QVERIFY(!text.contains(QChar(0x2029)));
        QVERIFY(!text.contains(QRegularExpression("^\\[2026-01-01", QRegularExpression::MultilineOption)));
    }

    // A log file that cannot be opened (another account's, a folder in its
    // way) never stops the player: it logs to stderr (and the system log)
    // and says why. Root may write anyone's files, so the rows block the
    // file in ways that hold for root too.
    void unopenableLogFileFallsBackToStderr_data()
    {
        QTest::addColumn<QString>("blocker"); // made before the start
        QTest::addColumn<bool>("asFolder");
        QTest::newRow("log folder is a file") << "logs" << false;
        // Neither row depends on permissions: a folder cannot be made where a file stands, and a
        // folder cannot be opened for writing.
        QTest::newRow("log file is a folder") << "logs/log.txt" << true;
    }

    void unopenableLogFileFallsBackToStderr()
    {
        QFETCH(QString, blocker);
        QFETCH(bool, asFolder);
        QTemporaryDir dir;
        if (asFolder)
            QVERIFY(QDir().mkpath(dir.filePath(blocker)));
        else
            writeFile(dir.filePath(blocker), "in the way");
        const QString captured = dir.filePath("stderr.txt");
        // Descriptor 2 itself is redirected, so text is caught whichever way it is written. The
        // flushes before each switch send what stdio still holds to the target it was meant for.
        std::fflush(stderr);
        const int saved = ::dup(2);
        const int fd = ::open(QFile::encodeName(captured).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The last check before the switch. Until descriptor 2 is restored none may follow, as a
        // failing one returns at once and would leave stderr pointing at the file.
        QVERIFY(saved >= 0 && fd >= 0);
        ::dup2(fd, 2);
        ::close(fd);
        Util::initSpdlog(dir.filePath("logs/log.txt"));
        qInstallMessageHandler(Util::outputMessage);
        qWarning() << "still heard";
        // spdlog::get gives a null pointer for an unknown name, so the fallback logger must be
        // registered under this same name.
        spdlog::get("multi_sink")->flush();
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        const QString text = QString::fromLocal8Bit(readFile(captured));
        QVERIFY2(text.contains(QStringLiteral("log file ") + dir.filePath("logs/log.txt") + " cannot be opened"),
            qPrintable(text));
        QVERIFY2(text.contains("logging to stderr and the system log instead"), qPrintable(text));
        QVERIFY2(text.contains("[warning]") && text.contains("still heard"), qPrintable(text));
    }

    void rotatesAtTenMiB()
    {
        QTemporaryDir dir;
        const QString logs = dir.filePath("logs");
        QDir().mkpath(logs);
        // Five rotated files already: the next rotation drops the oldest.
        for (int i = 1; i <= 5; ++i)
            writeFile(QStringLiteral("%1/log.%2.txt").arg(logs).arg(i), QByteArray("old ") + QByteArray::number(i));
        // 10485750 bytes: below the limit, so the start leaves the file alone, but with room for
        // just 10 more, fewer than the time stamp of the next line takes.
        writeFile(logs + "/log.txt", "almost full\n", kTenMiB - 10);

        Util::initSpdlog(logs + "/log.txt");
        qInstallMessageHandler(Util::outputMessage);
        qInfo() << "this line no longer fits";

        // The size is unchanged, so the file was moved before the new line was written and no line
        // is split over two files.
        QCOMPARE(QFileInfo(logs + "/log.1.txt").size(), kTenMiB - 10);
        QVERIFY(readFile(logs + "/log.txt").contains("this line no longer fits"));
        // Each number goes up by one: "old 1" moves from log.1.txt to log.2.txt and "old 4" to
        // log.5.txt, in place of "old 5", which is lost.
        QCOMPARE(readFile(logs + "/log.2.txt"), QByteArray("old 1"));
        QCOMPARE(readFile(logs + "/log.5.txt"), QByteArray("old 4"));
        QVERIFY(!QFile::exists(logs + "/log.6.txt"));
    }

    void crashWritesReport_data()
    {
        QTest::addColumn<QString>("mode");
        // A function of crash_child that the report must name. These are extern "C" and noinline
        // there, so each has a frame of its own and an unmangled name.
        QTest::addColumn<QString>("crashedIn");
        QTest::addColumn<bool>("nullAccessOnMain");
        QTest::newRow("writable working directory") << QString() << "deliberatelyCrash" << true;
        // The report opened at the start lies in the removed folder and goes with it. The row
        // checks that the child still ends by the crash and leaves no file.
        QTest::newRow("working directory gone") << "--remove-cwd" << QString() << true;
        // A handler that allocated (fopen, a symbolizer) would wait for that
        // lock for ever: a process that neither plays nor ends.
        QTest::newRow("another thread holds the allocator's lock") << "--malloc-held"
                                                                   << "deliberatelyCrash" << true;
        // Only an alternate signal stack leaves room to run the handler.
        QTest::newRow("stack overflow on another thread") << "--overflow-thread"
                                                          << "recurseForever" << false;
    }

    void crashWritesReport()
    {
        QFETCH(QString, mode);
        QFETCH(QString, crashedIn);
        QFETCH(bool, nullAccessOnMain);
        const bool removeCwd = mode == "--remove-cwd";
        QTemporaryDir dir;
        const QString cwd = dir.filePath("work");
        QDir().mkpath(cwd);
        QProcess child;
        child.setWorkingDirectory(cwd);
        child.start(
            QStringLiteral(TONVALE_TEST_BIN_DIR "/crash_child"), mode.isEmpty() ? QStringList() : QStringList { mode });
        // A handler that hangs fails here after a minute instead of blocking the whole run.
        QVERIFY(child.waitForFinished(60000));
        // QProcess reports CrashExit for a child ended by a signal. The handler must therefore let
        // the signal end the process; leaving with an exit code, such as the child's own 3 when
        // the report cannot be opened, counts as a normal exit.
        QVERIFY2(child.exitStatus() == QProcess::CrashExit,
            qPrintable(QStringLiteral("exit %1: %2")
                           .arg(child.exitCode())
                           .arg(QString::fromLocal8Bit(child.readAllStandardError()))));
        QVERIFY(!child.readAllStandardOutput().contains("still alive"));
        if (removeCwd) {
            QVERIFY(!QFile::exists(cwd + "/logs/crash.dmp"));
            return;
        }
        QVERIFY(!QFile::exists(cwd + "/crash.dmp"));
        const QString report = QString::fromLocal8Bit(readFile(cwd + "/logs/crash.dmp"));
        QVERIFY2(report.contains("signal: 11"), qPrintable(report));
        QVERIFY2(report.contains(crashedIn), qPrintable(report));
        // A null pointer is printed as "(nil)" by glibc's %p and as "0x0" by other formatters, so
        // both pass.
        if (nullAccessOnMain) {
            QVERIFY2(report.contains("faulting address: (nil)") || report.contains("faulting address: 0x0"),
                qPrintable(report));
            QVERIFY2(report.contains("main"), qPrintable(report));
        }
    }

    // The report file is made at the start so that the handler only
    // writes; an orderly end removes it again when it stayed empty. The
    // reports of earlier crashes move one place on, five in all kept; an
    // empty one (a killed process left it) is no report.
    void orderlyEndLeavesNoEmptyReport_data()
    {
        QTest::addColumn<QStringList>("before"); // crash.dmp, crash-1.dmp, ...: their texts, "-" for none
        QTest::addColumn<QStringList>("after");
        const QString a = "Tonvale crash report\nsignal: 11\na\n";
        const QString b = "b";
        const QString c = "c";
        const QString d = "d";
        const QString e = "e";
        // The lists in after end with a "-" past the last report expected, which proves that
        // nothing was written under the next number.
        QTest::newRow("no earlier report") << QStringList() << QStringList { "-", "-" };
        QTest::newRow("report of an earlier crash") << QStringList { a } << QStringList { "-", a, "-" };
        // An empty text makes a file of no bytes, while "-" makes no file at all.
        QTest::newRow("empty report of a killed run") << QStringList { "" } << QStringList { "-", "-" };
        QTest::newRow("two earlier") << QStringList { a, b } << QStringList { "-", a, b, "-" };
        // Places are not closed up: a moves from 0 to 1 and c from 2 to 3, so the gap moves along
        // to 2.
        QTest::newRow("a gap in the numbers") << QStringList { a, "-", c } << QStringList { "-", a, "-", c, "-" };
        // The new report takes the first of the five places, so d ends in crash-4.dmp and e, which
        // was there, is deleted.
        QTest::newRow("five earlier: the oldest goes")
            << QStringList { a, b, c, d, e } << QStringList { "-", a, b, c, d, "-" };
    }

    void orderlyEndLeavesNoEmptyReport()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        auto name = [](int n) { return n == 0 ? QStringLiteral("crash.dmp") : QStringLiteral("crash-%1.dmp").arg(n); };
        QTemporaryDir dir;
        const QString logs = dir.filePath("logs");
        QVERIFY(QDir().mkpath(logs));
        for (int n = 0; n < before.size(); ++n) {
            if (before[n] == "-")
                continue;
            QFile file(logs + "/" + name(n));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(before[n].toUtf8());
        }
        QProcess child;
        child.setWorkingDirectory(dir.path());
        child.start(QStringLiteral(TONVALE_TEST_BIN_DIR "/crash_child"), { "--no-crash" });
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        // Tells an orderly end from the child's exit code 3, with which no report would have been
        // opened and the checks below would prove nothing.
        QCOMPARE(child.exitCode(), 0);
        for (int n = 0; n < after.size(); ++n) {
            QCOMPARE(QFile::exists(logs + "/" + name(n)), after[n] != "-");
            if (after[n] != "-")
                QCOMPARE(QString::fromUtf8(readFile(logs + "/" + name(n))), after[n]);
        }
        QVERIFY(!QFile::exists(dir.filePath("crash.dmp")));
    }

    // What another account planted in the shared logs folder under a report's
    // name (a link to a file of someone else) is never followed: the link
    // moves on as it is, the file it names stays as it was, and the new
    // report is a file of our own.
    void plantedLinkAtReportNotFollowed()
    {
        QTemporaryDir dir;
        const QString logs = dir.filePath("logs");
        QVERIFY(QDir().mkpath(logs));
        const QString victim = dir.filePath("victim.txt");
        {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("someone else's");
        }
        QVERIFY(QFile::link(victim, logs + "/crash.dmp"));
        // The last place, whose entry is dropped when the reports move on. Dropping it must remove
        // the link and not touch the file behind it.
        QVERIFY(QFile::link(victim, logs + "/crash-4.dmp"));
        QProcess child;
        child.setWorkingDirectory(dir.path());
        child.start(QStringLiteral(TONVALE_TEST_BIN_DIR "/crash_child"));
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QCOMPARE(readFile(victim), QByteArray("someone else's"));
        // isSymLink asks about the entry itself, whereas reading its contents would follow the
        // link and could not tell it from a copy.
        QVERIFY(QFileInfo(logs + "/crash-1.dmp").isSymLink());
        QVERIFY(!QFileInfo(logs + "/crash.dmp").isSymLink());
        QVERIFY(readFile(logs + "/crash.dmp").startsWith("Tonvale crash report\n"));
    }

    // A crash after crashes: its report is crash.dmp, the one before it
    // crash-1.dmp.
    void crashAfterCrash()
    {
        QTemporaryDir dir;
        const QString logs = dir.filePath("logs");
        // The first run makes the logs folder and writes crash.dmp. The second finds a report with
        // contents there, moves it to crash-1.dmp and writes its own, so crash-2.dmp must not
        // appear.
        for (int run = 0; run < 2; ++run) {
            QProcess child;
            child.setWorkingDirectory(dir.path());
            child.start(QStringLiteral(TONVALE_TEST_BIN_DIR "/crash_child"));
            QVERIFY(child.waitForFinished(60000));
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        }
        QVERIFY(readFile(logs + "/crash.dmp").contains("signal: 11"));
        QVERIFY(readFile(logs + "/crash-1.dmp").contains("signal: 11"));
        QVERIFY(!QFile::exists(logs + "/crash-2.dmp"));
    }
};

QTEST_GUILESS_MAIN(TestLogging)
#include "tst_logging.moc"
