// Windows check of the registry probe behind the device store's start-up
// check: a key that exists reads, one that does not is absent. Built by
// scripts/check-windows-seams.sh with mingw-w64 and run under Wine there.
#include "Settings/registryprobe.h"

#include <cstdio>

namespace {
const char *name(RegistryProbe::Access access)
{
    switch (access) {
    case RegistryProbe::Access::ReadWrite:
        return "read-write";
    case RegistryProbe::Access::Absent:
        return "absent";
    case RegistryProbe::Access::ReadOnly:
        return "read-only";
    case RegistryProbe::Access::Unreadable:
        return "unreadable";
    }
    return "?";
}
} // namespace

int main()
{
    int failures = 0;
    unsigned long values = 99;
    const RegistryProbe::Access absent
        = RegistryProbe::localMachineKey(L"SOFTWARE\\TonvaleRegistryCheck\\NeverCreated", &values);
    std::printf("absent key: %s, %lu values\n", name(absent), values);
    if (absent != RegistryProbe::Access::Absent || values != 0)
        ++failures;
    const RegistryProbe::Access existing
        = RegistryProbe::localMachineKey(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", &values);
    std::printf("existing key: %s, %lu values\n", name(existing), values);
    if ((existing != RegistryProbe::Access::ReadWrite && existing != RegistryProbe::Access::ReadOnly) || values == 0)
        ++failures;
    std::printf("%s\n", failures == 0 ? "registry probe: ok" : "registry probe: FAILED");
    return failures == 0 ? 0 : 1;
}
