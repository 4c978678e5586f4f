#include "util.h"

#include "clock.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
const QDir::Filters kTreeFilter = QDir::Dirs | QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot | QDir::Hidden;

// Not every file system records a birth time; the inode change time is the
// closest stand-in and is never older than the real creation.
QDateTime creationTime(const QFileInfo &info)
{
    const QDateTime birth = info.birthTime();
    return birth.isValid() ? birth : info.metadataChangeTime();
}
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

void Util::removeExpiredFile(const QString &folder, int days)
{
    const QDir dir(folder);
    if (!dir.exists()) {
        qWarning() << "dirPath is not exists";
        return;
    }
    const QDateTime now = Clock::now();
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Time);
    for (const QFileInfo &file : files) {
        const bool expired = creationTime(file).daysTo(now) > days && file.lastRead().daysTo(now) > days
            && file.lastModified().daysTo(now) > days;
        if (!expired)
            continue;
        QFile::remove(file.absoluteFilePath());
        qInfo() << "remove file:" << file.fileName();
    }
}
