#include "downloadfoldermove.h"

#include "Settings/settings.h"
#include "Util/util.h"

#include <QDebug>
#include <QDir>
#include <QFile>

bool DownloadFolderMove::applyPending(Settings &settings)
{
    const QString pending = settings.getDownloadTempPath();
    const QString current = settings.getDownloadFilePath();
    if (pending.isEmpty() || pending == current)
        return false;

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
        // Half a copy is of no use: the songs stay where they are.
        Util::removeDir(pending);
        qWarning() << "music folder move failed, kept" << current << "pending was" << pending;
    }
    settings.setDownloadTempPath(QString());
    return moved;
}
