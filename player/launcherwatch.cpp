#include "launcherwatch.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QSaveFile>

LauncherWatch::LauncherWatch(const QString &runtimeFolder, const QString &instanceKey, QObject *parent)
    : QObject(parent)
    , _lockPath(QDir(runtimeFolder).filePath(instanceKey + QStringLiteral(".launcher.lock")))
    , _recordPath(QDir(runtimeFolder).filePath(instanceKey + QStringLiteral(".exit")))
{
    _timer.setInterval(kCheckIntervalMs);
    connect(&_timer, &QTimer::timeout, this, &LauncherWatch::check);
}

QString LauncherWatch::segmentKey(const QString &runtimeFolder)
{
    return QDir(runtimeFolder).filePath(QStringLiteral("TonvaleLauncher"));
}

bool LauncherWatch::launcherAlive() const
{
    QLockFile lock(_lockPath);
    // A lock left by a killed launcher names a dead process and is free.
    lock.setStaleLockTime(0);
    if (lock.tryLock(0)) {
        // Let go at once: a new launcher takes it.
        lock.unlock();
        return false;
    }
    return true;
}

bool LauncherWatch::startLauncher() const
{
    // The player's own suffix: ".exe" on Windows, none on Linux.
    const QString suffix = QFileInfo(QCoreApplication::applicationFilePath()).suffix();
    const QString name
        = QStringLiteral("/Tonvale_Launcher") + (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
    return QProcess::startDetached(
        QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + name), QStringList());
}

void LauncherWatch::watch()
{
    _timer.start();
}

void LauncherWatch::check()
{
    if (launcherAlive())
        return;
    // A launcher just started needs a moment to take its lock.
    if (_sinceStart.isValid() && _sinceStart.elapsed() < kStartGapMs)
        return;
    _sinceStart.start();
    if (startLauncher())
        qWarning() << "launcher gone, started a new one to watch this player";
    else
        qWarning() << "launcher gone, starting a new one failed";
}

void LauncherWatch::recordExit(int exitCode) const
{
    QSaveFile file(_recordPath);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QByteArray::number(exitCode));
        file.commit();
    }
}
