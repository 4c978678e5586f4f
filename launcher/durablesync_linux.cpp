/*
 * Opens folders and files in a directory that several accounts can write, checking through
 * descriptors what was actually opened. Folder::open() walks the path one component at a time and
 * keeps a descriptor in the Handle; the file operations and subfolder() then work relative to that
 * descriptor, never from the full path again. Something unexpected under a wanted name goes to
 * setAsideAt(), which renames it away if the folder permits, and the caller retries or gives up.
 * New folders and files pass through share(), which opens them to the folder's group. For an
 * update to survive a power cut the order is createTemporary(), file(), replace(), sync().
 */
#include "durablesync.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LauncherSync {

namespace {

// Links followed in one Folder::open(); a circle such as a -> b -> a ends at this bound instead of
// running on.
constexpr int kMaxLinks = 40;
// Other processes may change the folder between two calls here, so such steps are repeated, but
// only this many times, and a name that keeps changing cannot hold the caller in a loop.
constexpr int kAttempts = 8;

std::string randomSuffix()
{
    unsigned char bytes[9];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        // getrandom() may deliver fewer bytes than asked for or be interrupted by a signal; the
        // loop goes on where it stopped, and any other error leaves got short.
        if (n > 0)
            got += size_t(n);
        else if (errno != EINTR)
            break;
    }
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz012345678901234567890123456789abcdefghijklmnop";
    std::string out;
    for (size_t i = 0; i < got; ++i)
        out += kDigits[bytes[i] % 36];
    // Reached only when the loop above broke off early; a complete draw gives a suffix of exactly
    // nine characters.
    if (got < sizeof bytes) // no entropy to be had: the time and the pid still differ per call
        out += std::to_string(::getpid()) + std::to_string(reinterpret_cast<uintptr_t>(&out));
    return out;
}

std::string errorText(int error)
{
    return std::strerror(error);
}

// A folder other store accounts can write: what is in it may be theirs.
bool shared(const struct stat &folder)
{
    // Goes by the mode bits alone: 0755 is not shared, 0775 and 1777 are. The owner does not
    // matter here; trustedLink() checks it separately.
    return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether a link found in folder can only have been made by root or by this
// account: then it is part of the system's or our own layout, not a plant.
bool trustedLink(const struct stat &folder, const struct stat &link)
{
    const uid_t me = ::geteuid();
    const bool linkOurs = link.st_uid == 0 || link.st_uid == me;
    // The folder's owner can replace entries in it even when it is sticky, so a folder owned by a
    // third account rules the link out whoever made the link.
    const bool folderOurs = folder.st_uid == 0 || folder.st_uid == me;
    if (!linkOurs || !folderOurs)
        return false;
    // In a 0755 folder nobody else can swap the link. In a 0775 one others can rename it away and
    // put their own there, so it is turned down even when it is ours at this moment, unless the
    // sticky bit is set as in 1777.
    if (!shared(folder))
        return true;
    // Others may add names to a sticky folder (/tmp) but not replace ours.
    return (folder.st_mode & S_ISVTX) != 0;
}

// The group of the shared folder gets what this account made in it: read and
// write, and for a folder search and the set-group-id bit too, so that the
// next store account goes on with it. Through the descriptor only.
// Only in a folder of the group (group-writable, not a sticky folder for
// everyone such as /tmp, whose entries stay private).
void share(int fd, const struct stat &folder)
{
    if ((folder.st_mode & S_IWGRP) == 0 || (folder.st_mode & (S_IWOTH | S_ISVTX)) != 0)
        return;
    // fchown() and fchmod() need a descriptor opened for real, not with O_PATH. An entry of
    // another account is left alone, even when this process is root.
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid())
        return;
    // The group changes before the mode, so that write permission is not first handed to the group
    // the entry had before. Both results are ignored: sharing is an extra, and the entry stays
    // usable for this account without it.
    if (st.st_gid != folder.st_gid)
        (void)::fchown(fd, uid_t(-1), folder.st_gid);
    // In a folder with mode 2775 a file of 0644 becomes 0664 and a subfolder of 0755 becomes 2775.
    // Bits are only added, never taken away.
    mode_t wanted = st.st_mode | S_IRGRP | S_IWGRP;
    if (S_ISDIR(st.st_mode))
        wanted |= S_IXGRP | (folder.st_mode & S_ISGID);
    // st_mode also holds the file type; the mask leaves the permission, set-id and sticky bits
    // that fchmod() takes.
    wanted &= 07777;
    if (wanted != (st.st_mode & 07777))
        (void)::fchmod(fd, wanted);
}

