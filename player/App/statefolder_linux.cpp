#include "application.h"

#include <QDir>
#include <QFileInfo>

QString Application::stateFolderOf(const QString &programFolder)
{
    const QString suffix = QStringLiteral("/usr/lib/tonvale");
    const QString folder = QDir(programFolder).canonicalPath();
    if (folder.endsWith(suffix))
        return folder.left(folder.size() - suffix.size()) + QStringLiteral("/var/lib/tonvale");
    return programFolder;
}

bool Application::programsUpdatedByService(const QString &installFolder, const QString &stateFolder)
{
    // The state kept elsewhere says the same as a folder this account cannot
    // write, and holds when root runs the player, for whom every folder is
    // writable; the launcher decides a rollback by the same rule.
    return !QFileInfo(installFolder).isWritable()
        || QDir(installFolder).canonicalPath() != QDir(stateFolder).canonicalPath();
}
