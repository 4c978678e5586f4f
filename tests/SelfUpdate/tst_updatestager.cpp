/*
 * Checks UpdateStager against program folders made of small text files in temporary directories.
 * The version comparison runs from a table of rows; the other tests build a folder, stage from it
 * and then look at the result, the returned command line and the files on disk. Whether the
 * Windows runtime files take part is fixed at compile time by TONVALE_WINDOWS_FILE_SET. Failure
 * cases announce the expected warning first and then require stage to return false.
 */
#include "Util/updatestager.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Makes the parent folders first, so callers can name files in folders that do not exist yet. The
// content is on disk when the function returns, because the QFile closes as it goes out of scope.
// A failed QVERIFY leaves only this helper; the calling test runs on, already marked as failed.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// A file that is missing or cannot be opened gives the same empty array as an empty file, which
// lets startsTheStagedCopy poll for a file that does not exist yet.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A program folder with the updater and, on Windows, its runtime files
// (the platform plugins in their sub-folder).
void makeInstallation(const QString &appDir, const QStringList &leaveOut = {})
{
    writeFile(appDir + "/" + UpdateStager::updaterFileName(), "updater v2");
    writeFile(appDir + "/Tonvale", "player");
    for (const QString &name : UpdateStager::runtimeFileNames()) {
        if (leaveOut.contains(name))
            continue;
        // The test is case-sensitive: qwindows.dll and qoffscreen.dll go to platforms, while
        // Qt5Core.dll, with its capital Q, stays beside the updater.
        const QString folder = name.startsWith("q") ? appDir + "/platforms" : appDir;
        writeFile(folder + "/" + name, name.toUtf8());
    }
}
} // namespace

class TestUpdateStager : public QObject
{
    Q_OBJECT

private slots:
    void isNewer_data()
    {
        // The names and types here must match the QFETCH calls in isNewer, and each row gives its
        // values in this order.
        QTest::addColumn<QString>("ours");
        QTest::addColumn<QString>("offered");
        QTest::addColumn<bool>("newer");
        QTest::newRow("same") << "4.1.4"
                              << "4.1.4" << false;
        QTest::newRow("4.2 is newer than 4.1.4") << "4.1.4"
                                                 << "4.2" << true;
        QTest::newRow("4.1.5") << "4.1.4"
                               << "4.1.5" << true;
        QTest::newRow("5.0.0") << "4.1.4"
                               << "5.0.0" << true;
        QTest::newRow("older patch") << "4.1.4"
                                     << "4.1.3" << false;
        // Parts compare as numbers from the left: 3 is less than 4, so the 9 and the 10 after it
        // no longer matter.
        QTest::newRow("3.9.10 is older than 4.1.4, not 3910 > 414") << "4.1.4"
                                                                    << "3.9.10" << false;
        QTest::newRow("4.2.0 replaces 4.1.10") << "4.1.10"
                                               << "4.2.0" << true;
        QTest::newRow("4.1.10 replaces 4.1.9") << "4.1.9"
                                               << "4.1.10" << true;
        QTest::newRow("missing parts are 0: 4.1 == 4.1.0") << "4.1.0"
                                                           << "4.1" << false;
        QTest::newRow("a fourth part counts") << "4.1"
                                              << "4.1.0.1" << true;
        QTest::newRow("not a number") << "4.1.4"
                                      << "latest" << false;
        // Dropping the b would leave 4.1.5, which is newer; the whole text has to be refused
        // instead.
        QTest::newRow("letters in a part") << "4.1.4"
                                           << "4.1.5b" << false;
        QTest::newRow("empty part") << "4.1.4"
                                    << "4..5" << false;
        QTest::newRow("empty") << "4.1.4"
                               << "" << false;
    }

    void isNewer()
    {
        QFETCH(QString, ours);
        QFETCH(QString, offered);
        QFETCH(bool, newer);
        QCOMPARE(UpdateStager::isNewer(ours, offered), newer);
    }

    void fileSet()
    {
#ifdef TONVALE_WINDOWS_FILE_SET
        QCOMPARE(UpdateStager::updaterFileName(), QStringLiteral("Update.exe"));
        // Exactly what the staged updater loads (its imports, theirs, the
        // platform plugins): the Windows end-to-end test runs it from there.
        QCOMPARE(UpdateStager::runtimeFileNames(),
            QStringList({ "Qt5Core.dll", "Qt5Gui.dll", "Qt5Widgets.dll", "qwindows.dll", "qoffscreen.dll",
                "libssl-3-x64.dll", "libcrypto-3-x64.dll", "zlib1.dll", "libstdc++-6.dll", "libgcc_s_seh-1.dll",
                "libwinpthread-1.dll" }));
        QCOMPARE(UpdateStager::runtimeFileNames().removeDuplicates(), 0);
#else
        QCOMPARE(UpdateStager::updaterFileName(), QStringLiteral("Update"));
        QVERIFY(UpdateStager::runtimeFileNames().isEmpty());
#endif
    }

