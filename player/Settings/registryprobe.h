#pragma once

// Whether a registry key under HKEY_LOCAL_MACHINE can be read and written,
// asked of the registry itself. Windows only, free of Qt so that it is
// compiled and checked on its own (scripts/check-windows-seams.sh).
namespace RegistryProbe {

enum class Access {
    ReadWrite,
    // The key does not exist (nothing was ever stored).
    Absent,
    // Readable only: the program runs without administrator rights.
    ReadOnly,
    Unreadable,
};

// subKey: the path below HKEY_LOCAL_MACHINE, e.g. L"SOFTWARE\\Tonvale".
// valueCount, when given, receives the number of values in a key that could
// be opened (0 otherwise).
Access localMachineKey(const wchar_t *subKey, unsigned long *valueCount);

} // namespace RegistryProbe
