/*
 * Maps the steps to the C runtime and Win32, turning their opposite conventions (0 from _commit,
 * non-zero from MoveFileExW) into true for success.
 */
#include "durablesync.h"

#include <io.h>
#include <windows.h>

namespace DurableSync {

bool file(int fd)
{
    return ::_commit(fd) == 0;
}

bool folder(const char *)
{
    return true;
}

bool replace(const char16_t *from, const char16_t *to)
{
    return ::MoveFileExW(reinterpret_cast<const wchar_t *>(from), reinterpret_cast<const wchar_t *>(to),
               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
        != 0;
}

} // namespace DurableSync
