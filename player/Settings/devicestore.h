#pragma once

#include <QSettings>
#include <QSharedPointer>
#include <QString>

// Opens the store that keeps the device state (volume, binding state, the
// identifier's sources). On Windows this is the registry key
// HKEY_LOCAL_MACHINE\SOFTWARE\Tonvale; on Linux an INI file named by the
// environment variable TONVALE_DEVICE_STORE, else /var/lib/tonvale/device.ini.
QSharedPointer<QSettings> openDeviceStore();

// What a look at the device store found, before its values are trusted.
enum class DeviceStoreCondition {
    Good,
    // Nothing stored: no file or key, or an empty one.
    Empty,
    // Unparseable content (a power cut during a write, a bad sector).
    Garbage,
    Unreadable,
};

// store: as openDeviceStore makes it (or an INI file in tests on Linux).
DeviceStoreCondition inspectDeviceStore(const QSettings &store);
// Moves a store holding garbage out of the way as "<name>.corrupt" (replacing
// an older one) so that it can be written anew. Returns where it went; empty
// when it could not be moved.
QString setDeviceStoreAside(const QSettings &store);

// The same for a store kept as an INI file, on any system.
DeviceStoreCondition inspectIniDeviceStore(const QSettings &store);
QString setIniDeviceStoreAside(const QSettings &store);
