#include "watchdog.h"

#include "launchercontract.h"
#include "processwaiter.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

namespace {
QString folderKey(const QString &programDir)
{
    const QByteArray folder = QDir(programDir).canonicalPath().toUtf8();
    return QLatin1String(LauncherContract::kFolderKeyPrefix)
        + QString::fromLatin1(QCryptographicHash::hash(folder, QCryptographicHash::Md5).toHex().left(16));
}
} // namespace

Watchdog::Watchdog(const QString &playerPath, const QString &programDir, const QString &runtimeFolder)
    : Watchdog(playerPath, programDir, runtimeFolder, Options())
{
}

Watchdog::Watchdog(
    const QString &playerPath, const QString &programDir, const QString &runtimeFolder, const Options &options)
    : _playerPath(playerPath)
    , _runtimeFolder(runtimeFolder)
    , _key(folderKey(programDir))
    , _options(options)
    , _guard(filePath(QLatin1String(LauncherContract::kLauncherLockSuffix)))
    , _update(programDir, options.stateFolder.isEmpty() ? updateFolderOf(programDir) : options.stateFolder,
          options.updateHealthyWithinMs, options.updateFailedExits)
{
    // A lock left by a killed launcher names a dead process and is taken over.
    _guard.setStaleLockTime(0);
    // Its existence tells the player that a launcher is running.
    if (!_segment.open(segmentKey(runtimeFolder)))
        qWarning() << "cannot make the launcher's segment";
    else if (!_segment.hasLayout())
        qWarning() << "the launcher's segment is an older one in use: the player cannot beat";
}

Watchdog::~Watchdog()
{
    _segment.close();
}

QString Watchdog::segmentKey(const QString &runtimeFolder)
{
    return QDir(runtimeFolder).filePath(QLatin1String(LauncherContract::kSegmentName));
}

QString Watchdog::filePath(const QString &suffix) const
{
    return QDir(_runtimeFolder).filePath(_key + suffix);
}

bool Watchdog::guard()
{
    return _guard.isLocked() || _guard.tryLock(kGuardWaitMs);
}

qint64 Watchdog::runningPlayer() const
{
    QLockFile lock(filePath(QLatin1String(LauncherContract::kPlayerLockSuffix)));
    lock.setStaleLockTime(0);
    if (lock.tryLock(0)) {
        // Free, or left by a dead player: nobody runs. Let go at once so that
        // a player starting now finds it free.
        lock.unlock();
        return 0;
    }
    qint64 pid = 0;
    QString host;
    QString app;
    if (lock.error() != QLockFile::LockFailedError || !lock.getLockInfo(&pid, &host, &app))
        return 0;
    return pid;
}

int Watchdog::adopt(qint64 pid)
{
    ProcessWaiter player(pid);
    // The handle is open; if the lock still names the pid, the handle is the
    // player's and not that of a process that got its pid since.
    if (!player.isOpen() || runningPlayer() != pid)
        return -1;
    const QString record = filePath(QLatin1String(LauncherContract::kExitRecordSuffix));
    QFile::remove(record);
    beginWatching();
    // Woken every check interval to read the player's heartbeat.
    while (!player.waitFor(_options.checkIntervalMs)) {
        const Verdict verdict = check(pid);
        if (verdict != Verdict::CarryOn) {
            endPlayer(
                verdict, [&] { player.terminate(); }, [&](int ms) { return player.waitFor(ms); },
                [&] {
                    player.kill();
                    player.wait();
                });
            break;
        }
    }
    return recordedExit(true);
}

void Watchdog::beginWatching()
{
    _lastBeats = 0;
    _sinceBeat.start();
}

Watchdog::Verdict Watchdog::check(qint64 pid)
{
    const PlayerSegment::State state = _segment.read();
    const bool mine = state.pid == pid;
    if (mine && state.beats > 0 && state.beats != _lastBeats) {
        _lastBeats = state.beats;
        _sinceBeat.start();
    }
    if (_update.watching()) {
        if (mine && state.healthy && _update.healthy(state.version))
            return Verdict::CarryOn;
        // Without the layout no player can say it is healthy: then only its
        // exits count.
        if (_segment.hasLayout() && _update.timeIsUp())
            return Verdict::UpdateFailed;
    }
    // Only a player that has beaten is held to it: an older version never
    // does.
    if (_lastBeats > 0 && _sinceBeat.elapsed() >= _options.hungAfterMs)
        return Verdict::Hung;
    return Verdict::CarryOn;
}

