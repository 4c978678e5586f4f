// A Linux store PC with the package installed, as it lives: nobody starts the
// programs but the desktop session, through the package's autostart entry, as
// the store's unprivileged user; the power goes off in the middle of whatever
// the player is writing; the session starts it again.
//
// The package is installed by dpkg into a throwaway root in the test's own
// folder, and its programs run from there (the program folder the maintainer
// scripts made). Needs root: dpkg installs root-owned files, and the session
// runs as another user.
#include "e2esupport.h"
#include "packagingsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Packaging;
using E2e::processesIn;
using E2e::waitFor;

namespace {

const QString kDeb = QStringLiteral(TONVALE_DEB_FILE);
// The store's desktop user: not root, in the group "users" like a store PC's
// desktop user (the program folder is the group's).
constexpr uid_t kStoreUid = 65534;
constexpr gid_t kStoreGid = 65534;

// First sound after a start: what a store owner waits at most.
constexpr int kFirstSoundMs = 10000;

struct DesktopEntry
{
    QString exec;
    QString tryExec;
};

DesktopEntry readDesktopEntry(const QString &path)
{
    DesktopEntry entry;
    const QStringList lines = QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'));
    bool inEntry = false;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1Char('[')))
            inEntry = line == QLatin1String("[Desktop Entry]");
        else if (inEntry && line.startsWith(QLatin1String("Exec=")))
            entry.exec = line.mid(5).trimmed();
        else if (inEntry && line.startsWith(QLatin1String("TryExec=")))
            entry.tryExec = line.mid(8).trimmed();
    }
    return entry;
}

uid_t ownerOf(qint64 pid)
{
    struct stat st = {};
    return ::stat(QFile::encodeName(QStringLiteral("/proc/%1").arg(pid)).constData(), &st) == 0 ? st.st_uid : 0;
}

bool chownTree(const QString &path, uid_t uid, gid_t gid)
{
    if (::chown(QFile::encodeName(path).constData(), uid, gid) != 0)
        return false;
    if (!QFileInfo(path).isDir())
        return true;
    const QStringList entries = QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    return std::all_of(entries.cbegin(), entries.cend(),
        [&](const QString &e) { return chownTree(path + QLatin1Char('/') + e, uid, gid); });
}

} // namespace

class TestStorePc final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup() { _failed = _failed || QTest::currentTestFailed(); }

    void startsWithTheSession();
    void secondStartOnlyRaises_data();
    void secondStartOnlyRaises();
    void userUnitBringsMusicBack();
    void powerCut_data();
    void powerCut();
    void signedUpdateReplacesThePrograms();

private:
    QString programDir() const { return _root + QStringLiteral("/var/lib/tonvale"); }
    QString updatesDir() const { return _dir.filePath(QStringLiteral("updates")); }
    QString playerLog() const { return programDir() + QStringLiteral("/logs/log.txt"); }
    QString log() const { return QString::fromUtf8(readFile(playerLog())); }
    // The program a desktop entry's Exec line names, inside the throwaway root.
    QString inRoot(const QString &path) const { return _root + path; }

    // Starts what a desktop entry's Exec line names, the way the session
    // does: as the store's user, in a session of its own (so that a power cut
    // takes exactly what it started), with the session's environment plus
    // extra. Returns the raw audio file the player of this start writes.
    QString startSession(const QString &desktopFile, QProcess &process, const QStringList &extra = {});
    // Everything running from the program folder, killed at once.
    void killAll();
    int count(const QString &program) const { return processesIn(programDir()).count(program); }
    qint64 playerPid() const { return processesIn(programDir()).value(QStringLiteral("Tonvale")); }
    void setOutage(bool down);
    // The state files the programs keep, each either absent or whole.
    void checkStateIsWhole();

    QTemporaryDir _dir;
    QString _root;
    QString _session; // the store user's home, runtime and temporary folders
    gid_t _usersGid = 0;
    int _starts = 0;
    bool _failed = false;
    QProcess _platform;
    QProcess _launcher;
    E2e::AdminApi _admin;
    QString _deviceId;
};

