/*
 * Finds out the access to a machine-wide key by opening it, first with query and set rights, then
 * with query alone, and maps the outcome to Access. Nothing is written, and each opened handle is
 * closed before the return.
 */
#include "registryprobe.h"

#include <windows.h>

namespace RegistryProbe {

namespace {
unsigned long countValues(HKEY key)
{
    DWORD values = 0;
    if (RegQueryInfoKeyW(
            key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr, nullptr)
        != ERROR_SUCCESS)
        return 0;
    return values;
}
} // namespace

Access localMachineKey(const wchar_t *subKey, unsigned long *valueCount)
{
    if (valueCount)
        *valueCount = 0;
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
    if (status == ERROR_SUCCESS) {
        if (valueCount)
            *valueCount = countValues(key);
        RegCloseKey(key);
        return Access::ReadWrite;
    }
    // Only this error ends the probe here; others, such as access denied, lead to the read-only
    // attempt.
    if (status == ERROR_FILE_NOT_FOUND)
        return Access::Absent;
    status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, KEY_QUERY_VALUE, &key);
    if (status != ERROR_SUCCESS)
        return Access::Unreadable;
    if (valueCount)
        *valueCount = countValues(key);
    RegCloseKey(key);
    return Access::ReadOnly;
}

} // namespace RegistryProbe
