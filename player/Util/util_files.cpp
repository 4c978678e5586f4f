#include "util.h"

#include "durablefile.h"

#include "clock.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

namespace {
const QDir::Filters kTreeFilter = QDir::Dirs | QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot | QDir::Hidden;

// The plain files directly in a folder. The player makes nothing else: a
// link, a pipe or a device named like a resource is someone else's (and
// deleting a link would not free the song it points to anyway).
const QDir::Filters kOwnFileFilter = QDir::Files | QDir::NoSymLinks | QDir::Hidden;
} // namespace

bool Util::copyDir(const QString &source, const QString &destination)
{
    const QDir sourceDir(source);
    if (!sourceDir.exists()) {
        qWarning() << "sourcePath is not exists";
        return false;
    }
    QDir destinationDir(destination);
    if (!destinationDir.exists() && !QDir().mkpath(destination)) {
        qWarning() << "mkdir destinationPath:" << destination << "failed";
        return false;
    }
    const QString destinationPath = QFileInfo(destination).absoluteFilePath();
    const QFileInfoList entries = sourceDir.entryInfoList(kTreeFilter);
    for (const QFileInfo &entry : entries) {
        QCoreApplication::processEvents();
        const QString target = destinationDir.filePath(entry.fileName());
        if (entry.isDir()) {
            if (entry.absoluteFilePath() == destinationPath)
                continue;
            if (!copyDir(entry.absoluteFilePath(), target))
                return false;
            continue;
        }
        if (QFileInfo::exists(target) && !QFile::remove(target)) {
            qWarning() << "remove file:" << target << ",failed";
            return false;
        }
        if (!QFile::copy(entry.absoluteFilePath(), target)) {
            qWarning() << "copy file:" << entry.absoluteFilePath() << ",failed";
            return false;
        }
    }
    return true;
}

bool Util::removeDir(const QString &folder)
{
    const QDir dir(folder);
    if (!dir.exists())
        return true;
    const QFileInfoList entries = dir.entryInfoList(kTreeFilter);
    for (const QFileInfo &entry : entries) {
        if (entry.isDir()) {
            if (!removeDir(entry.absoluteFilePath()))
                return false;
            continue;
        }
        if (!QFile::remove(entry.absoluteFilePath())) {
            qWarning() << "remove file:" << entry.absoluteFilePath() << " failed";
            return false;
        }
    }
    return true;
}

bool Util::isResourceFileName(const QString &name, int *id)
{
    bool ok = false;
    const int value = name.toInt(&ok, 10);
    // The round trip turns away signs, spaces, leading zeros and numbers
    // too large for an id: the player never names a file so.
    if (!ok || QString::number(value) != name)
        return false;
    if (id)
        *id = value;
    return true;
}

void Util::removeExpiredFile(const QString &folder, int days, const QSet<int> &keep)
{
    if (folder.isEmpty() || !QDir(folder).exists()) {
        qWarning() << "dirPath is not exists";
        return;
    }
    // Removed relative to the folder opened without following a link another
    // account put in its place (that goes aside): never in a folder it names.
    const DurableSync::Folder opened = DurableFile::openFolder(folder, false);
    if (!opened.isOpen()) {
        qWarning() << "dirPath is not a folder of ours";
        return;
    }
    const QDir dir(folder);
    const QDateTime now = Clock::now();
    const QFileInfoList files = dir.entryInfoList(kOwnFileFilter, QDir::Time);
    int removed = 0;
    qint64 freed = 0;
    for (const QFileInfo &file : files) {
        int id = 0;
        if (!isResourceFileName(file.fileName(), &id) || keep.contains(id))
            continue;
        // Writing a file moves its modification time; renaming, moving or
        // copying it in moves its status-change time. A song is old only
        // when both are.
        const bool expired = file.lastModified().daysTo(now) > days && file.metadataChangeTime().daysTo(now) > days;
        if (!expired)
            continue;
        const qint64 size = file.size();
        if (opened.inspect(QFile::encodeName(file.fileName()).toStdString()) == DurableSync::Entry::File
            && opened.remove(QFile::encodeName(file.fileName()).toStdString())) {
            qInfo().noquote() << "remove file:" << logSafe(file.fileName()) << "bytes:" << size
                              << "last written:" << file.lastModified().toString(Qt::ISODate) << "- older than" << days
                              << "days and named by no task, cached document, download or insert";
            ++removed;
            freed += size;
        } else {
            qWarning() << "remove file:" << file.absoluteFilePath() << " failed";
        }
    }
    if (removed > 0)
        qInfo().noquote() << "expired songs removed:" << removed << "bytes freed:" << freed
                          << "folder:" << logSafe(folder);
}

bool Util::removeResourceFiles(const QString &folder)
{
    if (folder.isEmpty() || !QDir(folder).exists())
        return true;
    const DurableSync::Folder opened = DurableFile::openFolder(folder, false);
    if (!opened.isOpen())
        return false;
    const QDir dir(folder);
    bool allGone = true;
    const QFileInfoList files = dir.entryInfoList(kOwnFileFilter);
    for (const QFileInfo &file : files) {
        if (!isResourceFileName(file.fileName()))
            continue;
        if (opened.remove(QFile::encodeName(file.fileName()).toStdString())) {
            qInfo() << "remove file:" << file.fileName();
        } else {
            qWarning() << "remove file:" << file.absoluteFilePath() << " failed";
            allGone = false;
        }
    }
    return allGone;
}

void Util::removeTornLockFile(const QString &settingsFile)
{
    const QString lockPath = settingsFile + QStringLiteral(".lock");
    // Through the folder's descriptor: a link planted under the lock's name
    // is set aside, never read through.
    DurableFile::checkName(lockPath);
    bool found = false;
    // QLockFile writes its lines in one go, each ended; a lock cut inside a
    // line (the machine id, say) is one QLockFile cannot match to this
    // machine, so it would only ever go stale by age.
    const QByteArray content = DurableFile::read(lockPath, &found, 4096);
    if (!found)
        return;
    QLockFile lock(lockPath);
    qint64 pid = 0;
    QString hostName;
    QString appName;
    if (content.endsWith('\n') && lock.getLockInfo(&pid, &hostName, &appName) && pid > 0)
        return;
    if (DurableFile::remove(lockPath))
        qWarning().noquote() << "removed a lock file left half written:" << logSafe(lockPath);
    else
        qWarning().noquote() << "a lock file left half written cannot be removed:" << logSafe(lockPath);
}
