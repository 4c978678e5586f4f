// Crashes on purpose after installing the crash handler and opening its
// report in logs/ of the working directory (the child's state folder), so the
// test can read the report it leaves behind. Without an argument on the main thread;
// --remove-cwd after removing its working directory; --malloc-held while
// another thread holds the allocator's lock (where a handler that allocates
// would wait for ever); --overflow-thread by a stack overflow on a thread the
// player's way of starting threads prepared; --no-crash ends in order.
#include "Util/util.h"

#include <QDir>
#include <QThread>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <mutex>

namespace {
std::mutex g_mutex;
std::condition_variable g_changed;
bool g_lockHeld = false;

// The write function of the stream malloc_stats prints to: it runs while
// malloc_stats holds the main arena's lock, says so, and never returns.
ssize_t holdOnWrite(void *, const char *, size_t)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    g_lockHeld = true;
    g_changed.notify_all();
    g_changed.wait(lock, [] { return false; });
    return 0;
}

// Holds the allocator's lock from now on, on another thread.
void holdMallocLock()
{
    cookie_io_functions_t functions {};
    functions.write = holdOnWrite;
    FILE *stream = fopencookie(nullptr, "w", functions);
    setvbuf(stream, nullptr, _IONBF, 0);
    stderr = stream;
    auto *holder = QThread::create([] { malloc_stats(); });
    holder->start();
    std::unique_lock<std::mutex> lock(g_mutex);
    g_changed.wait(lock, [] { return g_lockHeld; });
}

} // namespace

extern "C" __attribute__((noinline)) int recurseForever(int depth)
{
    volatile char frame[1024];
    frame[0] = char(depth);
    return recurseForever(depth + 1) + frame[0];
}

extern "C" __attribute__((noinline)) void deliberatelyCrash(volatile int *where)
{
    *where = 42;
}

int main(int argc, char *argv[])
{
    Util::installCrashHandler();
    if (!Util::openCrashReport(QDir::currentPath() + QStringLiteral("/logs")))
        return 3;
    const char *mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "--no-crash") == 0) {
        Util::releaseCrashReport();
        return 0;
    }
    if (std::strcmp(mode, "--remove-cwd") == 0)
        QDir(QDir::currentPath()).removeRecursively();
    if (std::strcmp(mode, "--malloc-held") == 0)
        holdMallocLock();
    if (std::strcmp(mode, "--overflow-thread") == 0) {
        QThread *thread = QThread::create([] { recurseForever(0); });
        Util::prepareCrashHandler(thread);
        thread->start();
        thread->wait();
    }
    volatile int *nowhere = nullptr;
    deliberatelyCrash(nowhere);
    std::puts("still alive");
    return 0;
}
