/*
 * Opens the folder, checks it, then opens the name relative to that descriptor, so swapping the
 * path in between changes nothing; a failed open or check yields an empty array.
 */
#include "rootrecord.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QByteArray readRootRecord(const QString &folder, const char *name)
{
    // Mode 0644 passes; 0664 leaves 020 and fails.
    const auto trusted
        = [](const struct stat &st) { return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 022) == 0; };
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return QByteArray();
    struct stat st = {};
    // O_NONBLOCK keeps a FIFO from stalling the open before S_ISREG rejects it.
    const int fd = ::fstat(dir, &st) == 0 && trusted(st)
        ? ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
        : -1;
    ::close(dir);
    if (fd < 0)
        return QByteArray();
    QByteArray bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trusted(st) && st.st_size <= 65536) {
        bytes.resize(int(st.st_size));
        const ssize_t n = ::read(fd, bytes.data(), size_t(bytes.size()));
        bytes.resize(n > 0 ? int(n) : 0);
    }
    ::close(fd);
    return bytes;
}
