#include "devicestore.h"

#include "inifilecheck.h"

// A store kept as an INI file (Linux's, and any system's in tests) is checked
// the same way everywhere: QSettings reads almost anything as "no keys".
DeviceStoreCondition inspectIniDeviceStore(const QSettings &store)
{
    switch (IniFileCheck::inspect(store.fileName())) {
    case IniFileCheck::Condition::Good:
        return DeviceStoreCondition::Good;
    case IniFileCheck::Condition::Absent:
    case IniFileCheck::Condition::Empty:
        return DeviceStoreCondition::Empty;
    case IniFileCheck::Condition::Garbage:
        return DeviceStoreCondition::Garbage;
    case IniFileCheck::Condition::Unreadable:
        break;
    }
    return DeviceStoreCondition::Unreadable;
}

QString setIniDeviceStoreAside(const QSettings &store)
{
    return IniFileCheck::setAside(store.fileName());
}