void TestStorePc::initTestCase()
{
    if (geteuid() != 0)
        QSKIP("dpkg installs root-owned files and the session runs as another user: needs root (CI runs as root)");
    QVERIFY2(QFileInfo::exists(kDeb), qPrintable(kDeb + QStringLiteral(" is missing; build the deb target")));
    QVERIFY(_dir.isValid());
    _dir.setAutoRemove(qEnvironmentVariableIsEmpty("TONVALE_E2E_KEEP"));
    qInfo() << "test folder" << _dir.path();
    const struct group *users = ::getgrnam("users");
    QVERIFY2(users, "this system has no group \"users\"");
    _usersGid = users->gr_gid;

    // The store user must reach its files: the folders above are this test's.
    for (QString dir = _dir.path(); dir != QDir::tempPath() && dir.startsWith(QDir::tempPath()) && dir.size() > 1;
         dir = QFileInfo(dir).absolutePath())
        QVERIFY(QFile::setPermissions(dir, QFile::permissions(dir) | QFile::ExeOther | QFile::ExeGroup));
    QFile::setPermissions(QDir::tempPath(), QFile::permissions(QDir::tempPath()) | QFile::ExeOther);

    _root = _dir.filePath(QStringLiteral("root"));
    QVERIFY(makeRoot(_root, int(_usersGid)));
    const Run install = dpkg(_root, { QStringLiteral("-i"), kDeb });
    QVERIFY2(install.exitCode == 0, qPrintable(install.out + install.err));
    QVERIFY(QFile::setPermissions(_root, QFile::permissions(_root) | QFile::ExeOther));

    _session = _dir.filePath(QStringLiteral("session"));
    for (const char *sub : { "home", "xdg", "tmp" })
        QVERIFY(QDir().mkpath(_session + QLatin1Char('/') + QLatin1String(sub)));
    QVERIFY(QFile::setPermissions(
        _session + QStringLiteral("/xdg"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(chownTree(_session, kStoreUid, kStoreGid));
    QVERIFY(QDir().mkpath(updatesDir()));

    QString httpUrl;
    QString gatewayUrl;
    QString error;
    QVERIFY2(E2e::startDemoPlatform(_platform,
                 { "--state", _dir.filePath("platform"), "--scenario",
                     TONVALE_SOURCE_DIR "/tests/e2e/e2e-scenario.json", "--no-speech", "--updates", updatesDir() },
                 _dir.filePath("platform.txt"), &httpUrl, &gatewayUrl, &error),
        qPrintable(error));
    _admin.setBaseUrl(httpUrl);
    QVERIFY(waitFor([&] { return _admin.get("/admin/api/scenario").contains("stores"); }, 30000));
    // Where the platform is, as staff would set it; the file is the store
    // user's, like everything the programs keep.
    E2e::pointPlayerAt(programDir(), httpUrl, gatewayUrl);
    QVERIFY(chownTree(programDir() + QStringLiteral("/system.ini"), kStoreUid, _usersGid));
}

void TestStorePc::cleanupTestCase()
{
    killAll();
    if (_platform.state() != QProcess::NotRunning) {
        _platform.terminate();
        if (!_platform.waitForFinished(10000)) {
            _platform.kill();
            _platform.waitForFinished();
        }
    }
    E2e::removeLauncherSegment(_session + QStringLiteral("/tmp"));
    if (_failed || !_dir.autoRemove()) {
        _dir.setAutoRemove(false);
        qWarning().noquote() << "player log (tail):\n" << log().right(6000);
    }
}

QString TestStorePc::startSession(const QString &desktopFile, QProcess &process, const QStringList &extra)
{
    const DesktopEntry entry = readDesktopEntry(inRoot(desktopFile));
    // A session skips an entry whose TryExec program is not there.
    if (!entry.tryExec.isEmpty() && !QFileInfo(inRoot(entry.tryExec)).isExecutable()) {
        qWarning() << "TryExec not executable:" << entry.tryExec;
        return QString();
    }
    // The entries run one program without arguments or field codes.
    const QStringList command = entry.exec.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (command.size() != 1 || !command.first().startsWith(QLatin1Char('/'))) {
        qWarning() << "unexpected Exec line:" << entry.exec;
        return QString();
    }

    const QString audio = _session + QStringLiteral("/home/audio-%1.raw").arg(++_starts);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : { "DISPLAY", "XAUTHORITY", "LD_PRELOAD", "TONVALE_DEVICE_STORE" })
        env.remove(QLatin1String(name));
    env.insert("HOME", _session + QStringLiteral("/home"));
    env.insert("USER", QStringLiteral("nobody"));
    env.insert("XDG_RUNTIME_DIR", _session + QStringLiteral("/xdg"));
    env.insert("TMPDIR", _session + QStringLiteral("/tmp"));
    env.insert("QT_QPA_PLATFORM", QStringLiteral("offscreen"));
    env.insert("SDL_AUDIODRIVER", QStringLiteral("disk"));
    env.insert("SDL_DISKAUDIOFILE", audio);
    // The device store the package's programs use, inside the throwaway root.
    env.insert("TONVALE_DEVICE_STORE", programDir() + QStringLiteral("/device.ini"));
    for (const QString &assignment : extra)
        env.insert(assignment.section(QLatin1Char('='), 0, 0), assignment.section(QLatin1Char('='), 1));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(_session + QStringLiteral("/home"));
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(_dir.filePath(QStringLiteral("session-%1.txt").arg(_starts)));
    process.start(QStringLiteral("setpriv"),
        { QStringLiteral("--reuid=%1").arg(kStoreUid), QStringLiteral("--regid=%1").arg(kStoreGid),
            QStringLiteral("--groups=%1").arg(_usersGid), QStringLiteral("setsid"), inRoot(command.first()) });
    if (!process.waitForStarted(10000))
        return QString();
    return audio;
}

void TestStorePc::killAll()
{
    // The launcher first, so it cannot start a player again meanwhile.
    for (int round = 0; round < 50; ++round) {
        const QMultiMap<QString, qint64> running = processesIn(programDir());
        if (running.isEmpty())
            break;
        for (const QString &program :
            { QStringLiteral("Tonvale_Launcher"), QStringLiteral("Tonvale"), QStringLiteral("Update") })
            for (qint64 pid : running.values(program))
                ::kill(pid_t(pid), SIGKILL);
        QTest::qWait(100);
    }
    if (_launcher.state() != QProcess::NotRunning)
        _launcher.waitForFinished(5000);
}

void TestStorePc::setOutage(bool down)
{
    int status = 0;
    _admin.post("/admin/api/outage", { { "http", down }, { "gateway", down } }, &status);
    QCOMPARE(status, 200);
}

void TestStorePc::checkStateIsWhole()
{
    // The files QSettings keeps: either absent or a whole INI file.
    for (const char *name : { "system.ini", "device.ini", "music.ini" }) {
        const QString path = programDir() + QLatin1Char('/') + QLatin1String(name);
        if (!QFileInfo::exists(path))
            continue;
        QSettings ini(path, QSettings::IniFormat);
        QVERIFY2(ini.status() == QSettings::NoError, name);
        QVERIFY2(!ini.allKeys().isEmpty(), name);
    }
    QCOMPARE(
        QSettings(programDir() + QStringLiteral("/device.ini"), QSettings::IniFormat).value("Registered").toString(),
        QStringLiteral("true"));
    // The player says when it finds a file it cannot read.
    const QString text = log();
    for (const char *sign : { "corrupt", "read Json failed", "set aside" })
        QVERIFY2(!text.contains(QLatin1String(sign)), sign);
    // No file half written beside its target is left for the next start.
    const QStringList leftovers = QDir(programDir()).entryList({ "*.tmp", "*.new" }, QDir::Files);
    QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(' ')));
}

