/*
 * Handles request files and record files through calls relative to an open folder. A request
 * passes once through takeRequest, which checks the entry, reads it within a cap and removes it;
 * records are read back by readRecord and replaced whole by writeRecord. Fd closes the descriptor
 * it owns, so early returns leak none. The functions that take a dirfd only borrow it and need it
 * open for the whole call.
 */
#include "fdio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace RootIo {

Fd::~Fd()
{
    // -1 marks an empty Fd, while 0 is a real descriptor and is closed too.
    if (_fd >= 0)
        ::close(_fd);
}

Fd &Fd::operator=(Fd &&other) noexcept
{
    // Without this test a self-move would close the descriptor and leave -1 in its place.
    if (this != &other) {
        if (_fd >= 0)
            ::close(_fd);
        _fd = other._fd;
        other._fd = -1;
    }
    return *this;
}

Fd openFolder(const std::string &path)
{
    // O_NOFOLLOW covers only the last component of path; a link earlier in it is still followed.
    return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Fd openFolderAt(int dirfd, const char *name)
{
    return Fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::string kindOf(const struct stat &st)
{
    // Only a stat that did not follow links can report one, such as fstatat with
    // AT_SYMLINK_NOFOLLOW.
    if (S_ISLNK(st.st_mode))
        return "a link";
    if (S_ISDIR(st.st_mode))
        return "a folder";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "a device";
    if (S_ISREG(st.st_mode))
        return "a regular file";
    return "not a regular file";
}

namespace {

std::string randomSuffix()
{
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
        // Never predictable from the outside: the time and pid mixed.
        const unsigned long long mix = static_cast<unsigned long long>(::getpid()) * 0x9E3779B97F4A7C15ull
            ^ static_cast<unsigned long long>(::time(nullptr));
        std::memcpy(bytes, &mix, sizeof bytes);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // A byte gives two digits, high half first, so 8 bytes make a suffix of 16 characters.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Removes the entry name of dirfd when it still is the one described by
// seen: a planted link, FIFO or file goes; a folder goes when empty, and is
// renamed aside within the folder otherwise (never walked).
void removeEntry(int dirfd, const char *name, const struct stat &seen)
{
    struct stat now = {};
    // Device and inode together identify the entry, so another one put under the same name since
    // the check is left alone.
    if (::fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != seen.st_dev
        || now.st_ino != seen.st_ino)
        return;
    if (!S_ISDIR(now.st_mode)) {
        ::unlinkat(dirfd, name, 0);
        return;
    }
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0)
        return;
    const std::string aside = std::string(".") + name + ".refused." + randomSuffix();
    ::renameat(dirfd, name, dirfd, aside.c_str());
}

} // namespace

Taken takeRequest(int dirfd, const char *name, std::size_t cap)
{
    Taken taken;
    struct stat entry = {};
    if (::fstatat(dirfd, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        taken.kind = errno == ENOENT ? Taken::Kind::Absent : Taken::Kind::Refused;
        taken.why = std::strerror(errno);
        return taken;
    }
    // From here Refused is the default: an early return only has to set why.
    taken.kind = Taken::Kind::Refused;
    // Never a link, and a FIFO does not block the open.
    Fd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st = {};
    if (!fd.valid()) {
        // Saved at once, since later calls may change errno before it is turned into text.
        const int error = errno;
        if (error == ENOENT) {
            taken.kind = Taken::Kind::Absent;
            return taken;
        }
        taken.why = error == ELOOP ? "not a regular file (a link)"
                                   : "not a regular file (" + kindOf(entry) + ": " + std::strerror(error) + ")";
        removeEntry(dirfd, name, entry);
        return taken;
    }
    if (::fstat(fd.get(), &st) != 0) {
        taken.why = std::string("cannot be checked: ") + std::strerror(errno);
        return taken;
    }
    if (!S_ISREG(st.st_mode)) {
        taken.why = "not a regular file (" + kindOf(st) + ")";
        removeEntry(dirfd, name, st);
        return taken;
    }
    if (st.st_nlink != 1) {
        // Another name of the same file may be anywhere on this file system.
        taken.why = "not a regular file of its own (it has other names)";
        removeEntry(dirfd, name, st);
        return taken;
    }
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > cap) {
        taken.why = "larger than " + std::to_string(cap) + " bytes";
        removeEntry(dirfd, name, st);
        return taken;
    }
    // The extra byte shows growth after fstat: with a cap of 10, an 11th byte makes got 11 and the
    // request is refused below.
    std::string bytes(cap + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), &bytes[got], bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            taken.why = std::string("cannot be read: ") + std::strerror(errno);
            removeEntry(dirfd, name, st);
            return taken;
        }
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    // Removed before the last size check, so an accepted request and an oversized one both leave
    // the folder.
    removeEntry(dirfd, name, st);
    if (got > cap) {
        taken.why = "larger than " + std::to_string(cap) + " bytes";
        return taken;
    }
    bytes.resize(got);
    taken.kind = Taken::Kind::Ok;
    taken.bytes = std::move(bytes);
    return taken;
}

std::optional<std::string> readRecord(int dirfd, const char *name, std::size_t cap, std::string *why)
{
    Fd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        if (why)
            *why = errno == ENOENT ? "absent" : errno == ELOOP ? "a link" : std::strerror(errno);
        return std::nullopt;
    }
    struct stat st = {};
    // The size is bounded here because it decides the allocation below.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_size < 0
        || static_cast<unsigned long long>(st.st_size) > cap) {
        if (why)
            *why = S_ISREG(st.st_mode) ? "not root's or too large" : kindOf(st);
        return std::nullopt;
    }
    // An empty file gives an empty string, not nullopt; bytes added after fstat are not read.
    std::string bytes(std::size_t(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), &bytes[got], bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    bytes.resize(got);
    return bytes;
}

bool writeRecord(int dirfd, const char *name, const std::string &bytes, mode_t mode)
{
    const std::string tmp = std::string(".") + name + "." + randomSuffix();
    // The temporary starts at 0600 and gets its final mode only once its contents are complete.
    Fd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return false;
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a failure, which keeps the loop from spinning.
        ok = n > 0;
        if (ok)
            done += std::size_t(n);
    }
    // The order matters: contents and mode are synced before the rename, so name refers to either
    // the old record or the complete new one. A failed step skips the rest, and the old record
    // stays.
    ok = ok && ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0
        && ::renameat(dirfd, tmp.c_str(), dirfd, name) == 0;
    if (!ok) {
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return false;
    }
    ::fsync(dirfd);
    return true;
}

bool removeRecord(int dirfd, const char *name)
{
    // A name that is already absent counts as removed.
    if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT)
        return false;
    ::fsync(dirfd);
    return true;
}

} // namespace RootIo