void Watchdog::endPlayer(Verdict verdict, const std::function<void()> &terminate,
    const std::function<bool(int)> &waitFor, const std::function<void()> &kill)
{
    if (verdict == Verdict::UpdateFailed && !_update.programFolderInstall()) {
        // The root update service puts the old package back; the player
        // restarts into it by itself. Meanwhile whatever plays, plays.
        _update.rollBack();
        return;
    }
    terminate();
    if (!waitFor(_options.stopGraceMs))
        kill();
    if (verdict == Verdict::Hung) {
        qWarning() << "player hung, killed";
    } else {
        qWarning().noquote()
            << QStringLiteral("update to %1 did not start well in time, player ended").arg(_update.pendingVersion());
        _update.rollBack();
        _rolledBack = true;
    }
}

int Watchdog::recordedExit(bool remove) const
{
    QFile file(filePath(QLatin1String(LauncherContract::kExitRecordSuffix)));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const int code = file.readAll().trimmed().toInt(&ok);
    file.close();
    if (remove)
        file.remove();
    return ok ? code : -1;
}

int Watchdog::startAndWatch()
{
    // What the player writes as it ends; a player that is killed writes
    // nothing.
    QFile::remove(filePath(QLatin1String(LauncherContract::kExitRecordSuffix)));
    QProcess player;
    // As QProcess::execute does: the player writes where the launcher does.
    player.setProcessChannelMode(QProcess::ForwardedChannels);
    player.start(_playerPath, QStringList());
    if (!player.waitForStarted(-1))
        return -2;
    const qint64 pid = player.processId();
    beginWatching();
    // Woken every check interval to read the player's heartbeat.
    while (!player.waitForFinished(_options.checkIntervalMs)) {
        if (player.state() == QProcess::NotRunning)
            break;
        const Verdict verdict = check(pid);
        if (verdict != Verdict::CarryOn) {
            endPlayer(
                verdict, [&] { player.terminate(); }, [&](int ms) { return player.waitForFinished(ms); },
                [&] {
                    player.kill();
                    player.waitForFinished(-1);
                });
            if (player.state() == QProcess::NotRunning)
                break;
        }
    }
    int code = player.exitStatus() == QProcess::NormalExit ? player.exitCode() : -1;
    // A process ended from outside ends with the code its killer chose, 0 as
    // well (Wine's taskkill /F does so); only a player that says it ended
    // by staff's will has ended for good.
    if (code == LauncherContract::kExitDone && recordedExit(true) != LauncherContract::kExitDone) {
        qWarning() << "player ended with 0 but did not say so itself: killed";
        code = -1;
    }
    return code;
}

int Watchdog::nextPauseMs(int exitCode, qint64 runMs)
{
    if (runMs >= kHealthyRunMs)
        _pauseMs = 0;
    // -2: the program could not be started at all.
    if (exitCode == -2 || runMs < kShortRunMs) {
        _pauseMs = _pauseMs == 0 ? kFirstPauseMs : qMin(_pauseMs * 2, kMaxPauseMs);
        return _pauseMs;
    }
    return 0;
}

void Watchdog::run()
{
    for (;;) {
        QElapsedTimer timer;
        timer.start();
        // A new version's first starts are watched from the first one on.
        _update.playerStarting();
        _rolledBack = false;
        // Only the watchdog that holds the lock adopts; another launcher
        // runs a player, which hands the running one the show message.
        const qint64 running = guard() ? runningPlayer() : 0;
        int ret = 0;
        if (running > 0) {
            qDebug() << "adopt player, pid:" << running;
            ret = adopt(running);
        } else {
            ret = startAndWatch();
        }
        qDebug() << "ret:" << ret;
        if (ret == LauncherContract::kExitDone)
            return;
        if (!_rolledBack && _update.exited(ret)) {
            qWarning().noquote() << QStringLiteral("update to %1 ended abnormally %2 times in a row")
                                        .arg(_update.pendingVersion())
                                        .arg(_options.updateFailedExits);
            _rolledBack = _update.programFolderInstall();
            _update.rollBack();
        }
        if (_rolledBack || ret == LauncherContract::kExitProgramReplaced) {
            // The old programs are back, or the new ones are in place: start
            // at once, and afresh.
            _pauseMs = 0;
            continue;
        }
        if (ret == LauncherContract::kExitAnotherInstance) {
            // A second start (the session again, staff from the menu) only
            // raised the running player; its own launcher watches it. The
            // watchdog holding the lock adopts that player after the pause.
            if (!guard())
                return;
            qDebug() << "another player runs, adopting it";
        }
        const int pause = nextPauseMs(ret, timer.elapsed());
        if (pause > 0) {
            qDebug() << "start again in" << pause << "ms";
            QThread::msleep(ulong(pause));
        }
    }
}