// The autostart entry starts the launcher when the session begins; the
// launcher starts the player, which is bound and plays.
void TestStorePc::startsWithTheSession()
{
    const QString audio = startSession(QStringLiteral("/etc/xdg/autostart/tonvale.desktop"), _launcher);
    QVERIFY(!audio.isEmpty());
    QVERIFY2(waitFor([&] { return log().contains("device not registered, register page shown"); }, 30000),
        qPrintable(log()));
    _deviceId = E2e::newDeviceId(log(), programDir() + QStringLiteral("/device.ini"));
    QVERIFY(!_deviceId.isEmpty());
    QVERIFY(waitFor(
        [&] { return _admin.get("/admin/api/devices/" + _deviceId).value("bindingChannels").toInt() >= 1; }, 10000));
    int status = 0;
    _admin.post("/admin/api/bind", { { "deviceId", _deviceId }, { "storeId", 101 } }, &status);
    QCOMPARE(status, 200);
    QVERIFY2(waitFor([&] { return E2e::audioIsNotSilence(audio); }, 60000), qPrintable(log()));

    // One watchdog, one player, both the store user's.
    QCOMPARE(count(QStringLiteral("Tonvale_Launcher")), 1);
    QCOMPARE(count(QStringLiteral("Tonvale")), 1);
    for (qint64 pid : processesIn(programDir()))
        QCOMPARE(ownerOf(pid), kStoreUid);
    // What the programs keep is in the program folder, and the store user's.
    for (const char *name : { "logs/log.txt", "device.ini" }) {
        const QFileInfo info(programDir() + QLatin1Char('/') + QLatin1String(name));
        QVERIFY2(info.exists(), name);
        QCOMPARE(info.ownerId(), kStoreUid);
    }
    // Every song of the store's task ends up on disk.
    QVERIFY2(waitFor([&] { return QDir(programDir() + "/music").entryList(QDir::Files).size() >= 3; }, 30000),
        qPrintable(QDir(programDir() + "/music").entryList(QDir::Files).join(' ')));
}

