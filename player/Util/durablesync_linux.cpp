/*
 * Carries out the steps with POSIX calls, where fsync covers one descriptor, so a file's contents
 * and its folder's entries need a call each.
 */
#include "durablesync.h"

#include <QFile>
#include <QString>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace DurableSync {

bool file(int fd)
{
    return ::fsync(fd) == 0;
}

bool folder(const char *path)
{
    // A directory cannot be opened for writing; a read-only descriptor is enough for fsync.
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool replace(const char16_t *from, const char16_t *to)
{
    // QFile::rename refuses a name that exists; the system call replaces it.
    return ::rename(QFile::encodeName(QString::fromUtf16(from)).constData(),
               QFile::encodeName(QString::fromUtf16(to)).constData())
        == 0;
}

} // namespace DurableSync
