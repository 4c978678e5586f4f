// The Update program as a process: exit codes, its log file in the private
// run-time folder, and a real signed Linux installer run end to end.
#include "updatetestsupport.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// Runs the Update program as a child process and judges it from outside: by its exit code, its log
// text, the files it leaves and, for oversized answers, its peak memory. Ahead of each test
// function or data row init() makes three fresh folders, startUpdate() points the child's
// environment at them, and logText() reads the log back from the same place. The download tests
// sign what they serve with _key, whose public half stands in the install folder's Update.ini, so
// the updater's own check decides. The last test leaves the updater out and runs the built
// installer directly.
class UpdateProcessTest final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void missingOptions_data();
    void missingOptions();
    void installSucceeds();
    void installFailsStaysOpen();
    void hugeAnswerIsRefused_data();
    void hugeAnswerIsRefused();
    void realInstaller();
    void installerSyncsBeforeRename();

private:
    void startUpdate(QProcess &process, const QStringList &arguments);
    QString logText() const { return QString::fromUtf8(readFile(_tmp->filePath("tonvale/Update.txt"))); }

    TestKey _key;
    std::unique_ptr<QTemporaryDir> _programDir;
    std::unique_ptr<QTemporaryDir> _tmp;
    std::unique_ptr<QTemporaryDir> _work;
};

void UpdateProcessTest::init()
{
    // Assigning a new QTemporaryDir destroys the one before it, which deletes its folder, so no
    // log or args.txt from an earlier row can satisfy a later check.
    _programDir = std::make_unique<QTemporaryDir>();
    _tmp = std::make_unique<QTemporaryDir>();
    _work = std::make_unique<QTemporaryDir>();
    QVERIFY(_programDir->isValid() && _tmp->isValid() && _work->isValid());
    // The updater runs from a copy, as the player stages it, so that the
    // installer lands beside that copy.
    QVERIFY(QFile::copy(TONVALE_BIN_DIR "/Update", _programDir->filePath("Update")));
    // The install path is the program folder the updater was staged from;
    // its Update.ini names the trusted key.
    QVERIFY(QDir().mkpath(_work->filePath("target")));
    // Without this key in Update.ini the updater would trust its built-in release key and refuse
    // whatever the tests sign with _key.
    QVERIFY(writeUpdateIni(_work->filePath("target"), _key.publicKey()));
}

// The environment has to be complete before start(), as the child gets it once, at launch. Both
// variables for temporary and run-time files lead to _tmp, where logText() looks, and the
// offscreen platform lets the window open without a display.
void UpdateProcessTest::startUpdate(QProcess &process, const QStringList &arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", _tmp->path());
    environment.insert("XDG_RUNTIME_DIR", _tmp->path());
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(_programDir->filePath("Update"), arguments);
    QVERIFY(process.waitForStarted());
}

void UpdateProcessTest::missingOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("warning");
    // Both texts are cut off before the part that may vary: a log line reads "Warning: [message]
    // (file:line)", so the first stops at the opening bracket of the source position.
    const QString missing = "Warning: [dont set downloadUrl or installPath] (";
    const QString noVersion = "Warning: [update refused: no installed version (-c),";
    QTest::newRow("no options") << QStringList() << missing;
    QTest::newRow("no install path") << QStringList { "-u", "http://127.0.0.1:9/x.run" } << missing;
    QTest::newRow("empty install path") << QStringList { "--url=http://127.0.0.1:9/x.run", "--installPath=" }
                                        << missing;
    QTest::newRow("no url") << QStringList { "--installPath", "/opt/Tonvale" } << missing;
    QTest::newRow("no installed version")
        << QStringList { "-u", "http://127.0.0.1:9/x.run", "-i", "/opt/Tonvale" } << noVersion;
    QTest::newRow("installed version not dotted numbers") << QStringList { "-u", "http://127.0.0.1:9/x.run", "-i",
        "/opt/Tonvale", "--currentVersion=latest" } << noVersion;
}

// No server is started, since the options alone must lead to the refusal. The process still ends
// with exit code 0, so it takes the log to tell a refusal from a success.
void UpdateProcessTest::missingOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, warning);
    QProcess process;
    startUpdate(process, arguments);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    const QStringList warnings = logText().split("\r\n").filter(" Warning: ");
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().contains(warning), qPrintable(warnings.first()));
}

