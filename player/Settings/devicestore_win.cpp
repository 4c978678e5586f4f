#include "devicestore.h"

#include "registryprobe.h"

namespace {
const wchar_t kSubKey[] = L"SOFTWARE\\Tonvale";
}

QSharedPointer<QSettings> openDeviceStore()
{
    // Qt's native format on Windows is the registry: booleans and reals are
    // stored as Qt writes them and read back as the same values.
    return QSharedPointer<QSettings>::create(
        QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tonvale"), QSettings::NativeFormat);
}

DeviceStoreCondition inspectDeviceStore(const QSettings &store)
{
    if (store.format() != QSettings::NativeFormat)
        return inspectIniDeviceStore(store);
    unsigned long values = 0;
    switch (RegistryProbe::localMachineKey(kSubKey, &values)) {
    case RegistryProbe::Access::Absent:
        return DeviceStoreCondition::Empty;
    case RegistryProbe::Access::Unreadable:
        return DeviceStoreCondition::Unreadable;
    case RegistryProbe::Access::ReadWrite:
    case RegistryProbe::Access::ReadOnly:
        break;
    }
    // Writability is the settings' own check (QSettings::isWritable).
    return values == 0 ? DeviceStoreCondition::Empty : DeviceStoreCondition::Good;
}

QString setDeviceStoreAside(const QSettings &store)
{
    if (store.format() != QSettings::NativeFormat)
        return setIniDeviceStoreAside(store);
    // The registry keeps no unparseable text: a key is there, empty, or
    // refused; nothing to move.
    return QString();
}