// Splits path into its components, last first (a stack).
void pushComponents(const std::string &path, std::vector<std::string> *stack)
{
    // "/a//b/./c" gives a, b, c and is pushed as c, b, a, so that back() is the next component to
    // open. A ".." is kept, because it has to be resolved against the folder really reached, not
    // struck out as text.
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        stack->push_back(*it);
}

Entry classify(const struct stat &st)
{
    // A second hard link means the same file can be reached, and changed, under a name elsewhere.
    // A count of 0, a file deleted after it was opened, fails the test too, and the callers then
    // look at the name again.
    if (S_ISREG(st.st_mode))
        return st.st_nlink == 1 ? Entry::File : Entry::Planted;
    if (S_ISDIR(st.st_mode))
        return Entry::Folder;
    return Entry::Planted;
}

// The words go into the report texts. A link is recognised only because the callers fill st
// without following links.
const char *kind(const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return "a link";
    if (S_ISDIR(st.st_mode))
        return "a folder";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    if (S_ISREG(st.st_mode))
        return st.st_nlink == 1 ? "a file" : "a file with other names (a hard link)";
    return "a device";
}

// Renames name aside in the folder dirfd (shown as path) and reports it.
bool setAsideAt(
    int dirfd, const std::string &path, const std::string &name, const char *what, const Folder::Report &report)
{
    // Only another account's plant goes aside: in a folder nobody else can
    // write, whatever is there is ours and the operation just fails.
    // Nor in a sticky folder for everyone (/tmp): there nobody may move
    // another's entry, and root must not either.
    struct stat folder;
    // False without a report: the folder belongs to one account only, and the caller words its own
    // error.
    if (::fstat(dirfd, &folder) != 0 || !shared(folder))
        return false;
    if ((folder.st_mode & S_ISVTX) != 0) {
        if (report)
            report(path + "/" + name + ": " + what + " is there, refused");
        return false;
    }
    // RENAME_NOREPLACE makes the rename fail with EEXIST instead of overwriting an earlier entry
    // set aside; then a new suffix is drawn.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string aside = name + ".planted-" + randomSuffix();
        if (::renameat2(dirfd, name.c_str(), dirfd, aside.c_str(), RENAME_NOREPLACE) == 0) {
            ::fsync(dirfd);
            if (report)
                report(path + "/" + name + ": " + what + " was there, set aside as " + aside);
            return true;
        }
        // The entry went away by itself. The name is free, which is all the caller needs.
        if (errno == ENOENT)
            return true;
        if (errno != EEXIST)
            break;
    }
    if (report)
        report(path + "/" + name + ": " + what + " is there and cannot be moved (" + errorText(errno) + "), refused");
    return false;
}

// True only when name and everything below it is gone. Each level holds one open descriptor and
// one stack frame, hence the depth limit.
bool removeTreeAt(int dirfd, const char *name, int depth)
{
    // O_DIRECTORY lets the open succeed for folders only, so a FIFO cannot block it; a link or a
    // file fails with ENOTDIR or ELOOP and is unlinked as the entry it is.
    const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        // A file or a link (never followed): it goes itself.
        return (errno == ENOTDIR || errno == ELOOP) && (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT);
    }
    if (depth > 64) {
        ::close(fd);
        return false;
    }
    // From here on the stream owns fd and closedir() closes it; only when fdopendir() fails is it
    // still ours to close.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool removed = true;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        // The call stands before "&& removed" so that it runs for every entry: one that cannot be
        // removed does not keep the rest from going.
        removed = removeTreeAt(fd, entry->d_name, depth + 1) && removed;
    }
    ::closedir(dir);
    // The folder itself is tried even after a failure below it, but the earlier failure still
    // makes the result false.
    return (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && removed;
}

