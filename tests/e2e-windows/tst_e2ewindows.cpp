// The Windows store PC under Wine, from the installer on: a fresh Wine prefix,
// TonvaleSetup-<version>.exe /VERYSILENT, the launcher started from Program
// Files against the demo platform on 127.0.0.1 (Qt's offscreen platform,
// SDL's disk driver), and then what a store PC lives through, one row after
// the other on the same machine: the first start of an unknown device, a
// killed player, a pushed update that plays, one that does not and is rolled
// back, an uninstall and a reinstall. Everything is checked from outside:
// the player's log in C:\ProgramData\Tonvale\logs\log.txt, the files of the
// prefix, the platform's admin API. Every wine call has a time-out (a Qt
// program that misses a plugin waits for ever on a message box); the prefix
// and its wineserver go at the end.
#include "e2esupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using E2e::readFile;
using E2e::waitFor;

namespace {

// What each row does to the installed PC.
enum class Step {
    FirstStart, // an unknown device: bound by the platform, playing
    PlayerKilled, // taskkill /F: the launcher starts it again
    UpdatePlays, // a pushed signed installer of a newer version
    UpdateRolledBack, // a pushed newer version that does not play
    UninstallReinstall, // the identity and the music stay
};

const QString kVersion = QStringLiteral(TONVALE_WINDOWS_VERSION);
const QString kNextVersion = QStringLiteral(TONVALE_WINDOWS_NEXT_VERSION);
const QString kBrokenVersion = QStringLiteral(TONVALE_WINDOWS_BROKEN_VERSION);

// Deadlines: failure guards only; every wait ends as soon as its state is there.
constexpr int kWineCallMs = 180000;
constexpr int kPlayMs = 180000;

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Runs a host command to its end (with a time-out); its output on failure
// goes to the test log.
// An expected failure (a process not running, a key not there) is not
// reported when quiet is set.
bool run(const QString &program, const QStringList &arguments, const QProcessEnvironment &env,
    QByteArray *output = nullptr, int timeoutMs = kWineCallMs, bool quiet = false)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    bool ok = process.waitForStarted(30000);
    if (ok && !process.waitForFinished(timeoutMs)) {
        qWarning().noquote() << program << arguments.join(QLatin1Char(' ')) << "timed out";
        process.kill();
        process.waitForFinished(10000);
        ok = false;
    }
    ok = ok && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    const QByteArray out = process.readAll();
    if (!ok && !quiet)
        qWarning().noquote() << program << arguments.join(QLatin1Char(' ')) << "failed:" << out.right(4000);
    if (output)
        *output = out;
    return ok;
}

} // namespace
Q_DECLARE_METATYPE(Step)

class TestE2eWindows : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void storePc_data();
    void storePc();

