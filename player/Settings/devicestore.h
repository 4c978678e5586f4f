#pragma once

#include <QSettings>
#include <QSharedPointer>

// Opens the store that keeps the device state (volume, binding state, the
// identifier's sources). On Windows this is the registry key
// HKEY_LOCAL_MACHINE\SOFTWARE\Tonvale; on Linux an INI file named by the
// environment variable TONVALE_DEVICE_STORE, else /var/lib/tonvale/device.ini.
QSharedPointer<QSettings> openDeviceStore();
