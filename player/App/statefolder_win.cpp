#include "application.h"

#include <QDir>

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace {
// A known folder of this machine as Windows names it (not as an environment
// variable an account can change says), with forward slashes; empty when
// Windows has none.
QString knownFolder(REFKNOWNFOLDERID id)
{
    PWSTR path = nullptr;
    QString folder;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)))
        folder = QDir::fromNativeSeparators(QString::fromWCharArray(path));
    CoTaskMemFree(path);
    return folder;
}
} // namespace

QString Application::stateFolderOf(const QString &programFolder)
{
    const QString programFiles = knownFolder(FOLDERID_ProgramFiles);
    const QString programData = knownFolder(FOLDERID_ProgramData);
    const QString folder = QDir(programFolder).canonicalPath();
    if (!programFiles.isEmpty() && !programData.isEmpty()
        && folder.compare(programFiles + QStringLiteral("/Tonvale"), Qt::CaseInsensitive) == 0)
        return programData + QStringLiteral("/Tonvale");
    return programFolder;
}

bool Application::programsUpdatedByService(const QString &, const QString &)
{
    // No such service on Windows: the updater runs elevated (the player asks
    // for administrator rights) and so does the installer it starts.
    return false;
}