private:
    // The prefix's C: drive and the folders the installer makes there.
    QString driveC() const { return _root->filePath(QStringLiteral("prefix/drive_c")); }
    QString programFolder() const { return driveC() + QStringLiteral("/Program Files/Tonvale"); }
    QString stateFolder() const { return driveC() + QStringLiteral("/ProgramData/Tonvale"); }
    QString playerLog() const { return stateFolder() + QStringLiteral("/logs/log.txt"); }
    QString audioFile() const { return _root->filePath(QStringLiteral("audio.raw")); }
    QString updatesDir() const { return _root->filePath(QStringLiteral("updates")); }
    QString launcherOutput() const { return _root->filePath(QStringLiteral("launcher.txt")); }
    QString log() const { return QString::fromUtf8(readFile(playerLog())); }
    // The log from a mark (its length then) on; the whole log when it was
    // rotated or replaced since.
    QString logFrom(int mark) const
    {
        const QString text = log();
        return mark <= text.size() ? text.mid(mark) : text;
    }
    // The names of the songs started since mark, in order.
    QStringList songsFrom(int mark) const;
    // The version the device gave in its last configuration query.
    QString deviceVersion()
    {
        return _admin.get(QStringLiteral("/admin/api/devices/") + _deviceId)
            .value("config")
            .toObject()
            .value("deviceVersion")
            .toString();
    }

    QProcessEnvironment wineEnvironment() const;
    // The command lines of the Windows programs of this prefix running now.
    QStringList windowsProcesses() const;
    // Whether a staged updater runs (it ends a second after its installer).
    bool updaterRuns() const
    {
        static const QRegularExpression updater(
            QStringLiteral("TonvaleUpdate[\\\\/]Update\\.exe"), QRegularExpression::CaseInsensitiveOption);
        return !windowsProcesses().filter(updater).isEmpty();
    }
    // wine with arguments, to its end, with a time-out.
    bool wine(
        const QStringList &arguments, QByteArray *output = nullptr, int timeoutMs = kWineCallMs, bool quiet = false);
    void install(const QString &installer);
    void startLauncher();
    void stopPrograms();
    // The installer of version signed with the test key into the platform's
    // update folder as its newest package, and pushed to the device.
    void pushUpdate(const QString &installer, const QString &version);

    void firstStart();
    void playerKilled();
    void updatePlays();
    void updateRolledBack();
    void uninstallReinstall();

    std::unique_ptr<QTemporaryDir> _root;
    QProcess _platform;
    QProcess _launcher;
    E2e::AdminApi _admin;
    QString _httpUrl;
    QString _gatewayUrl;
    QString _publicKey;
    QString _deviceId;
    QElapsedTimer _rowTimer;
};

QProcessEnvironment TestE2eWindows::wineEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WINEPREFIX"), _root->filePath(QStringLiteral("prefix")));
    env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    // No Mono or Gecko installer dialogs in a fresh prefix.
    env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
    return env;
}

bool TestE2eWindows::wine(const QStringList &arguments, QByteArray *output, int timeoutMs, bool quiet)
{
    return run(QStringLiteral("wine"), arguments, wineEnvironment(), output, timeoutMs, quiet);
}

QStringList TestE2eWindows::windowsProcesses() const
{
    // Every Wine process carries the prefix in its environment and shows the
    // Windows command line as its own.
    const QByteArray prefix = "WINEPREFIX=" + QFile::encodeName(_root->filePath(QStringLiteral("prefix")));
    QStringList lines;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (pid.isEmpty() || !pid.at(0).isDigit())
            continue;
        const QList<QByteArray> environment = readFile(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0');
        if (!environment.contains(prefix))
            continue;
        lines << QString::fromLocal8Bit(readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).replace('\0', ' '));
    }
    return lines;
}

QStringList TestE2eWindows::songsFrom(int mark) const
{
    static const QRegularExpression line(QStringLiteral("current play :\\s+\"([^\"]*)\" ,id: (-?\\d+)"));
    QStringList songs;
    auto it = line.globalMatch(logFrom(mark));
    while (it.hasNext())
        songs << it.next().captured(1);
    return songs;
}

