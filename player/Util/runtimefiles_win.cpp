#include "updatestager.h"

QString UpdateStager::updaterFileName()
{
    return QStringLiteral("Update.exe");
}

QStringList UpdateStager::runtimeFileNames()
{
    // What Update.exe of this build (mingw-w64 GCC, Qt 5, OpenSSL 3) loads,
    // by its import tables and theirs, and the platform plugins it may need:
    // the Windows desktop, and offscreen for a PC without a session. Each
    // goes into the staging folder's sub-folder of the same name.
    return {
        QStringLiteral("Qt5Core.dll"),
        QStringLiteral("Qt5Gui.dll"),
        QStringLiteral("Qt5Widgets.dll"),
        QStringLiteral("qwindows.dll"),
        QStringLiteral("qoffscreen.dll"),
        QStringLiteral("libssl-3-x64.dll"),
        QStringLiteral("libcrypto-3-x64.dll"),
        QStringLiteral("zlib1.dll"),
        QStringLiteral("libstdc++-6.dll"),
        QStringLiteral("libgcc_s_seh-1.dll"),
        QStringLiteral("libwinpthread-1.dll"),
    };
}
