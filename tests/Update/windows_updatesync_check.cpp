// The Windows side of the updater's durable-write seam, cross-compiled with
// mingw-w64 and run under Wine by scripts/check-windows-seams.sh: a written
// file is put on the disk, a rename replaces an existing file in one step
// (also under a name outside ASCII), and a folder needs nothing.
#include "Install/updatesync.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace {

bool writeFile(const char *name, const char *text, bool sync)
{
    const int fd = ::_open(name, _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return false;
    const int size = static_cast<int>(std::strlen(text));
    const bool written = ::_write(fd, text, size) == size;
    const bool synced = !sync || UpdateSync::file(fd);
    ::_close(fd);
    return written && synced;
}

bool fileIs(const char *name, const char *text)
{
    char buffer[64] = {};
    const int fd = ::_open(name, _O_RDONLY | _O_BINARY);
    if (fd < 0)
        return false;
    const int size = ::_read(fd, buffer, sizeof buffer - 1);
    ::_close(fd);
    return size == static_cast<int>(std::strlen(text)) && std::strcmp(buffer, text) == 0;
}

} // namespace

int main()
{
    const bool synced = writeFile("updatesync.tmp", "new", true);
    const bool old = writeFile("updatesync.target", "old", false);
    const bool replaced = UpdateSync::replace("updatesync.tmp", "updatesync.target");
    const bool content = fileIs("updatesync.target", "new");
    ::_unlink("updatesync.target");
    // "程序" in UTF-8: the program folder may have any name.
    const bool wide = writeFile("updatesync2.tmp", "x", true)
        && UpdateSync::replace("updatesync2.tmp", "updatesync-\xe7\xa8\x8b\xe5\xba\x8f.tmp");
    ::_wunlink(L"updatesync-\u7a0b\u5e8f.tmp");
    const bool folder = UpdateSync::folder(".");
    std::printf("file synced %d, replaced %d, content %d, non-ASCII target %d, folder %d\n", synced && old, replaced,
        content, wide, folder);
    if (!synced || !old || !replaced || !content || !wide || !folder) {
        std::puts("FAIL");
        return 1;
    }
    std::puts("OK");
    return 0;
}