std::string joined(const std::string &folder, const std::string &name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

} // namespace

// Owns the descriptor. Moving a Folder moves only the pointer to this, so the descriptor is closed
// once.
struct Folder::Handle
{
    int fd = -1;
    // Taken when the folder was opened and not refreshed. share() and the link check in openRead()
    // go by this mode, group and owner, so a later chmod of the folder is not noticed.
    struct stat st
    {
    };
    std::string path;
    Report report;

    ~Handle()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool file(int fd)
{
    // Covers the file's contents; its name in the folder needs Folder::sync().
    return ::fsync(fd) == 0;
}

// Defaulted here and not in the header, because unique_ptr needs the complete Handle to destroy
// it. A moved-from Folder has no Handle and answers isOpen() with false.
Folder::Folder() = default;
Folder::~Folder() = default;
Folder::Folder(Folder &&other) noexcept = default;
Folder &Folder::operator=(Folder &&other) noexcept = default;

Folder Folder::open(const std::string &path, bool create, const Report &report, std::string *why)
{
    Folder result;
    // Each failure returns a Folder without a Handle, so callers can test isOpen() alone; why may
    // be null.
    const auto fail = [&](const std::string &text) {
        if (why)
            *why = path + ": " + text;
        return Folder();
    };
    if (path.empty())
        return fail("no folder named");
    std::vector<std::string> todo;
    pushComponents(path, &todo);
    // O_PATH asks for no read permission on the folders passed through, only search permission to
    // go on from them. Such a descriptor serves for openat() and fstat(), not for fsync(),
    // fchmod() or reading entries, which is why some folders are opened a second time below.
    int fd = ::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(errorText(errno));
    std::string shown = path[0] == '/' ? "/" : ".";
    int links = 0;
    int attempts = 0;
    // A component is popped only once it is open or its link has been read. Every "continue"
    // before that tries the same component again from the same fd.
    while (!todo.empty()) {
        const std::string part = todo.back();
        struct stat parent;
        if (::fstat(fd, &parent) != 0) {
            const int error = errno;
            ::close(fd);
            return fail(errorText(error));
        }
        const int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0) {
            todo.pop_back();
            if (part != ".." && shared(parent)) {
                // share() cannot work on the O_PATH descriptor, so the folder is opened again for
                // reading. The name may point elsewhere by now; equal device and inode numbers
                // show that both descriptors are the same folder.
                const int real = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (real >= 0) {
                    struct stat a, b;
                    if (::fstat(real, &a) == 0 && ::fstat(next, &b) == 0 && a.st_ino == b.st_ino
                        && a.st_dev == b.st_dev)
                        share(real, parent);
                    ::close(real);
                }
            }
            ::close(fd);
            fd = next;
            shown = part == ".." ? shown + "/.." : joined(shown, part);
            continue;
        }
        const int error = errno;
        // Counts each pass that did not open its component and is never reset: a link followed or
        // a folder created costs one too. With 40 and 8 the 49th such pass gives up.
        if (++attempts > kMaxLinks + kAttempts) {
            ::close(fd);
            return fail("changes while it is opened");
        }
        if (error == ENOENT && create) {
            // EEXIST means another process was quicker. Either way the next pass opens the name
            // with the usual checks, instead of relying on what mkdirat() made.
            if (::mkdirat(fd, part.c_str(), 0775) != 0 && errno != EEXIST) {
                const int mkdirError = errno;
                ::close(fd);
                return fail(errorText(mkdirError));
            }
            continue;
        }
        // A link or a non-folder gives ENOTDIR or ELOOP and is examined below. The rest ends here,
        // a missing component without create included.
        if (error != ENOTDIR && error != ELOOP) {
            ::close(fd);
            return fail(part + ": " + errorText(error));
        }
        struct stat st;
        if (::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile: look again
        if (S_ISLNK(st.st_mode) && trustedLink(parent, st)) {
            if (++links > kMaxLinks) {
                ::close(fd);
                return fail("too many links");
            }
            // One byte more than the target needs: a target of 5 characters gets a buffer of 6,
            // and a result of 6 means it has grown and may be cut off, so it is read again. Some
            // file systems report a size of 0, hence the 256.
            std::string target(size_t(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
            const ssize_t n = ::readlinkat(fd, part.c_str(), &target[0], target.size());
            if (n < 0 || size_t(n) >= target.size())
                continue; // changed meanwhile: look again
            target.resize(size_t(n));
            todo.pop_back();
            // The target's components go on top of those still to come: for x/y with x -> /srv/z
            // the stack yields srv, z, y. A relative target continues from fd, the folder holding
            // the link; an absolute one starts over at the root.
            pushComponents(target, &todo);
            if (!target.empty() && target[0] == '/') {
                ::close(fd);
                fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (fd < 0)
                    return fail(errorText(errno));
                shown = "/";
            }
            continue;
        }
        if (!shared(parent)) {
            ::close(fd);
            return fail(part + ": not a folder");
        }
        // Someone else's thing where our folder belongs: it goes aside.
        int real = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Given the readable descriptor because setAsideAt() calls fsync() on it, which fails for
        // O_PATH.
        const bool moved = real >= 0 && setAsideAt(real, shown, part, kind(st), report);
        if (real >= 0)
            ::close(real);
        // With create, the next pass finds the name missing and makes the folder. Without it the
        // call fails even though the thing was moved.
        if (!moved || !create) {
            ::close(fd);
            return fail(part + ": not a folder of ours");
        }
    }
    result._handle = std::make_unique<Handle>();
    // Opened again for reading, since names() and sync() need more than an O_PATH descriptor.
    result._handle->fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (result._handle->fd < 0 || ::fstat(result._handle->fd, &result._handle->st) != 0)
        return fail(errorText(errno));
    // The path as the caller wrote it, links unresolved; it only serves for messages and is not
    // opened again.
    result._handle->path = path;
    result._handle->report = report;
    return result;
}

bool Folder::isOpen() const
{
    return _handle && _handle->fd >= 0;
}

const std::string &Folder::path() const
{
    // A static string, so that the returned reference stays valid for a Folder that is not open.
    static const std::string none;
    return _handle ? _handle->path : none;
}

Folder Folder::subfolder(const std::string &name, bool create, std::string *why) const
{
    if (!isOpen()) {
        if (why)
            *why = name + ": its folder is not open";
        return Folder();
    }
    // One plain component only: "a/b" or ".." would take openat() out of this folder or past links
    // in the middle.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        if (why)
            *why = name + ": not a name in the folder";
        return Folder();
    }
    Folder result;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int fd = ::openat(_handle->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            // Comes before the fstat() that fills the new Handle, so the stored mode already has
            // the group bits and files made in the subfolder are shared in turn.
            share(fd, _handle->st);
            result._handle = std::make_unique<Handle>();
            result._handle->fd = fd;
            ::fstat(fd, &result._handle->st);
            result._handle->path = joined(_handle->path, name);
            result._handle->report = _handle->report;
            return result;
        }
        const int error = errno;
        if (error == ENOENT && create) {
            if (::mkdirat(_handle->fd, name.c_str(), 0775) != 0 && errno != EEXIST)
                break;
            continue;
        }
        if (error == ENOENT) {
            if (why)
                *why = joined(_handle->path, name) + ": " + errorText(error);
            return Folder();
        }
        if (error != ENOTDIR && error != ELOOP)
            break;
        struct stat st;
        if (::fstatat(_handle->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // After a successful move with create, the next pass meets ENOENT and makes the folder.
        if (!setAsideAt(_handle->fd, _handle->path, name, kind(st), _handle->report) || !create)
            break;
    }
    if (why)
        *why = joined(_handle->path, name) + ": not a folder of ours (" + errorText(errno) + ")";
    return Folder();
}

Entry Folder::inspect(const std::string &name) const
{
    if (!isOpen())
        return Entry::Failed;
    struct stat st;
    // A snapshot: the entry may change right after. The open calls therefore check again on the
    // descriptor they got.
    if (::fstatat(_handle->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Entry::Missing : Entry::Failed;
    return classify(st);
}

int Folder::openRead(const std::string &name, Entry *entry) const
{
    Entry dummy;
    Entry &what = entry ? *entry : dummy;
    what = Entry::Failed;
    if (!isOpen())
        return -1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // O_NONBLOCK keeps a FIFO without a writer from blocking the open, and O_NOCTTY keeps a
        // terminal from becoming the controlling one. O_NONBLOCK is cleared once a regular file is
        // confirmed.
        const int fd = ::openat(_handle->fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            what = Entry::Missing;
            return -1;
        }
        struct stat st;
        if (fd >= 0) {
            if (::fstat(fd, &st) == 0 && classify(st) == Entry::File) {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                share(fd, _handle->st);
                what = Entry::File;
                return fd;
            }
            ::close(fd);
        } else if (errno != ELOOP && errno != ENXIO && errno != EACCES) {
            return -1;
        }
        // Looks at the name itself, because the open either failed or gave something other than a
        // plain file. If it has vanished since, the next pass settles it.
        if (::fstatat(_handle->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (classify(st) == Entry::File)
            return -1; // a file of ours this account cannot read
        // The last condition leaves out sticky shared folders, which trustedLink() would accept: a
        // link is followed only where no other account can write.
        if (S_ISLNK(st.st_mode) && trustedLink(_handle->st, st) && !shared(_handle->st)) {
            // Our own link in a folder only we can write (a developer's
            // set-up): followed, and what it names still checked.
            const int followed = ::openat(_handle->fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            // Any regular file will do here, one with several names too, and share() is not
            // applied to it.
            if (followed >= 0 && ::fstat(followed, &st) == 0 && S_ISREG(st.st_mode)) {
                ::fcntl(followed, F_SETFL, ::fcntl(followed, F_GETFL) & ~O_NONBLOCK);
                what = Entry::File;
                return followed;
            }
            if (followed >= 0)
                ::close(followed);
            return -1;
        }
        // Planted remains only when the thing could not be moved. Once it is aside the caller gets
        // Missing, as if nothing had been there.
        what = Entry::Planted;
        if (!setAsideAt(_handle->fd, _handle->path, name, kind(st), _handle->report))
            return -1;
        what = Entry::Missing;
        return -1;
    }
    return -1;
}

int Folder::openAppend(const std::string &name, int mode, std::string *why) const
{
    if (!isOpen()) {
        if (why)
            *why = name + ": its folder is not open";
        return -1;
    }
    int error = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // With O_CREAT, O_NOFOLLOW makes a link fail with ELOOP instead of creating the file it
        // names. A FIFO without a reader gives ENXIO and a folder EISDIR; both are then set aside.
        // The mode counts only if the file is created.
        const int fd = ::openat(_handle->fd, name.c_str(),
            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode_t(mode));
        struct stat st;
        if (fd >= 0) {
            if (::fstat(fd, &st) == 0 && classify(st) == Entry::File) {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                share(fd, _handle->st);
                return fd;
            }
            ::close(fd);
        } else if (errno != ELOOP && errno != ENXIO && errno != EISDIR && errno != ENOTDIR) {
            error = errno;
            break;
        }
        error = errno;
        if (::fstatat(_handle->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Once the thing is moved, the next pass creates the file under the freed name.
        if (!setAsideAt(_handle->fd, _handle->path, name, kind(st), _handle->report))
            break;
    }
    if (why)
        *why = joined(_handle->path, name) + ": " + (error ? errorText(error) : std::string("not a file of ours"));
    return -1;
}

int Folder::createTemporary(const std::string &prefix, int mode, std::string *name, std::string *why) const
{
    if (!isOpen()) {
        if (why)
            *why = prefix + ": its folder is not open";
        return -1;
    }
    int error = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string candidate = prefix + "." + randomSuffix();
        // O_EXCL makes the open fail when anything has this name, a link included, so the file is
        // certainly new and needs no check afterwards. The caller owns the descriptor and closes
        // it.
        const int fd = ::openat(_handle->fd, candidate.c_str(),
            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode_t(mode));
        if (fd >= 0) {
            share(fd, _handle->st);
            if (name)
                *name = candidate;
            return fd;
        }
        error = errno;
        if (error != EEXIST)
            break;
    }
    if (why)
        *why = joined(_handle->path, prefix) + ".*: " + errorText(error);
    return -1;
}

bool Folder::replace(const std::string &from, const std::string &to, std::string *why) const
{
    if (!isOpen())
        return false;
    int error = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat st;
        // A plain file at the target is left for renameat() to replace in one step; moving it away
        // first would leave a moment without any file under the name.
        if (::fstatat(_handle->fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && classify(st) != Entry::File
            && !setAsideAt(_handle->fd, _handle->path, to, kind(st), _handle->report)) {
            error = EEXIST;
            break;
        }
        if (::renameat(_handle->fd, from.c_str(), _handle->fd, to.c_str()) == 0)
            return true;
        error = errno;
        // These errors mean that something appeared at the target after the check above, so the
        // next pass checks again. Others, such as a missing source, end the loop.
        if (error != EISDIR && error != ENOTEMPTY && error != EEXIST && error != ENOTDIR)
            break;
    }
    if (why)
        *why = "cannot rename " + joined(_handle->path, from) + " to " + to + " (" + errorText(error) + ")";
    return false;
}

bool Folder::remove(const std::string &name) const
{
    if (!isOpen())
        return false;
    if (::unlinkat(_handle->fd, name.c_str(), 0) == 0 || errno == ENOENT)
        return true;
    // Linux answers EISDIR for a folder and POSIX allows EPERM, but EPERM can also mean plain
    // refusal, so the entry's type decides.
    if (errno == EISDIR || errno == EPERM) {
        struct stat st;
        if (::fstatat(_handle->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            return setAsideAt(_handle->fd, _handle->path, name, kind(st), _handle->report);
    }
    return false;
}

bool Folder::setAside(const std::string &name, const char *what) const
{
    return isOpen() && setAsideAt(_handle->fd, _handle->path, name, what, _handle->report);
}

bool Folder::removeTree(const std::string &name) const
{
    return isOpen() && removeTreeAt(_handle->fd, name.c_str(), 0);
}

std::vector<std::string> Folder::names() const
{
    // Empty both for an empty folder and for one that cannot be read. The order is whatever
    // readdir() gives.
    std::vector<std::string> out;
    if (!isOpen())
        return out;
    // A fresh descriptor, because closedir() closes the one it was given and the Handle must keep
    // its own; it also starts reading at the first entry each time.
    const int fd = ::openat(_handle->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return out;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return out;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            out.push_back(name);
    }
    ::closedir(dir);
    return out;
}

bool Folder::sync() const
{
    // Without this a finished rename may be lost in a power cut, even when the file's contents had
    // reached the disk.
    return isOpen() && ::fsync(_handle->fd) == 0;
}

} // namespace LauncherSync
