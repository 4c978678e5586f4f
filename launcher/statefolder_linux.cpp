/*
 * Derives the state folder from where the programs are installed; updates use the same folder.
 */
#include "watchdog.h"

#include <QDir>

QString Watchdog::stateFolderOf(const QString &programFolder)
{
    const QString suffix = QStringLiteral("/usr/lib/tonvale");
    const QString folder = QDir(programFolder).canonicalPath();
    // /srv/usr/lib/tonvale becomes /srv/var/lib/tonvale; a missing folder has an empty canonical
    // path and falls through.
    if (folder.endsWith(suffix))
        return folder.left(folder.size() - suffix.size()) + QStringLiteral("/var/lib/tonvale");
    return programFolder;
}

QString Watchdog::updateFolderOf(const QString &programFolder)
{
    return stateFolderOf(programFolder);
}
