// The Windows side of the durable-write seam, cross-compiled with mingw-w64
// and run under Wine by scripts/check-windows-seams.sh: a written file is put
// on the disk, a folder needs nothing, and (the player's copy) a rename
// replaces the file there. Built once for the player's copy of the seam and
// once, with TONVALE_CHECK_LAUNCHER_SYNC, for the launcher's.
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
#include <string>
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

#ifdef TONVALE_CHECK_LAUNCHER_SYNC
    const bool replaced = true;
#else
    // The new contents replace the old under the same name.
    const auto make = [](const char *name, const char *contents) {
        std::FILE *f = std::fopen(name, "wb");
        const bool made = f && std::fputs(contents, f) >= 0;
        if (f)
            std::fclose(f);
        return made;
    };
    bool replaced = make("state.json", "old") && make("state.json.tmp", "new")
        && DurableSync::replace(u"state.json.tmp", u"state.json");
    char read[8] = {};
    if (std::FILE *f = std::fopen("state.json", "rb")) {
        replaced = replaced && std::fread(read, 1, sizeof read - 1, f) == 3 && std::string(read) == "new";
        std::fclose(f);
    } else {
        replaced = false;
    }
    std::FILE *leftover = std::fopen("state.json.tmp", "rb");
    replaced = replaced && !leftover;
    if (leftover)
        std::fclose(leftover);
    ::_unlink("state.json");
#endif
    std::printf("written %d, file synced %d, folder %d, replaced %d\n", written, synced, folder, replaced);
    if (!written || !synced || !folder || !replaced) {
        std::puts("FAIL");
        return 1;
    }
    std::puts("OK");
    return 0;
}
