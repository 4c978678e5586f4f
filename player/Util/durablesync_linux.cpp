#include "durablesync.h"

#include <fcntl.h>
#include <unistd.h>

namespace DurableSync {

bool file(int fd)
{
    return ::fsync(fd) == 0;
}

bool folder(const char *path)
{
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

} // namespace DurableSync
