#include "updateruntime.h"

#include <QDir>

QString UpdateRuntime::path(QString *error)
{
    // The temporary folder of a Windows account (%LOCALAPPDATA%\Temp) is
    // readable and writable by that account and the administrators only.
    const QString folder = QDir::tempPath() + QStringLiteral("/Tonvale");
    if (QDir().mkpath(folder))
        return folder;
    if (error)
        *error = folder + QStringLiteral(": cannot be made");
    return QString();
}

QString UpdateRuntime::programSuffix()
{
    return QStringLiteral(".exe");
}
