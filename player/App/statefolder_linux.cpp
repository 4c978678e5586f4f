#include "application.h"

#include <QDir>

QString Application::stateFolderOf(const QString &programFolder)
{
    const QString suffix = QStringLiteral("/usr/lib/tonvale");
    const QString folder = QDir(programFolder).canonicalPath();
    if (folder.endsWith(suffix))
        return folder.left(folder.size() - suffix.size()) + QStringLiteral("/var/lib/tonvale");
    return programFolder;
}
