#include "devicestore.h"

#include "Util/durablefile.h"
#include "Util/safeini.h"

#include "Util/util.h"

#include <QDir>
#include <QFileInfo>

QSharedPointer<QSettings> openDeviceStore()
{
    QString path = qEnvironmentVariable("TONVALE_DEVICE_STORE");
    if (path.isEmpty())
        path = QStringLiteral("/var/lib/tonvale/device.ini");
    // QSettings does not create missing folders; without the folder every
    // write would silently go nowhere.
    QDir().mkpath(QFileInfo(path).absolutePath());
    Util::removeTornLockFile(path);
    // QSettings opens it by name: what another account planted there (a
    // link, a folder, a FIFO) is set aside before, and SafeIni's format
    // refuses what is swapped in after.
    DurableFile::checkName(path);
    return QSharedPointer<QSettings>::create(path, SafeIni::format());
}

DeviceStoreCondition inspectDeviceStore(const QSettings &store)
{
    return inspectIniDeviceStore(store);
}

QString setDeviceStoreAside(const QSettings &store)
{
    return setIniDeviceStoreAside(store);
}
