#include "launcherwatch.h"

#include "Util/durablefile.h"
#include "Util/launchersegment.h"
#include "launchercontract.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>

LauncherWatch::LauncherWatch(
    const QString &runtimeFolder, const QString &instanceKey, QObject *parent, const QString &programFile)
    : QObject(parent)
    , _lockPath(QDir(runtimeFolder).filePath(instanceKey + QLatin1String(LauncherContract::kLauncherLockSuffix)))
    , _recordPath(QDir(runtimeFolder).filePath(instanceKey + QLatin1String(LauncherContract::kExitRecordSuffix)))
    , _programFile(programFile.isEmpty() ? QCoreApplication::applicationFilePath() : programFile)
    , _startedFrom(identityOf(_programFile))
    , _lastSeen(_startedFrom)
{
    _timer.setInterval(kCheckIntervalMs);
    connect(&_timer, &QTimer::timeout, this, &LauncherWatch::check);
}

QString LauncherWatch::segmentKey(const QString &runtimeFolder)
{
    return QDir(runtimeFolder).filePath(QLatin1String(LauncherContract::kSegmentName));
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

void LauncherWatch::watch(LauncherSegment *segment)
{
    _segment = segment;
    if (_segment)
        _segment->beat();
    _timer.start();
}

void LauncherWatch::setHealthy()
{
    if (_segment)
        _segment->setHealthy();
}

LauncherWatch::FileIdentity LauncherWatch::identityOf(const QString &path)
{
    const QFileInfo info(path);
    FileIdentity identity;
    identity.exists = info.exists();
    if (identity.exists) {
        identity.size = info.size();
        identity.modified = info.lastModified();
        // The inode's change time: a rename into place sets it.
        identity.changed = info.metadataChangeTime();
    }
    return identity;
}

void LauncherWatch::checkProgramFile()
{
    if (_replaced)
        return;
    const FileIdentity now = identityOf(_programFile);
    const bool settled = now == _lastSeen;
    _lastSeen = now;
    // Missing (between the installer's remove and its write) or still
    // changing: not yet.
    if (!now.exists || now == _startedFrom || !settled)
        return;
    _replaced = true;
    qInfo() << "program replaced, restarting into the new version";
    emit programReplaced();
}

void LauncherWatch::check()
{
    // The timer runs on the GUI thread: a GUI thread that is stuck stops
    // the beat, and the launcher ends this player.
    if (_segment)
        _segment->beat();
    checkProgramFile();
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
    // Whole or absent when the launcher reads it.
    DurableFile::write(_recordPath, QByteArray::number(exitCode));
}
