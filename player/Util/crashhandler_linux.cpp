#include "crashhandler.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

// A crash can happen anywhere, also inside malloc or while another thread
// holds the allocator's or stdio's lock. The handler therefore does only what
// is safe in a signal handler: the report file is opened before any crash,
// and the handler writes into it with write(2) alone (fixed texts, numbers it
// formats itself, the frames through backtrace_symbols_fd, which neither
// allocates nor locks once backtrace has been called once), then ends the
// process. Names in the frames are those the program exports (the player is
// linked with its symbols exported for this).
namespace {
const int kFatalSignals[] = { SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP };
constexpr int kMaxFrames = 64;
// Enough for the handler and backtrace_symbols_fd, with room to spare.
constexpr size_t kAltStackSize = 256 * 1024;

volatile sig_atomic_t g_reportFd = -1;
// Whether this process made the file, and where it is.
bool g_reportCreated = false;
char g_reportPath[4096];
void *g_frames[kMaxFrames];
volatile sig_atomic_t g_entered = 0;

void writeAll(int fd, const char *text, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written <= 0) {
            if (written < 0 && errno == EINTR)
                continue;
            return;
        }
        text += written;
        length -= size_t(written);
    }
}

void writeText(int fd, const char *text)
{
    size_t length = 0;
    while (text[length] != '\0')
        ++length;
    writeAll(fd, text, length);
}

void writeNumber(int fd, std::uint64_t value, unsigned base)
{
    char digits[24];
    int at = int(sizeof digits);
    do {
        digits[--at] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0 && at > 0);
    if (base == 16)
        writeText(fd, "0x");
    writeAll(fd, digits + at, sizeof digits - size_t(at));
}

const char *signalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGABRT:
        return "SIGABRT";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGSYS:
        return "SIGSYS";
    case SIGTRAP:
        return "SIGTRAP";
    default:
        return "?";
    }
}

void writeReport(int fd, int signal, siginfo_t *info, void *ucontext)
{
    // A report of an earlier crash in the same file is replaced.
    ::ftruncate(fd, 0);
    ::lseek(fd, 0, SEEK_SET);
    writeText(fd, "Tonvale crash report\nsignal: ");
    writeNumber(fd, std::uint64_t(signal), 10);
    writeText(fd, " (");
    writeText(fd, signalName(signal));
    writeText(fd, ")\nfaulting address: ");
    writeNumber(fd, std::uint64_t(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr)), 16);
    writeText(fd, "\npid: ");
    writeNumber(fd, std::uint64_t(::getpid()), 10);
    writeText(fd, "\nthread: ");
    writeNumber(fd, std::uint64_t(::syscall(SYS_gettid)), 10);
    auto *context = static_cast<ucontext_t *>(ucontext);
#if defined(__x86_64__)
    if (context) {
        writeText(fd, "\ninstruction: ");
        writeNumber(fd, std::uint64_t(context->uc_mcontext.gregs[REG_RIP]), 16);
    }
#elif defined(__aarch64__)
    if (context) {
        writeText(fd, "\ninstruction: ");
        writeNumber(fd, std::uint64_t(context->uc_mcontext.pc), 16);
    }
#else
    (void)context;
#endif
    writeText(fd, "\n\nstack (innermost first, from the handler):\n");
    const int frames = ::backtrace(g_frames, kMaxFrames);
    ::backtrace_symbols_fd(g_frames, frames, fd);
    ::fsync(fd);
}

void crashHandler(int signal, siginfo_t *info, void *ucontext)
{
    // A second thread crashing meanwhile, or a fault inside the report, must
    // not start another report over this one.
    if (g_entered == 0) {
        g_entered = 1;
        if (g_reportFd >= 0)
            writeReport(int(g_reportFd), signal, info, ucontext);
    }
    // The default action, so that the process ends the way it would have
    // without us (the launcher sees a crash); _exit when it does not.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

// The alternate stack of one thread, made when it starts and given back when
// it ends.
struct ThreadAltStack
{
    void *memory = MAP_FAILED;

    ThreadAltStack()
    {
        memory = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return;
        stack_t stack;
        std::memset(&stack, 0, sizeof stack);
        stack.ss_sp = memory;
        stack.ss_size = kAltStackSize;
        ::sigaltstack(&stack, nullptr);
    }
    ~ThreadAltStack()
    {
        if (memory == MAP_FAILED)
            return;
        stack_t stack;
        std::memset(&stack, 0, sizeof stack);
        stack.ss_flags = SS_DISABLE;
        ::sigaltstack(&stack, nullptr);
        ::munmap(memory, kAltStackSize);
    }
};
} // namespace

void installPlatformCrashHandler()
{
    // The first call loads the unwinder, which allocates: never in the
    // handler.
    ::backtrace(g_frames, kMaxFrames);
    preparePlatformCrashHandlerForThread();

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = crashHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals)
        ::sigaction(signal, &action, nullptr);
}

bool openPlatformCrashReport(const char *folder, int keep)
{
    releasePlatformCrashReport();
    if (std::snprintf(g_reportPath, sizeof g_reportPath, "%s/crash.dmp", folder) >= int(sizeof g_reportPath)) {
        g_reportPath[0] = '\0';
        return false;
    }
    ::mkdir(folder, 0775);
    // Everything below happens relative to the folder as it was opened, so
    // that a link put in its place meanwhile leads nowhere; names in it are
    // looked at, never followed: what stands at crash.dmp (a link too) moves
    // on as it is.
    const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        g_reportPath[0] = '\0';
        return false;
    }
    struct stat status;
    if (::fstatat(dir, "crash.dmp", &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(status.st_mode) && status.st_size == 0) {
            ::unlinkat(dir, "crash.dmp", 0);
        } else {
            char from[32];
            char to[32];
            std::snprintf(to, sizeof to, "crash-%d.dmp", keep - 1);
            ::unlinkat(dir, to, 0);
            for (int n = keep - 1; n >= 1; --n) {
                if (n == 1)
                    std::snprintf(from, sizeof from, "crash.dmp");
                else
                    std::snprintf(from, sizeof from, "crash-%d.dmp", n - 1);
                std::snprintf(to, sizeof to, "crash-%d.dmp", n);
                ::renameat(dir, from, dir, to);
            }
            if (keep <= 1)
                ::unlinkat(dir, "crash.dmp", 0);
        }
    }
    g_reportFd = ::openat(dir, "crash.dmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0664);
    ::close(dir);
    g_reportCreated = g_reportFd >= 0;
    return g_reportCreated;
}

void releasePlatformCrashReport()
{
    if (g_reportFd < 0)
        return;
    struct stat status;
    if (g_reportCreated && ::fstat(int(g_reportFd), &status) == 0 && status.st_size == 0)
        ::unlink(g_reportPath);
    // No report from here on: the handler finds no file.
    const int fd = int(g_reportFd);
    g_reportFd = -1;
    ::close(fd);
}

void preparePlatformCrashHandlerForThread()
{
    // One per thread: sigaltstack is a property of the calling thread.
    thread_local ThreadAltStack stack;
    (void)stack;
}