void TestE2eWindows::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"),
        "a Qt program under Wine needs an X display, also offscreen: run under xvfb-run");
    for (const QString &file : { QStringLiteral(TONVALE_WINDOWS_INSTALLER),
             QStringLiteral(TONVALE_WINDOWS_NEXT_INSTALLER), QStringLiteral(TONVALE_WINDOWS_BROKEN_INSTALLER) })
        QVERIFY2(QFile::exists(file), qPrintable(file + QStringLiteral(" is missing: run scripts/build-windows.sh")));

    _root = std::make_unique<QTemporaryDir>();
    QVERIFY(_root->isValid());
    QVERIFY(QDir().mkpath(updatesDir()));

    // A release key of the test's own.
    const QString pem = _root->filePath(QStringLiteral("release.pem"));
    QByteArray out;
    QVERIFY(run(QStringLiteral("openssl"), { "genpkey", "-algorithm", "ed25519", "-out", pem },
        QProcessEnvironment::systemEnvironment()));
    QVERIFY(
        run(QStringLiteral("sh"), { "-c", "openssl pkey -in \"$0\" -pubout -outform DER | tail -c 32 | base64", pem },
            QProcessEnvironment::systemEnvironment(), &out));
    _publicKey = QString::fromLatin1(out.trimmed());

    QString error;
    QVERIFY2(
        E2e::startDemoPlatform(_platform,
            { "--state", _root->filePath("platform"), "--scenario", TONVALE_SOURCE_DIR "/tests/e2e/e2e-scenario.json",
                "--no-speech", "--auto-bind", "--updates", updatesDir() },
            _root->filePath("platform.txt"), &_httpUrl, &_gatewayUrl, &error),
        qPrintable(error));
    _admin.setBaseUrl(_httpUrl);

    // The fresh prefix, and what every program of it finds in its
    // environment: Wine hands over no QT_* variable of ours, so they go into
    // the prefix's user environment, the audio settings with them.
    QElapsedTimer timer;
    timer.start();
    QVERIFY(run(QStringLiteral("wineboot"), { "-i" }, wineEnvironment()));
    const QList<QPair<QString, QString>> variables {
        { "QT_QPA_PLATFORM", "offscreen" },
        // Qt would log through OutputDebugString: a Wine process writing to
        // a pipe has no console.
        { "QT_FORCE_STDERR_LOGGING", "1" },
        { "QT_QPA_FONTDIR", "Z:\\usr\\share\\fonts\\truetype\\dejavu" },
        { "SDL_AUDIODRIVER", "disk" },
        { "SDL_DISKAUDIOFILE", "Z:" + QDir::toNativeSeparators(audioFile()) },
    };
    for (const auto &variable : variables)
        QVERIFY(wine(
            { "reg", "add", "HKCU\\Environment", "/v", variable.first, "/t", "REG_SZ", "/d", variable.second, "/f" }));
    qInfo().noquote() << QStringLiteral("wine prefix made in %1 s").arg(timer.elapsed() / 1000.0, 0, 'f', 1);
}

void TestE2eWindows::cleanupTestCase()
{
    if (!_root)
        return;
    stopPrograms();
    run(QStringLiteral("wineserver"), { "-k" }, wineEnvironment(), nullptr, 60000);
    if (_platform.state() != QProcess::NotRunning) {
        _platform.terminate();
        if (!_platform.waitForFinished(5000))
            _platform.kill();
        _platform.waitForFinished(5000);
    }
    _root.reset();
}

void TestE2eWindows::init()
{
    _rowTimer.start();
}

void TestE2eWindows::cleanup()
{
    qInfo().noquote() << QStringLiteral("row \"%1\": %2 s")
                             .arg(QString::fromLatin1(QTest::currentDataTag()))
                             .arg(_rowTimer.elapsed() / 1000.0, 0, 'f', 1);
    if (QTest::currentTestFailed()) {
        qWarning().noquote() << "player log (tail):\n" << log().right(8000);
        qWarning().noquote() << "launcher output (tail):\n" << readFile(launcherOutput()).right(4000);
        qWarning().noquote() << "Update.txt:\n"
                             << readFile(driveC() + QStringLiteral("/users/") + qEnvironmentVariable("USER", "root")
                                    + QStringLiteral("/Temp/Tonvale/Update.txt"))
                                    .right(4000);
        qWarning().noquote() << "platform output (tail):\n" << readFile(_root->filePath("platform.txt")).right(3000);
    }
}

void TestE2eWindows::install(const QString &installer)
{
    QElapsedTimer timer;
    timer.start();
    QVERIFY(wine({ installer, "/VERYSILENT", "/InstallPath=C:\\Program Files\\Tonvale" }));
    for (const QString &program : { "Tonvale.exe", "Tonvale_Launcher.exe", "Update.exe", "Uninstall.exe" })
        QVERIFY2(QFile::exists(programFolder() + QLatin1Char('/') + program), qPrintable(program));
    QVERIFY(QFileInfo(stateFolder() + QStringLiteral("/logs")).isDir());
    qInfo().noquote() << QStringLiteral("installed %1 in %2 s")
                             .arg(QFileInfo(installer).fileName())
                             .arg(timer.elapsed() / 1000.0, 0, 'f', 1);

    // What an administrator sets up: the platform this PC talks to, and the
    // key its updates are signed with.
    E2e::pointPlayerAt(stateFolder(), _httpUrl, _gatewayUrl);
    QVERIFY(writeFile(programFolder() + QStringLiteral("/Update.ini"),
        QStringLiteral("[Signature]\r\nPublicKey=%1\r\n").arg(_publicKey).toUtf8()));
}

