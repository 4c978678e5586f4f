// Crashes on purpose after installing the crash handler, so the test can
// read the report it leaves behind.
#include "Util/util.h"

#include <QDir>
#include <cstdio>
#include <cstring>

extern "C" __attribute__((noinline)) void deliberatelyCrash(volatile int *where)
{
    *where = 42;
}

int main(int argc, char *argv[])
{
    Util::installCrashHandler();
    if (argc > 1 && std::strcmp(argv[1], "--remove-cwd") == 0)
        QDir(QDir::currentPath()).removeRecursively();
    volatile int *nowhere = nullptr;
    deliberatelyCrash(nowhere);
    std::puts("still alive");
    return 0;
}
