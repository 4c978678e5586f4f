#include "devicestore.h"

QSharedPointer<QSettings> openDeviceStore()
{
    // Qt's native format on Windows is the registry: booleans and reals are
    // stored as Qt writes them and read back as the same values.
    return QSharedPointer<QSettings>::create(
        QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tonvale"), QSettings::NativeFormat);
}
