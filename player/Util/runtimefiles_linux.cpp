#include "updatestager.h"

QString UpdateStager::updaterFileName()
{
    return QStringLiteral("Update");
}

QStringList UpdateStager::runtimeFileNames()
{
    // The programs use the system's Qt, OpenSSL and C++ runtime packages;
    // nothing has to be carried into the staging folder.
    return QStringList();
}
