#include "rootrecord.h"

QByteArray readRootRecord(const QString &folder, const char *name)
{
    // No root update service on Windows, hence no record of one.
    Q_UNUSED(folder)
    Q_UNUSED(name)
    return QByteArray();
}