void TestStorePc::secondStartOnlyRaises_data()
{
    QTest::addColumn<QString>("desktopFile");
    QTest::newRow("autostart entry again") << QStringLiteral("/etc/xdg/autostart/tonvale.desktop");
    QTest::newRow("menu entry") << QStringLiteral("/usr/share/applications/tonvale.desktop");
}

// A second start, by the session or by staff from the menu, never makes a
// second player: the music goes on from the same one.
void TestStorePc::secondStartOnlyRaises()
{
    QFETCH(QString, desktopFile);
    const qint64 player = playerPid();
    QVERIFY(player != 0);
    QProcess second;
    QVERIFY(!startSession(desktopFile, second).isEmpty());
    QVERIFY2(second.waitForFinished(30000), "the second start did not end");
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(count(QStringLiteral("Tonvale_Launcher")), 1);
    QCOMPARE(count(QStringLiteral("Tonvale")), 1);
    QCOMPARE(playerPid(), player);
}

// The user unit restarts the watchdog after both programs are killed. It
// needs a service manager; where the machine was not booted with systemd
// there is none to ask.
void TestStorePc::userUnitBringsMusicBack()
{
    if (!QFileInfo::exists(QStringLiteral("/run/systemd/system")))
        QSKIP(
            qPrintable(QStringLiteral("systemd cannot run units here: this machine was not booted with systemd (PID 1 "
                                      "is \"%1\")")
                           .arg(QString::fromUtf8(readFile(QStringLiteral("/proc/1/comm"))).trimmed())));

    killAll();
    // The package's unit, run by the service manager as the store user, with
    // the session's environment and the throwaway root's program.
    const QString unitName = QStringLiteral("tonvale-test-%1.service").arg(QCoreApplication::applicationPid());
    const QString unitPath = QStringLiteral("/run/systemd/system/") + unitName;
    QString unit = QString::fromUtf8(readFile(inRoot(QStringLiteral("/usr/lib/systemd/user/tonvale.service"))));
    unit.replace(QStringLiteral("ExecStart=/"), QStringLiteral("ExecStart=") + _root + QLatin1Char('/'));
    // Ordering on a session target means nothing to the system manager.
    unit.remove(QRegularExpression(QStringLiteral("\\n(PartOf|After|WantedBy)=[^\\n]*")));
    const QString audio = _session + QStringLiteral("/home/audio-unit.raw");
    unit.replace(QStringLiteral("[Service]\n"),
        QStringLiteral("[Service]\nUser=%1\nGroup=%2\nSupplementaryGroups=%3\n"
                       "Environment=HOME=%4/home XDG_RUNTIME_DIR=%4/xdg TMPDIR=%4/tmp QT_QPA_PLATFORM=offscreen "
                       "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=%5 TONVALE_DEVICE_STORE=%6/device.ini\n")
            .arg(kStoreUid)
            .arg(kStoreGid)
            .arg(_usersGid)
            .arg(_session, audio, programDir()));
    QVERIFY(writeFile(unitPath, unit.toUtf8()));
    const auto systemctl = [](const QStringList &args) { return run(QStringLiteral("systemctl"), args); };
    QCOMPARE(systemctl({ QStringLiteral("daemon-reload") }).exitCode, 0);
    QCOMPARE(systemctl({ QStringLiteral("start"), unitName }).exitCode, 0);
    const auto stopUnit = qScopeGuard([&] {
        systemctl({ QStringLiteral("stop"), unitName });
        QFile::remove(unitPath);
        systemctl({ QStringLiteral("daemon-reload") });
    });
    QVERIFY2(waitFor([&] { return E2e::audioIsNotSilence(audio); }, 30000), qPrintable(log()));

    const QMultiMap<QString, qint64> before = processesIn(programDir());
    QFile::remove(audio);
    for (qint64 pid : before)
        ::kill(pid_t(pid), SIGKILL);
    QVERIFY2(waitFor([&] { return E2e::audioIsNotSilence(audio); }, 30000), qPrintable(log()));
    QCOMPARE(count(QStringLiteral("Tonvale_Launcher")), 1);
    QCOMPARE(count(QStringLiteral("Tonvale")), 1);
    QVERIFY(!before.values().contains(playerPid()));
}

