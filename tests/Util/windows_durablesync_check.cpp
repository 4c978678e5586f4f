// The Windows side of the durable-write seam, cross-compiled with mingw-w64
// and run under Wine by scripts/check-windows-seams.sh: a written file is put
// on the disk, and a folder needs nothing.
#include "Util/durablesync.h"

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
    const bool synced = DurableSync::file(fd);
    ::_close(fd);
    ::_unlink("durablesync.tmp");
    const bool folder = DurableSync::folder(".");
    std::printf("written %d, file synced %d, folder %d\n", written, synced, folder);
    if (!written || !synced || !folder) {
        std::puts("FAIL");
        return 1;
    }
    std::puts("OK");
    return 0;
}