    void stagesUpdaterAndRuntime()
    {
        QTemporaryDir dir;
        const QString appDir = dir.filePath("app");
        const QString staging = dir.filePath("tmp/TonvaleUpdate");
        makeInstallation(appDir);
        writeFile(appDir + "/Update.ini", "[Signature]\nPublicKey=abc\n");
        // An earlier staged updater is replaced.
        writeFile(staging + "/" + UpdateStager::updaterFileName(), "updater v1");
        writeFile(staging + "/Update.ini", "[Signature]\nPublicKey=old\n");

        UpdateStager stager(appDir, staging);
        QString program;
        QStringList arguments;
        QVERIFY(stager.stage("https://example.test/TonvaleSetup.run", "4.1.4", &program, &arguments));
        QCOMPARE(program, staging + "/" + UpdateStager::updaterFileName());
        QCOMPARE(readFile(program), QByteArray("updater v2"));
        QCOMPARE(arguments,
            QStringList(
                { "-u", "https://example.test/TonvaleSetup.run", "-i", QDir::cleanPath(appDir), "-c", "4.1.4" }));
        // The updater reads its settings from the program folder (-i), not
        // from a staged copy; one left by an earlier version is removed.
        QVERIFY(!QFile::exists(staging + "/Update.ini"));
        // makeInstallation puts a player file in the program folder; it must not be carried along.
        QVERIFY(!QFile::exists(staging + "/Tonvale"));
#ifdef TONVALE_WINDOWS_FILE_SET
        QCOMPARE(readFile(staging + "/platforms/qwindows.dll"), QByteArray("qwindows.dll"));
        QCOMPARE(readFile(staging + "/platforms/qoffscreen.dll"), QByteArray("qoffscreen.dll"));
        QCOMPARE(readFile(staging + "/libssl-3-x64.dll"), QByteArray("libssl-3-x64.dll"));
        QVERIFY(!QFile::exists(staging + "/qwindows.dll"));
#endif
    }

    void missingRuntimeFileStartsNothing()
    {
#ifndef TONVALE_WINDOWS_FILE_SET
        QSKIP("no runtime files are carried on this system");
#endif
        QTemporaryDir dir;
        const QString appDir = dir.filePath("app");
        // The folder is complete but for this one file, so it alone can make stage fail.
        makeInstallation(appDir, { "zlib1.dll" });
        UpdateStager stager(appDir, dir.filePath("staging"));
        QString program;
        QStringList arguments;
        // Has to come before the call that logs the warning; the test also fails if the warning
        // never arrives.
        QTest::ignoreMessage(QtWarningMsg, "copy dll failed");
        QVERIFY(!stager.stage("https://example.test/setup.exe", "4.1.4", &program, &arguments));
        QVERIFY(program.isEmpty());
        // Everything else was copied.
        QVERIFY(QFile::exists(dir.filePath("staging/libssl-3-x64.dll")));
    }

    void missingUpdater()
    {
        QTemporaryDir dir;
        QDir().mkpath(dir.filePath("app"));
        UpdateStager stager(dir.filePath("app"), dir.filePath("staging"));
        QString program;
        QStringList arguments;
        QTest::ignoreMessage(QtWarningMsg, "copy update failed");
        QVERIFY(!stager.stage("u", "4.1.4", &program, &arguments));
    }

    void uncreatableStagingFolder()
    {
        QTemporaryDir dir;
        makeInstallation(dir.filePath("app"));
        // A regular file where a parent folder is needed makes the folder's creation fail whatever
        // the account's rights.
        writeFile(dir.filePath("blocker"), "a file");
        const QString staging = dir.filePath("blocker/TonvaleUpdate");
        UpdateStager stager(dir.filePath("app"), staging);
        QString program;
        QStringList arguments;
        // qWarning prints a QString in quotes and escapes the quotes inside it, so for a folder /x
        // the expected text is "mkdir \"/x\" failed", outer quotes included.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("\"mkdir \\\"%1\\\" failed\"").arg(staging)));
        QVERIFY(!stager.stage("u", "4.1.4", &program, &arguments));
    }

#ifndef TONVALE_WINDOWS_FILE_SET
    void startsTheStagedCopy()
    {
        QTemporaryDir dir;
        const QString appDir = dir.filePath("app");
        QDir().mkpath(appDir);
        // Stand-in updater: records its arguments.
        writeFile(appDir + "/Update", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n");
        // A file newly written through QFile is not executable, and the script needs the owner's
        // execute bit to be started.
        QFile::setPermissions(appDir + "/Update", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        UpdateStager stager(appDir, dir.filePath("TonvaleUpdate"));
        QVERIFY(stager.stageAndStart("http://127.0.0.1:1/setup.run", "4.1.4"));
        const QString args = dir.filePath("TonvaleUpdate/args.txt");
        QElapsedTimer timer;
        timer.start();
        // The script runs as a process of its own, so its output may come later than the return of
        // stageAndStart. An empty read means not there yet; after ten seconds the loop gives up
        // and the comparison below fails.
        while (readFile(args).isEmpty() && timer.elapsed() < 10000)
            QTest::qWait(50);
        // printf repeats its format for each argument, so the six arguments come out as six lines
        // in order.
        QCOMPARE(readFile(args), QString("-u\nhttp://127.0.0.1:1/setup.run\n-i\n%1\n-c\n4.1.4\n").arg(appDir).toUtf8());
    }
#endif
};

QTEST_GUILESS_MAIN(TestUpdateStager)
#include "tst_updatestager.moc"
