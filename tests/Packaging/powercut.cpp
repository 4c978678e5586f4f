// A power cut for the programs of a store PC under test, preloaded into them
// (LD_PRELOAD). A power cut stops every program at once, in the middle of what
// it was doing; here that is SIGKILL to the whole process group (the session's
// launcher, player and updater) in the middle of a write:
//
//   POWERCUT_MATCH  the cut comes while writing a file whose path contains this
//                   text: half of the write reaches the file, then the power is
//                   gone. Also before a file of that name is put in place by a
//                   rename or a link (a file written beside its target and moved
//                   over it is then never moved).
//   POWERCUT_SKIP   so many such writes go through first (default 0).
//   POWERCUT_ARM    the cut comes only once this file exists, so that a test
//                   chooses the moment (e.g. after the music is on disk).
//   POWERCUT_MARK   a file made just before the cut, so that a test tells the
//                   cut from a crash.
//
// Without POWERCUT_MATCH the library does nothing. It is test equipment, not
// part of any program.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kMaxFd = 4096;
// Descriptors opened on a matching path; set and read from any thread.
std::atomic<bool> gMatching[kMaxFd];
std::atomic<long> gWritesLeft { -1 };

const char *matchText()
{
    static const char *text = std::getenv("POWERCUT_MATCH");
    return text && *text ? text : nullptr;
}

bool matches(const char *path)
{
    const char *text = matchText();
    return text && path && std::strstr(path, text) != nullptr;
}

bool armed()
{
    const char *arm = std::getenv("POWERCUT_ARM");
    if (!arm || !*arm)
        return true;
    struct stat st;
    return ::stat(arm, &st) == 0;
}

[[noreturn]] void cut()
{
    if (const char *mark = std::getenv("POWERCUT_MARK")) {
        static const auto realOpen = reinterpret_cast<int (*)(const char *, int, ...)>(::dlsym(RTLD_NEXT, "open"));
        const int fd = realOpen(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::syscall(SYS_close, fd);
    }
    ::kill(0, SIGKILL);
    // Not in a group of our own (started by hand): at least this process.
    ::raise(SIGKILL);
    std::abort();
}

// True when this write is the one the power is cut in.
bool cutsNow()
{
    if (!armed())
        return false;
    long left = gWritesLeft.load();
    if (left < 0) {
        const char *skip = std::getenv("POWERCUT_SKIP");
        gWritesLeft.compare_exchange_strong(left, skip ? std::atol(skip) : 0);
    }
    return gWritesLeft.fetch_sub(1) <= 0;
}

void note(int fd, const char *path)
{
    if (fd >= 0 && fd < kMaxFd)
        gMatching[fd].store(matches(path));
}

template<typename F>
F next(const char *name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

mode_t modeOf(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    static const auto real = next<int (*)(const char *, int, ...)>("open");
    const int fd = real(path, flags, mode);
    note(fd, path);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    static const auto real = next<int (*)(const char *, int, ...)>("open64");
    const int fd = real(path, flags, mode);
    note(fd, path);
    return fd;
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    static const auto real = next<int (*)(int, const char *, int, ...)>("openat");
    const int fd = real(dirfd, path, flags, mode);
    note(fd, path);
    return fd;
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    static const auto real = next<int (*)(int, const char *, int, ...)>("openat64");
    const int fd = real(dirfd, path, flags, mode);
    note(fd, path);
    return fd;
}

ssize_t write(int fd, const void *buffer, size_t count)
{
    static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    if (fd >= 0 && fd < kMaxFd && gMatching[fd].load() && count > 0 && cutsNow()) {
        real(fd, buffer, count > 1 ? count / 2 : count);
        cut();
    }
    return real(fd, buffer, count);
}

int rename(const char *from, const char *to)
{
    static const auto real = next<int (*)(const char *, const char *)>("rename");
    if (matches(to) && cutsNow())
        cut();
    return real(from, to);
}

int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    static const auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
    if (matches(to) && cutsNow())
        cut();
    return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned flags)
{
    static const auto real = next<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
    if (matches(to) && cutsNow())
        cut();
    return real(fromDir, from, toDir, to, flags);
}

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags)
{
    static const auto real = next<int (*)(int, const char *, int, const char *, int)>("linkat");
    if (matches(to) && cutsNow())
        cut();
    return real(fromDir, from, toDir, to, flags);
}

int close(int fd)
{
    static const auto real = next<int (*)(int)>("close");
    if (fd >= 0 && fd < kMaxFd)
        gMatching[fd].store(false);
    return real(fd);
}

} // extern "C"