void UpdateProcessTest::installSucceeds()
{
    const QString argsFile = _work->filePath("args.txt");
    const QByteArray installer = scriptInstaller(argsFile, 0);
    TestServer server;
    serveUpdate(server, "/dl/setup.sh", installer, "4.1.5", _key);
    QVERIFY(server.start());

    QProcess process;
    startUpdate(process, { "-u", server.url("/dl/setup.sh?x=1"), "-i", _work->filePath("target"), "-c", "4.1.4" });
    QVERIFY(process.waitForFinished(15000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    // The script installer notes its arguments one per line, so this proves both their order and
    // that there is no third.
    QCOMPARE(QString::fromUtf8(readFile(argsFile)), "/VERYSILENT\n/InstallPath=" + _work->filePath("target") + "\n");
    const QString log = logText();
    // Run from a fixed name in a private work folder, never the URL's name
    // beside the updater.
    const QString workFolder = QRegularExpression::escape(_tmp->filePath("tonvale/update-"));
    // The folder name is escaped because a path may hold regular-expression signs; \w+ stands for
    // the tail of the name, which the test can't know.
    QVERIFY2(
        QRegularExpression("Debug: \\[" + workFolder + "\\w+/TonvaleSetup\\]").match(log).hasMatch(), qPrintable(log));
    QVERIFY(!QFileInfo::exists(_programDir->filePath("setup.sh")));
    QVERIFY2(log.contains("Debug: [exit code 0]"), qPrintable(log));
    QVERIFY2(!log.contains(" Warning: "), qPrintable(log));
}

void UpdateProcessTest::installFailsStaysOpen()
{
    const QString argsFile = _work->filePath("args.txt");
    const QByteArray installer = scriptInstaller(argsFile, 1);
    TestServer server;
    serveUpdate(server, "/dl/setup.sh", installer, "4.1.5", _key);
    QVERIFY(server.start());

    QProcess process;
    startUpdate(process, { "-u", server.url("/dl/setup.sh"), "-i", _work->filePath("target"), "-c", "4.1.4" });
    // The process is not expected to end, so the log is polled for the result; logText() reads the
    // file anew on each try.
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains("Debug: [exit code 1]"), 15000);
    QVERIFY(!process.waitForFinished(2000)); // the window stays open
    process.kill();
    process.waitForFinished();
}

void UpdateProcessTest::hugeAnswerIsRefused_data()
{
    QTest::addColumn<QString>("huge"); // which file is 1.5 GiB
    QTest::addColumn<bool>("chunked"); // under a Content-Length of the real installer's size
    QTest::addColumn<QString>("warning");
    QTest::newRow("manifest") << "manifest" << false
                              << "Warning: [download refused,more than 65536 bytes: /dl/setup.sh.manifest]";
    QTest::newRow("signature") << "signature" << false
                               << "Warning: [download refused,more than 4096 bytes: /dl/setup.sh.manifest.sig]";
    QTest::newRow("installer") << "installer" << false
                               << "Warning: [download refused,more than 536870912 bytes: /dl/setup.sh]";
    // Here the ceiling is the announced length, far under the fixed 512 MiB (536870912 bytes); the
    // test fills %1 with installer.size().
    QTest::newRow("installer chunked past its Content-Length")
        << "installer" << true << "Warning: [download refused,more than %1 bytes: /dl/setup.sh]";
}

// A 1.5 GiB answer to any of the updater's downloads is refused as it
// starts: the updater's peak memory stays far below it, the installer does
// not run, and the window stays open with the failure.
void UpdateProcessTest::hugeAnswerIsRefused()
{
    QFETCH(QString, huge);
    QFETCH(bool, chunked);
    QFETCH(QString, warning);
    const qint64 bytes = 1536LL * 1024 * 1024;
    const QString argsFile = _work->filePath("args.txt");
    const QByteArray installer = scriptInstaller(argsFile, 0);
    const QByteArray manifest = manifestOf("setup.sh", "4.1.5", installer);
    TestServer server;
    // One of the three answers is huge and the other two are genuine and rightly signed, so a
    // refusal can be put down to the size alone.
    if (huge == "installer")
        server.serveStream("/dl/setup.sh", bytes, chunked ? installer.size() : -1);
    else
        server.serve("/dl/setup.sh", installer);
    if (huge == "manifest")
        server.serveStream("/dl/setup.sh.manifest", bytes);
    else
        server.serve("/dl/setup.sh.manifest", manifest);
    if (huge == "signature")
        server.serveStream("/dl/setup.sh.manifest.sig", bytes);
    else
        server.serve("/dl/setup.sh.manifest.sig", _key.sign(manifest));
    QVERIFY(server.start());

    QProcess process;
    startUpdate(process, { "-u", server.url("/dl/setup.sh"), "-i", _work->filePath("target"), "-c", "4.1.4" });
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains("Warning: [Download failed]"), 15000);
    // Memory has to be read while the process lives: after kill() it has no process id to ask
    // about.
    const qint64 peakKb = peakMemoryKb(process.processId());
    qInfo() << "updater peak memory" << peakKb << "kB; the server sent" << server.streamed() << "bytes";
    QCOMPARE(process.state(), QProcess::Running); // the window shows the failure
    process.kill();
    process.waitForFinished();
    QVERIFY2(logText().contains(warning.arg(installer.size())), qPrintable(logText()));
    // A zero would pass the upper limit below without having measured anything.
    QVERIFY(peakKb > 0);
    QVERIFY2(peakKb < kPeakAllowanceKb, qPrintable(QString::number(peakKb)));
    // 64 MiB is a 24th of what the server has ready, so the updater must have broken off the
    // transfer, not just thrown the bytes away.
    QVERIFY2(server.streamed() < 64 * 1024 * 1024, qPrintable(QString::number(server.streamed())));
    QVERIFY(!QFileInfo::exists(argsFile));
}

