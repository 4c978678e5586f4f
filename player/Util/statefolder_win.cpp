#include "statefolder.h"

#include <QDir>

#include <shlobj.h>
#include <windows.h>

QString StateFolder::of(const QString &)
{
    // %ProgramData% (C:\ProgramData): the folder for the state every account
    // of the PC shares; the installer makes Tonvale there and lets every
    // local user change it.
    PWSTR folder = nullptr;
    QString programData;
    if (::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) == S_OK && folder)
        programData = QString::fromWCharArray(folder);
    ::CoTaskMemFree(folder);
    if (programData.isEmpty())
        programData = qEnvironmentVariable("ProgramData", QStringLiteral("C:/ProgramData"));
    return QDir::fromNativeSeparators(programData) + QStringLiteral("/Tonvale");
}

bool StateFolder::updatedByService(const QString &, const QString &)
{
    // No such service on Windows: the updater runs elevated (the player asks
    // for administrator rights) and so does the installer it starts.
    return false;
}
