#include "durablesync.h"

#include <io.h>

namespace DurableSync {

bool file(int fd)
{
    return ::_commit(fd) == 0;
}

bool folder(const char *)
{
    return true;
}

} // namespace DurableSync
