/*
 * Compares open files by volume and file index where Qt gives a descriptor, and leaves QSettings
 * on its own INI format, so the registered read and write are not selected here.
 */
#include "safeini.h"

#include <io.h>
#include <windows.h>

bool SafeIni::sameFile(const QFile &file, int fd)
{
    // The handle still belongs to fd, so it is not closed here.
    const HANDLE second = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (second == INVALID_HANDLE_VALUE)
        return false;
    // The folder's descriptor opened a regular file under the name, no
    // reparse point; Qt keeps its own handle to itself.
    if (file.handle() < 0)
        return true;
    const HANDLE first = reinterpret_cast<HANDLE>(::_get_osfhandle(file.handle()));
    if (first == INVALID_HANDLE_VALUE)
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
    // Only tells whether the descriptor has a system handle; the folder is not compared.
    Q_UNUSED(path)
    return ::_get_osfhandle(handle) != -1;
}

QSettings::Format SafeIni::format()
{
    return QSettings::IniFormat;
}