void UpdateProcessTest::realInstaller()
{
    // The installer built by the "installer" target, signed with the script
    // the release uses, downloaded, verified and run silently.
    const QString built = TONVALE_INSTALLER;
    QVERIFY2(QFileInfo::exists(built), "build the installer target first");
    const QString served = _work->filePath("TonvaleSetup.run");
    // A copy is signed, because the script leaves its .manifest and .manifest.sig beside the file
    // it is given.
    QVERIFY(QFile::copy(built, served));
    const QString keyFile = _work->filePath("release.pem");
    QVERIFY(_key.writePrivatePem(keyFile));
    QProcess sign;
    sign.setProcessChannelMode(QProcess::ForwardedChannels);
    sign.start(TONVALE_SOURCE_DIR "/scripts/sign-installer.sh", { served, keyFile, "4.1.5" });
    QVERIFY(sign.waitForFinished(30000));
    QCOMPARE(sign.exitCode(), 0);

    TestServer server;
    server.serve("/release/TonvaleSetup.run", readFile(served));
    server.serve("/release/TonvaleSetup.run.manifest", readFile(served + ".manifest"));
    server.serve("/release/TonvaleSetup.run.manifest.sig", readFile(served + ".manifest.sig"));
    QVERIFY(server.start());

    // The blank in the path checks that it passes whole through both the updater and the
    // installer. init() prepared another folder, so this one needs its own Update.ini.
    const QString installPath = _work->filePath("install dir/Tonvale");
    QVERIFY(QDir().mkpath(installPath));
    QVERIFY(writeUpdateIni(installPath, _key.publicKey()));
    QProcess process;
    startUpdate(process,
        { "--url", server.url("/release/TonvaleSetup.run"), "--installPath", installPath, "--currentVersion",
            "4.1.4" });
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    for (const QString name : { "Tonvale", "Tonvale_Launcher", "Update" }) {
        const QFileInfo installed(installPath + "/" + name);
        QVERIFY2(installed.isExecutable(), qPrintable(installed.filePath()));
        QCOMPARE(readFile(installed.filePath()), readFile(TONVALE_BIN_DIR "/" + name));
    }
    // "from" is the version passed on the command line and "to" the one signed into the manifest.
    QCOMPARE(readFile(installPath + "/update-pending.json"), QByteArray(R"({"from":"4.1.4","to":"4.1.5"})"));
    QCOMPARE(readFile(installPath + "/previous/Update.ini"), readFile(installPath + "/Update.ini"));
}

void UpdateProcessTest::installerSyncsBeforeRename()
{
    // The installer's sync and mv, recorded in order by stand-ins that then
    // run the real commands.
    const QString installer = TONVALE_INSTALLER;
    QVERIFY2(QFileInfo::exists(installer), "build the installer target first");
    const QString bin = _work->filePath("bin");
    const QString calls = _work->filePath("calls.txt");
    QVERIFY(QDir().mkpath(bin));
    for (const QString command : { "sync", "mv" }) {
        // The full path is looked up under the test's own PATH and written into the wrapper; a
        // bare name would find the wrapper itself again and never end.
        const QString real = QStandardPaths::findExecutable(command);
        QVERIFY(!real.isEmpty());
        const QString wrapper = bin + "/" + command;
        // Both wrappers append to one file, so its lines give the order across the two commands.
        // exec passes on the real command's exit status.
        QVERIFY(writeFile(wrapper,
            QStringLiteral("#!/bin/sh\necho \"%1 $*\" >> '%2'\nexec '%3' \"$@\"\n")
                .arg(command, calls, real)
                .toUtf8()));
        QVERIFY(QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    const QString target = _work->filePath("target");
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PATH", bin + ":" + environment.value("PATH"));
    environment.insert("TMPDIR", _tmp->path());
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(installer, { "/VERYSILENT", "/InstallPath=" + target });
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);

    const QStringList lines = QString::fromUtf8(readFile(calls)).split('\n', Qt::SkipEmptyParts);
    for (const QString name : { "Tonvale", "Tonvale_Launcher", "Update" }) {
        const QString program = target + "/" + name;
        const int synced = lines.indexOf("sync " + program + ".tonvale-new");
        const int renamed = lines.indexOf("mv -f " + program + ".tonvale-new " + program);
        const int folderSynced = lines.indexOf("sync " + target, renamed);
        QVERIFY2(synced >= 0 && renamed > synced && folderSynced > renamed, qPrintable(lines.join('\n')));
    }
}

// Other files see just this function, as the class is defined here; main() in tst_update.cpp takes
// ownership of the object and deletes it after its run.
QObject *createUpdateProcessTest()
{
    return new UpdateProcessTest;
}

#include "tst_updateprocess.moc"
