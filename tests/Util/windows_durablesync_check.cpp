// The Windows side of the durable-write seam, cross-compiled with mingw-w64
// and run under Wine by scripts/check-windows-seams.sh: a written file is put
// on the disk, and a folder needs nothing. Built once for the player's copy of
// the seam and once, with TONVALE_CHECK_LAUNCHER_SYNC, for the launcher's.
#ifdef TONVALE_CHECK_LAUNCHER_SYNC
#include "durablesync.h"
namespace Sync = LauncherSync;
#else
#include "Util/durablesync.h"
namespace Sync = DurableSync;
#endif

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

int main()
{
    const int fd = ::_open("durablesync.tmp", _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        std::puts("FAIL: cannot create durablesync.tmp");
        return 1;
    }
    const char text[] = "report";
    const bool written = ::_write(fd, text, sizeof text) == static_cast<int>(sizeof text);
    const bool synced = Sync::file(fd);
    ::_close(fd);
    ::_unlink("durablesync.tmp");
    const bool folder = Sync::folder(".");
    std::printf("written %d, file synced %d, folder %d\n", written, synced, folder);
    if (!written || !synced || !folder) {
        std::puts("FAIL");
        return 1;
    }
    std::puts("OK");
    return 0;
}