void TestStorePc::powerCut_data()
{
    QTest::addColumn<QString>("match");
    QTest::addColumn<int>("skip");
    QTest::addColumn<QString>("lostSong");
    QTest::addColumn<bool>("songCutOff");

    // A song lost from the music folder (with its size record, for the
    // second row) is downloaded again at the start: the cut comes in the
    // middle of that download, or of the size record written after it.
    QTest::newRow("mid-download") << QStringLiteral("/music/") << 1 << QStringLiteral("5001") << true;
    QTest::newRow("mid-write of the size records")
        << QStringLiteral("music.ini") << 0 << QStringLiteral("5002") << false;
    // Every start writes the day's task document to the cache, and the
    // device's identity to the device store.
    QTest::newRow("mid-write of the task cache") << QStringLiteral("task_new") << 0 << QString() << false;
    QTest::newRow("mid-write of the device store") << QStringLiteral("device.ini") << 0 << QString() << false;
}

// The power goes off while the player writes; at the next start the session
// brings the music back from the disk, though the platform is out of reach,
// and every state file is whole.
void TestStorePc::powerCut()
{
    QFETCH(QString, match);
    QFETCH(int, skip);
    QFETCH(QString, lostSong);
    QFETCH(bool, songCutOff);

    killAll();
    setOutage(false);
    if (!lostSong.isEmpty()) {
        QVERIFY(QFile::remove(programDir() + QStringLiteral("/music/") + lostSong));
        if (!songCutOff) {
            const QString sizes = programDir() + QStringLiteral("/music.ini");
            QSettings(sizes, QSettings::IniFormat).remove(lostSong);
            QVERIFY(chownTree(sizes, kStoreUid, _usersGid));
        }
    }
    const QString cutMark = _session + QStringLiteral("/home/power-cut");
    QFile::remove(cutMark);
    QProcess doomed;
    QVERIFY(!startSession(QStringLiteral("/etc/xdg/autostart/tonvale.desktop"), doomed,
        { QStringLiteral("LD_PRELOAD=" TONVALE_POWERCUT_LIBRARY), QStringLiteral("POWERCUT_MATCH=") + match,
            QStringLiteral("POWERCUT_SKIP=%1").arg(skip), QStringLiteral("POWERCUT_MARK=") + cutMark })
                 .isEmpty());
    QVERIFY2(waitFor([&] { return QFileInfo::exists(cutMark); }, 60000), qPrintable(log().right(3000)));
    QVERIFY2(waitFor([&] { return processesIn(programDir()).isEmpty(); }, 10000), "a program outlived the cut");
    QVERIFY(doomed.state() == QProcess::NotRunning || doomed.waitForFinished(10000));

    // The platform is gone too; the next session start plays from the disk.
    setOutage(true);
    const int mark = log().size();
    QElapsedTimer sinceStart;
    sinceStart.start();
    const QString audio = startSession(QStringLiteral("/etc/xdg/autostart/tonvale.desktop"), _launcher);
    QVERIFY(!audio.isEmpty());
    QVERIFY2(waitFor([&] { return E2e::audioIsNotSilence(audio); }, kFirstSoundMs), qPrintable(log().mid(mark)));
    qInfo() << "first sound" << sinceStart.elapsed() << "ms after the session started the launcher";
    QCOMPARE(count(QStringLiteral("Tonvale")), 1);
    checkStateIsWhole();
    // A song cut off in its download is passed over, never played half:
    // through a whole round of the task it does not come.
    if (songCutOff) {
        QVERIFY2(waitFor([&] { return log().mid(mark).count(QStringLiteral("current play : ")) >= 3; }, 60000),
            qPrintable(log().mid(mark)));
        const QRegularExpression played(QStringLiteral("current play : .*,id: %1 ").arg(lostSong));
        QVERIFY2(!log().mid(mark).contains(played), qPrintable(log().mid(mark)));
    }
}

