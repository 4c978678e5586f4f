#include "safeini.h"

#include <io.h>
#include <windows.h>

bool SafeIni::sameFile(int a, int b)
{
    const HANDLE first = reinterpret_cast<HANDLE>(::_get_osfhandle(a));
    const HANDLE second = reinterpret_cast<HANDLE>(::_get_osfhandle(b));
    if (first == INVALID_HANDLE_VALUE || second == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION one, other;
    if (!::GetFileInformationByHandle(first, &one) || !::GetFileInformationByHandle(second, &other))
        return false;
    return (one.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0
        && one.nNumberOfLinks == 1 && one.dwVolumeSerialNumber == other.dwVolumeSerialNumber
        && one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

bool SafeIni::inFolder(int handle, const QString &path)
{
    Q_UNUSED(path)
    return ::_get_osfhandle(handle) != -1;
}
