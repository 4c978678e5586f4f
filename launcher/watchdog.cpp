#include "watchdog.h"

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
    return QStringLiteral("Tonvale-")
        + QString::fromLatin1(QCryptographicHash::hash(folder, QCryptographicHash::Md5).toHex().left(16));
}
} // namespace

Watchdog::Watchdog(const QString &playerPath, const QString &programDir, const QString &runtimeFolder)
    : _playerPath(playerPath)
    , _runtimeFolder(runtimeFolder)
    , _key(folderKey(programDir))
    , _guard(filePath(QStringLiteral(".launcher.lock")))
{
    // A lock left by a killed launcher names a dead process and is taken over.
    _guard.setStaleLockTime(0);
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
    QLockFile lock(filePath(QStringLiteral(".lock")));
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
    const QString record = filePath(QStringLiteral(".exit"));
    QFile::remove(record);
    player.wait();
    QFile file(record);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const int code = file.readAll().trimmed().toInt(&ok);
    file.close();
    file.remove();
    return ok ? code : -1;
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
        // Only the watchdog that holds the lock adopts; another launcher
        // runs a player, which hands the running one the show message.
        const qint64 running = guard() ? runningPlayer() : 0;
        int ret = 0;
        if (running > 0) {
            qDebug() << "adopt player, pid:" << running;
            ret = adopt(running);
        } else {
            ret = QProcess::execute(_playerPath, QStringList());
        }
        qDebug() << "ret:" << ret;
        if (ret == 0)
            return;
        if (ret == kPlayerAnotherInstance) {
            // A second start (the session again, staff from the menu) only
            // raised the running player; its own launcher watches it. The
            // watchdog holding the lock adopts that player after the pause.
            if (!guard())
                return;
            qDebug() << "another player runs, adopting it";
        }
        const int pause = nextPauseMs(ret, timer.elapsed());
        if (pause > 0)
            QThread::msleep(ulong(pause));
    }
}
