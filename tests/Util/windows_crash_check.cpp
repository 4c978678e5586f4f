// Windows check of the crash handler seam, built with mingw-w64 and run under
// Wine by scripts/check-windows-seams.sh: opens its report in logs\ of the
// working directory, crashes on purpose and leaves logs\crash.dmp (a
// minidump, "MDMP" header); run twice, the first report is logs\crash-1.dmp.
#include "Util/crashhandler.h"

#include <cstdio>

int main()
{
    installPlatformCrashHandler();
    if (!openPlatformCrashReport("logs", 5)) {
        std::puts("no report file");
        return 3;
    }
    std::puts("crashing on purpose");
    std::fflush(stdout);
    volatile int *nowhere = nullptr;
    *nowhere = 1;
    return 0;
}
