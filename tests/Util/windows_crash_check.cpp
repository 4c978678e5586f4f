// Windows check of the crash handler seam, built with mingw-w64 and run under
// Wine by scripts/check-windows-seams.sh: crashes on purpose and leaves
// crash.dmp (a minidump, "MDMP" header) in the working directory.
#include "Util/crashhandler.h"

#include <cstdio>

int main()
{
    installPlatformCrashHandler();
    std::puts("crashing on purpose");
    std::fflush(stdout);
    volatile int *nowhere = nullptr;
    *nowhere = 1;
    return 0;
}
