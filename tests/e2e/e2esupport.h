#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QLockFile>
#include <QMultiMap>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSharedMemory>
#include <QString>
#include <QStringList>

#include <functional>

// Helpers of the end-to-end tests, which run the real programs as separate
// processes and check them from outside.
namespace E2e {

// The programs these tests start, as built. Each test copies them into a
// program folder of its own, because the launcher and the player find each
// other (and system.ini) beside themselves. The player is the build that
// carries the test controls; this is the one place that knows which file that
// is.
QString playerProgram();
QString launcherProgram();
QString updaterProgram();
QString demoPlatformProgram();

// A test's own program folder under dir: dir/prog with the player (test
// build) and the launcher, and beside it dir/state (for the demo platform),
// dir/tmp and dir/xdg (its owner's only). Returns dir/prog; empty when
// something could not be made.
QString makeProgramFolder(const QString &dir);

// What a player under test runs with, its files under dir (see
// makeProgramFolder): offscreen windows, SDL's disk driver writing
// dir/audio.raw, the device store dir/device.ini, TMPDIR dir/tmp and
// XDG_RUNTIME_DIR dir/xdg, over this process's environment.
QProcessEnvironment playerEnvironment(const QString &dir);

// Polls condition every 100 ms, events processed meanwhile.
bool waitFor(const std::function<bool()> &condition, int timeoutMs);
QByteArray readFile(const QString &path);

// Starts the demo platform program on ports the system picks (two copies of
// the tests never collide), its output in outputFile, and waits until it
// listens. On success httpUrl and gatewayUrl are the addresses a player's
// system.ini takes; on failure error says why.
bool startDemoPlatform(QProcess &process, const QStringList &arguments, const QString &outputFile, QString *httpUrl,
    QString *gatewayUrl, QString *error);

// Points the player in programDir at a demo platform: its system.ini gets the
// platform's addresses (new ports each time; the player reads them at its
// start) and a short retry policy (2 attempts, 1 s apart).
void pointPlayerAt(const QString &programDir, const QString &httpUrl, const QString &gatewayUrl);

// The private run-time folder (locks, the player's socket, the launcher's
// segment key and exit record) of a program started with XDG_RUNTIME_DIR set to
// xdgDir; of this process when xdgDir is empty. Made (0700) when missing.
QString runtimeFolder(const QString &xdgDir = QString());

// Removes the launcher's segment a killed launcher left behind. Its key file is
// in the run-time folder of a program started with XDG_RUNTIME_DIR xdgDir
// (empty: this process's own). The tests that start the launcher run in an IPC
// namespace of their own (tonvale_add_test ISOLATED), so this never reaches
// another test's segment.
void removeLauncherSegment(const QString &xdgDir = QString());

// The name the player and the launcher of programDir give their lock files
// and the player's socket in the run-time folder.
QString instanceKey(const QString &programDir);

// Stands in for a live launcher of programDir, for as long as it exists: it
// holds the launcher's segment and lock in the run-time folder of xdgDir (see
// runtimeFolder), so a player started with that XDG_RUNTIME_DIR runs as it
// would under the launcher.
class LauncherStandIn final
{
public:
    explicit LauncherStandIn(const QString &programDir, const QString &xdgDir = QString());
    ~LauncherStandIn();
    // Empty when it holds both; else what failed.
    QString error() const { return _error; }
    // Lets go of both, as a dying launcher does.
    void release();

private:
    QSharedMemory _segment;
    QLockFile _lock;
    QString _error;
};

// The pids of the processes running the program file program (zombies not
// counted), found through /proc.
QList<qint64> processesOf(const QString &program);

// The processes running a program file inside folder (also one replaced
// there while it runs), by the program's file name. Only what a test started
// lives in its temporary folder.
QMultiMap<QString, qint64> processesIn(const QString &folder);

// Whether SDL's disk driver wrote music to rawAudio (32-bit float samples):
// more than half a second, none of it broken, and loud enough somewhere.
bool audioIsNotSilence(const QString &rawAudio);

// The pid of the last "Tonvale start" line in a player log, of that version
// when one is given; 0 when there is none.
qint64 playerPid(const QString &log, const QString &version = QString());

// The identifier a first start of an unknown device made and stored: the log
// says that it was made (showing only its start, which must match), the
// device store deviceStore holds it; empty when it is not there (yet).
QString newDeviceId(const QString &log, const QString &deviceStore);

// Sends a message over the single-instance channel of the player running from
// programDir with XDG_RUNTIME_DIR xdgDir (the tray's exit action, for one, with
// test hooks on); true when the player acknowledged it.
bool sendToPlayer(const QString &programDir, const QString &xdgDir, const QString &message);

// The demo platform's admin API, JSON in and out, waited for synchronously.
class AdminApi final
{
public:
    void setBaseUrl(const QString &url) { _baseUrl = url; }
    QJsonDocument request(const QString &path, const QJsonObject *body, int *status = nullptr);
    QJsonObject get(const QString &path) { return request(path, nullptr).object(); }
    QJsonObject post(const QString &path, const QJsonObject &body, int *status = nullptr)
    {
        return request(path, &body, status).object();
    }

private:
    QString _baseUrl;
    QNetworkAccessManager _network;
};

} // namespace E2e