void TestE2eWindows::startLauncher()
{
    QFile::remove(launcherOutput());
    _launcher.setProcessEnvironment(wineEnvironment());
    _launcher.setProcessChannelMode(QProcess::MergedChannels);
    _launcher.setStandardOutputFile(launcherOutput(), QIODevice::Append);
    _launcher.start(QStringLiteral("wine"), { "C:\\Program Files\\Tonvale\\Tonvale_Launcher.exe" });
    QVERIFY(_launcher.waitForStarted(30000));
}

void TestE2eWindows::stopPrograms()
{
    // The launcher first, or it starts the player again.
    wine({ "taskkill", "/F", "/IM", "Tonvale_Launcher.exe" }, nullptr, 60000, true);
    if (_launcher.state() != QProcess::NotRunning && !_launcher.waitForFinished(30000)) {
        _launcher.kill();
        _launcher.waitForFinished(10000);
    }
    wine({ "taskkill", "/F", "/IM", "Tonvale.exe" }, nullptr, 60000, true);
    wine({ "taskkill", "/F", "/IM", "Update.exe" }, nullptr, 60000, true);
}

void TestE2eWindows::pushUpdate(const QString &installer, const QString &version)
{
    // One update at a time: the player refuses to stage an updater over one
    // that still runs.
    QVERIFY2(waitFor([&] { return !updaterRuns(); }, kWineCallMs), qPrintable(windowsProcesses().join('\n')));
    const QString name = QFileInfo(installer).fileName();
    const QString offered = updatesDir() + QLatin1Char('/') + name;
    QFile::remove(offered);
    QVERIFY(QFile::copy(installer, offered));
    QVERIFY(run(QStringLiteral(TONVALE_SOURCE_DIR "/scripts/sign-installer.sh"),
        { offered, _root->filePath("release.pem"), version }, QProcessEnvironment::systemEnvironment()));
    QVERIFY(writeFile(updatesDir() + QStringLiteral("/latest.json"),
        QStringLiteral(R"({"file":"%1","version":"%2"})").arg(name, version).toUtf8()));
    // The player running now may have started a moment ago (the launcher
    // started it again): it opens its push channel after its first song,
    // and a push before that reaches nobody.
    QVERIFY2(waitFor(
                 [&] {
                     const QString text = log();
                     const int start = text.lastIndexOf(QStringLiteral("Tonvale start, version"));
                     return start >= 0 && text.indexOf(QStringLiteral("webSocket is connected"), start) >= 0
                         && _admin.get(QStringLiteral("/admin/api/devices/") + _deviceId)
                                .value("pushChannels")
                                .toInt()
                         >= 1;
                 },
                 kPlayMs),
        qPrintable(log().right(3000)));
    int status = 0;
    const QJsonObject answer = _admin.post(
        QStringLiteral("/admin/api/push"), QJsonObject { { "deviceId", _deviceId }, { "msgType", "8227" } }, &status);
    QVERIFY2(status == 200, QJsonDocument(answer).toJson().constData());
}

void TestE2eWindows::storePc_data()
{
    QTest::addColumn<Step>("step");
    QTest::newRow("first start of an unknown device: bound and playing") << Step::FirstStart;
    QTest::newRow("player killed: started again by the launcher") << Step::PlayerKilled;
    QTest::newRow("pushed update installed silently and playing") << Step::UpdatePlays;
    QTest::newRow("pushed update that does not play: rolled back") << Step::UpdateRolledBack;
    QTest::newRow("uninstall and reinstall: identifier and music kept") << Step::UninstallReinstall;
}