// The platform's signed update reaches a packaged install: the store user's
// updater replaces the root-owned program copies in the group's program
// folder, and the watchdog runs the new player.
void TestStorePc::signedUpdateReplacesThePrograms()
{
    killAll();
    setOutage(false);
    // A key the updater trusts (its setting beside the programs), and the
    // newer player's installer signed with it.
    const QString pem = _dir.filePath(QStringLiteral("update-key.pem"));
    QCOMPARE(run(QStringLiteral("openssl"), { "genpkey", "-algorithm", "ed25519", "-out", pem }).exitCode, 0);
    const Run pub = run(
        QStringLiteral("sh"), { "-c", "openssl pkey -in \"$0\" -pubout -outform DER | tail -c 32 | base64", pem });
    QCOMPARE(pub.exitCode, 0);
    const QString installer = updatesDir() + QStringLiteral("/TonvaleSetup.run");
    QVERIFY(QFile::copy(QStringLiteral(TONVALE_NEXT_INSTALLER), installer));
    const Run sign = run(QStringLiteral(TONVALE_SOURCE_DIR "/scripts/sign-installer.sh"), { installer, pem });
    QVERIFY2(sign.exitCode == 0, qPrintable(sign.out + sign.err));
    QVERIFY(
        writeFile(updatesDir() + QStringLiteral("/latest.json"), R"({"file":"TonvaleSetup.run","version":"4.1.5"})"));
    QVERIFY(writeFile(programDir() + QStringLiteral("/Update.ini"),
        QStringLiteral("[Signature]\nPublicKey=%1\n").arg(pub.out.trimmed()).toUtf8()));
    QVERIFY(chownTree(programDir() + QStringLiteral("/Update.ini"), kStoreUid, _usersGid));

    QVERIFY(!startSession(QStringLiteral("/etc/xdg/autostart/tonvale.desktop"), _launcher).isEmpty());
    QVERIFY2(waitFor([&] { return _admin.get("/admin/api/devices/" + _deviceId).value("pushChannels").toInt() >= 1; },
                 30000),
        qPrintable(log().right(3000)));
    const qint64 oldPlayer = playerPid();
    QVERIFY(oldPlayer != 0);
    int status = 0;
    const QJsonObject pushed
        = _admin.post("/admin/api/push", { { "deviceId", _deviceId }, { "msgType", "8227" } }, &status);
    QCOMPARE(status, 200);
    QCOMPARE(pushed.value("delivered").toInt(), 1);

    const QString updateLog = _session + QStringLiteral("/tmp/Tonvale/Update.txt");
    QVERIFY2(waitFor([&] { return readFile(updateLog).contains("exit code 0"); }, 60000),
        readFile(updateLog).right(3000).constData());
    const QString nextDir = QFileInfo(QStringLiteral(TONVALE_NEXT_INSTALLER)).absolutePath() + QStringLiteral("/..");
    QCOMPARE(readFile(programDir() + QStringLiteral("/Tonvale")), readFile(nextDir + QStringLiteral("/Tonvale")));
    QCOMPARE(QFileInfo(programDir() + QStringLiteral("/Tonvale")).ownerId(), kStoreUid);
    QVERIFY(QFileInfo(programDir() + QStringLiteral("/Tonvale")).isExecutable());
    // The package's own files are untouched: a reinstall starts from them.
    QVERIFY(readFile(_root + QStringLiteral("/usr/lib/tonvale/Tonvale")) != readFile(programDir() + "/Tonvale"));

    // The old player plays on until it ends; the watchdog then runs the new
    // file, which tells the platform its version.
    QVERIFY(::kill(pid_t(oldPlayer), SIGTERM) == 0);
    QVERIFY2(waitFor([&] { return E2e::playerPid(log(), QStringLiteral("4.1.5")) != 0; }, 30000),
        qPrintable(log().right(3000)));
    QVERIFY2(waitFor(
                 [&] {
                     return _admin.get("/admin/api/devices/" + _deviceId)
                                .value("config")
                                .toObject()
                                .value("deviceVersion")
                                .toString()
                         == QLatin1String("4.1.5");
                 },
                 30000),
        qPrintable(log().right(3000)));
    QCOMPARE(count(QStringLiteral("Tonvale_Launcher")), 1);
    QCOMPARE(count(QStringLiteral("Tonvale")), 1);
}

QTEST_GUILESS_MAIN(TestStorePc)
#include "tst_storepc.moc"
