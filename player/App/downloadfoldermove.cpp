#include "downloadfoldermove.h"

#include "Settings/settings.h"
#include "Util/util.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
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

    // The chosen folder may already hold files of the user's own.
    const QSet<QString> existing = filesBelow(pending);
    bool moved = false;
    if (Util::copyDir(current, pending)) {
        const QString currentClean = QDir::cleanPath(current) + QLatin1Char('/');
        if (QDir::cleanPath(pending).startsWith(currentClean)) {
            // The new folder lies inside the old one: emptying the old tree
            // would delete the copies too, so only the songs themselves go.
            const QDir old(current);
            for (const QString &file : old.entryList(QDir::Files | QDir::Hidden | QDir::System))
                QFile::remove(old.filePath(file));
        } else {
            Util::removeDir(current);
        }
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