void TestE2eWindows::storePc()
{
    QFETCH(Step, step);
    switch (step) {
    case Step::FirstStart:
        firstStart();
        break;
    case Step::PlayerKilled:
        playerKilled();
        break;
    case Step::UpdatePlays:
        updatePlays();
        break;
    case Step::UpdateRolledBack:
        updateRolledBack();
        break;
    case Step::UninstallReinstall:
        uninstallReinstall();
        break;
    }
}

void TestE2eWindows::firstStart()
{
    install(QStringLiteral(TONVALE_WINDOWS_INSTALLER));
    if (QTest::currentTestFailed())
        return;
    startLauncher();
    QVERIFY2(waitFor([&] { return E2e::playerPid(log(), kVersion) != 0; }, kPlayMs), qPrintable(log().right(4000)));
    // The platform did not know the device; it binds it at its first
    // request, and the songs come down and play.
    QVERIFY2(waitFor([&] { return !songsFrom(0).isEmpty(); }, kPlayMs), qPrintable(log().right(4000)));
    const QJsonArray devices = _admin.request(QStringLiteral("/admin/api/devices"), nullptr).array();
    QCOMPARE(devices.size(), 1);
    _deviceId = devices.first().toObject().value("deviceId").toString();
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9A-F]{32}$")).match(_deviceId).hasMatch(), qPrintable(_deviceId));
    QVERIFY(devices.first().toObject().value("bound").toBool());
    QVERIFY2(waitFor([&] { return E2e::audioIsNotSilence(audioFile()); }, kPlayMs),
        qPrintable(QStringLiteral("%1 bytes of audio").arg(QFileInfo(audioFile()).size())));
    // The hardware query files the identifier came from are run, so they lie
    // with the programs, which only administrators change, and not in the
    // state folder, which every user can.
    QVERIFY(QFile::exists(programFolder() + QStringLiteral("/cpuid.bat")));
    QCOMPARE(QDir(stateFolder()).entryList({ QStringLiteral("*.bat") }, QDir::Files), QStringList());
    qInfo().noquote() << "songs played:" << songsFrom(0).join(QStringLiteral(", "));
}

void TestE2eWindows::playerKilled()
{
    const qint64 before = E2e::playerPid(log(), kVersion);
    QVERIFY(before != 0);
    const int mark = log().size();
    QVERIFY(wine({ "taskkill", "/F", "/IM", "Tonvale.exe" }));
    QVERIFY2(waitFor(
                 [&] {
                     const qint64 now = E2e::playerPid(logFrom(mark), kVersion);
                     return now != 0 && now != before;
                 },
                 kPlayMs),
        qPrintable(logFrom(mark)));
    QVERIFY2(waitFor([&] { return !songsFrom(mark).isEmpty(); }, kPlayMs), qPrintable(logFrom(mark)));
}

void TestE2eWindows::updatePlays()
{
    QVERIFY(!_deviceId.isEmpty());
    const int mark = log().size();
    pushUpdate(QStringLiteral(TONVALE_WINDOWS_NEXT_INSTALLER), kNextVersion);
    if (QTest::currentTestFailed())
        return;
    // The updater checks the signed manifest, keeps the programs, runs the
    // installer; the player sees its program replaced and the launcher
    // starts the new one.
    QVERIFY2(waitFor([&] { return E2e::playerPid(logFrom(mark), kNextVersion) != 0; }, kPlayMs),
        qPrintable(logFrom(mark).right(6000)));
    QVERIFY2(waitFor(
                 [&] {
                     return !songsFrom(logFrom(0).indexOf(QStringLiteral("Tonvale start, version \"") + kNextVersion))
                                 .isEmpty();
                 },
                 kPlayMs),
        qPrintable(logFrom(mark).right(6000)));
    // Healthy: the launcher lets go of the kept programs.
    QVERIFY2(waitFor([&] { return !QFile::exists(programFolder() + QStringLiteral("/update-pending.json")); }, kPlayMs),
        readFile(launcherOutput()).right(3000).constData());
    QVERIFY(!QFileInfo::exists(programFolder() + QStringLiteral("/previous")));
    // The device tells the platform its new version.
    QVERIFY2(waitFor([&] { return deviceVersion() == kNextVersion; }, kPlayMs), qPrintable(deviceVersion()));
    // The updater has done its work and ends by itself.
    QVERIFY2(waitFor([&] { return !updaterRuns(); }, kWineCallMs), qPrintable(windowsProcesses().join('\n')));
}

