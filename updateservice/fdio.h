#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <sys/stat.h>

// File access of the root update service. The requests folder is writable by
// every store account: nothing in it is ever opened, moved or removed by a
// path. Everything there goes through a descriptor of the folder, opens with
// O_NOFOLLOW|O_NONBLOCK, is checked with fstat before it is read and is
// removed with unlinkat within that same folder.
namespace RootIo {

// An owned file descriptor.
class Fd final
{
public:
    explicit Fd(int fd = -1)
        : _fd(fd)
    {
    }
    ~Fd();
    Fd(Fd &&other) noexcept
        : _fd(other._fd)
    {
        other._fd = -1;
    }
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }

private:
    int _fd;
};

// Opens a folder (never a link to one); invalid with errno set otherwise.
Fd openFolder(const std::string &path);
Fd openFolderAt(int dirfd, const char *name);

// A request taken from the requests folder: absent, refused (why says why,
// with nothing read) or its bytes. Whatever it was, it is gone from the
// folder afterwards (a planted folder that is not empty is renamed aside
// within the folder), so that every request is served once.
struct Taken
{
    enum class Kind { Absent, Refused, Ok };
    Kind kind = Kind::Absent;
    std::string bytes;
    std::string why;
};
Taken takeRequest(int dirfd, const char *name, std::size_t cap);

// A record of root's own folder: the bytes of a regular file root owns of at
// most cap bytes; nothing when it is absent or anything else (then *why says
// what it is, when given).
std::optional<std::string> readRecord(int dirfd, const char *name, std::size_t cap, std::string *why = nullptr);
// Writes a record durably: a temporary of an unpredictable name in the same
// folder (O_EXCL), synced, renamed over name, folder synced. mode is the
// record's permission bits.
bool writeRecord(int dirfd, const char *name, const std::string &bytes, mode_t mode);
// Removes a name of root's folder and syncs the folder.
bool removeRecord(int dirfd, const char *name);

// What a file system entry is, for a refusal: "a link", "a folder"...
std::string kindOf(const struct stat &st);

} // namespace RootIo
