/*
 * Maps the sync and rename operations to fsync and rename, turning their zero result into true.
 */
#include "updatesync.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace UpdateSync {

bool file(int fd)
{
    return ::fsync(fd) == 0;
}

bool folder(const char *path)
{
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Syncing the folder itself is what makes a rename in it durable; syncing the file does not
    // cover its name.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool replace(const char *from, const char *to)
{
    return std::rename(from, to) == 0;
}

} // namespace UpdateSync