void TestE2eWindows::updateRolledBack()
{
    QVERIFY(!_deviceId.isEmpty());
    const int mark = log().size();
    const int launcherMark = readFile(launcherOutput()).size();
    pushUpdate(QStringLiteral(TONVALE_WINDOWS_BROKEN_INSTALLER), kBrokenVersion);
    if (QTest::currentTestFailed())
        return;
    // The new player ends at once, again and again: the launcher puts the
    // programs back and never offers that version again.
    QVERIFY2(waitFor(
                 [&] {
                     return readFile(launcherOutput())
                         .mid(launcherMark)
                         .contains(QStringLiteral("update to %1 failed, rolled back to %2")
                                       .arg(kBrokenVersion, kNextVersion)
                                       .toUtf8());
                 },
                 kPlayMs),
        readFile(launcherOutput()).mid(launcherMark).right(4000).constData());
    QVERIFY(readFile(programFolder() + QStringLiteral("/update-failed.json")).contains(kBrokenVersion.toUtf8()));
    // The version that played plays again.
    const int restored = log().size();
    QVERIFY2(waitFor([&] { return E2e::playerPid(logFrom(restored), kNextVersion) != 0; }, kPlayMs),
        qPrintable(logFrom(mark).right(6000)));
    QVERIFY2(waitFor([&] { return !songsFrom(restored).isEmpty(); }, kPlayMs), qPrintable(logFrom(restored)));
}

void TestE2eWindows::uninstallReinstall()
{
    QVERIFY(!_deviceId.isEmpty());
    const QStringList music = QDir(stateFolder() + QStringLiteral("/music")).entryList(QDir::Files);
    QVERIFY(!music.isEmpty());
    stopPrograms();

    // The uninstaller hands over to a copy of itself and returns at once: its
    // end is the program folder gone.
    QVERIFY(wine({ "C:\\Program Files\\Tonvale\\Uninstall.exe", "/S" }));
    QVERIFY2(waitFor([&] { return !QFileInfo::exists(programFolder()); }, kWineCallMs),
        qPrintable(QDir(programFolder()).entryList().join(QLatin1Char(' '))));
    QByteArray out;
    QVERIFY(!wine({ "reg", "query", "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tonvale" }, &out,
        kWineCallMs, true));
    // Kept: the state with the music, and the device store.
    QCOMPARE(QDir(stateFolder() + QStringLiteral("/music")).entryList(QDir::Files), music);
    QVERIFY(QFile::exists(stateFolder() + QStringLiteral("/system.ini")));
    QVERIFY(wine({ "reg", "query", "HKLM\\SOFTWARE\\Tonvale" }, &out));

    const int mark = log().size();
    install(QStringLiteral(TONVALE_WINDOWS_INSTALLER));
    if (QTest::currentTestFailed())
        return;
    startLauncher();
    QVERIFY2(waitFor([&] { return E2e::playerPid(logFrom(mark), kVersion) != 0; }, kPlayMs),
        qPrintable(logFrom(mark).right(4000)));
    QVERIFY2(waitFor([&] { return !songsFrom(mark).isEmpty(); }, kPlayMs), qPrintable(logFrom(mark).right(4000)));
    // The same device to the platform, with the songs it had.
    const QJsonArray devices = _admin.request(QStringLiteral("/admin/api/devices"), nullptr).array();
    QCOMPARE(devices.size(), 1);
    QCOMPARE(devices.first().toObject().value("deviceId").toString(), _deviceId);
    QCOMPARE(QDir(stateFolder() + QStringLiteral("/music")).entryList(QDir::Files), music);
}

QTEST_GUILESS_MAIN(TestE2eWindows)
#include "tst_e2ewindows.moc"
