/*
 * Flushes files with _commit; the folder sync just reports success.
 */
#include "durablesync.h"

#include <io.h>

namespace LauncherSync {

bool file(int fd)
{
    return ::_commit(fd) == 0;
}

bool folder(const char *)
{
    return true;
}

} // namespace LauncherSync
