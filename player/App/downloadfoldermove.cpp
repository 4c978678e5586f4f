#include "downloadfoldermove.h"

#include "Settings/settings.h"
#include "Util/util.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace {
// Every file below folder, as absolute paths.
QSet<QString> filesBelow(const QString &folder)
{
    QSet<QString> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.insert(it.next());
    return files;
}
} // namespace

bool DownloadFolderMove::applyPending(Settings &settings)
{
    const QString pending = settings.getDownloadTempPath();
    const QString current = settings.getDownloadFilePath();
    if (pending.isEmpty())
        return false;
    if (QDir::cleanPath(pending) == QDir::cleanPath(current)) {
        settings.setDownloadTempPath(QString());
        return false;
    }

    // Only the songs move: the files named by a resource id directly in the
    // old folder. Anything else there (staff may have chosen a folder of
    // their own, or a whole drive) is neither copied nor deleted.
    const QDir old(current);
    QStringList songs;
    for (const QString &name : old.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (Util::isResourceFileName(name))
            songs << name;
    }
    // The chosen folder may already hold files of the user's own.
    const QSet<QString> existing = filesBelow(pending);
    const QDir target(pending);
    bool copied = QDir().mkpath(pending);
    for (const QString &song : songs) {
        if (!copied)
            break;
        const QString to = target.filePath(song);
        // A song already there is replaced; anything else of that name (a
        // folder) makes the move fail.
        if (QFileInfo(to).isFile())
            QFile::remove(to);
        copied = QFile::copy(old.filePath(song), to);
    }
    bool moved = false;
    if (copied) {
        for (const QString &song : songs)
            QFile::remove(old.filePath(song));
        settings.setDownloadFilePath(pending);
        qInfo() << "music folder moved from" << current << "to" << pending;
        moved = true;
    } else {
        // Half a copy is of no use: the songs stay where they are. Only what
        // this copy wrote goes; the folder's own files stay.
        const QSet<QString> written = filesBelow(pending) - existing;
        for (const QString &file : written)
            QFile::remove(file);
        qWarning() << "music folder move failed, kept" << current << "pending was" << pending;
    }
    settings.setDownloadTempPath(QString());
    return moved;
}
