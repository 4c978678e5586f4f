// The Windows side of the state-folder seam, cross-compiled with mingw-w64
// and run under Wine by scripts/check-windows-seams.sh: a temporary file is
// created under a new name, written, put on the disk and renamed over the
// old file; a file is read and appended to through the folder; a folder
// planted under a file's name is set aside and reported; names are listed.
// Built once for the player's copy of the seam, once with
// TONVALE_CHECK_LAUNCHER_SYNC for the launcher's, and once with
// TONVALE_CHECK_UPDATE_SYNC for the updater's.
#if defined(TONVALE_CHECK_LAUNCHER_SYNC)
#include "durablesync.h"
namespace Sync = LauncherSync;
#elif defined(TONVALE_CHECK_UPDATE_SYNC)
#include "Install/updatesync.h"
namespace Sync = UpdateSync;
#else
#include "Util/durablesync.h"
namespace Sync = DurableSync;
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <io.h>
#include <string>
#include <windows.h>

namespace {

bool make(const char *name, const char *contents)
{
    std::FILE *f = std::fopen(name, "wb");
    const bool made = f && std::fputs(contents, f) >= 0;
    if (f)
        std::fclose(f);
    return made;
}

std::string contents(const char *name)
{
    char buffer[64] = {};
    std::FILE *f = std::fopen(name, "rb");
    if (!f)
        return "<none>";
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    return std::string(buffer, n);
}

std::string readFd(int fd)
{
    char buffer[64] = {};
    const int n = ::_read(fd, buffer, sizeof buffer - 1);
    ::_close(fd);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

} // namespace

int main()
{
    ::CreateDirectoryW(L"statecheck", nullptr);
    std::vector<std::string> reports;
    std::string why;
    const Sync::Folder folder = Sync::Folder::open(
        "statecheck", false, [&](const std::string &what) { reports.push_back(what); }, &why);
    const bool opened = folder.isOpen();

    // A new file under a new name, over the old one.
    bool replaced = opened && make("statecheck\\state.json", "old");
    std::string temporary;
    const int fd = opened ? folder.createTemporary("state.json.tmp", 0664, &temporary, &why) : -1;
    const bool created = fd >= 0 && temporary.rfind("state.json.tmp.", 0) == 0 && temporary.size() > 20;
    const bool written = fd >= 0 && ::_write(fd, "new", 3) == 3;
    const bool synced = fd >= 0 && Sync::file(fd);
    if (fd >= 0)
        ::_close(fd);
    replaced = replaced && folder.replace(temporary, "state.json", &why) && contents("statecheck\\state.json") == "new"
        && contents(("statecheck\\" + temporary).c_str()) == "<none>";

    // Read and appended to through the folder.
    Sync::Entry entry = Sync::Entry::Failed;
    const bool read = readFd(folder.openRead("state.json", &entry)) == "new" && entry == Sync::Entry::File;
    bool appended = true;
    for (const char *line : { "one\n", "two\n" }) {
        const int log = folder.openAppend("log.txt", 0664, &why);
        appended = appended && log >= 0 && ::_write(log, line, int(std::strlen(line))) == int(std::strlen(line));
        if (log >= 0)
            ::_close(log);
    }
    appended = appended && contents("statecheck\\log.txt") == "one\ntwo\n";

    // A folder where a file belongs goes aside, and the file is made.
    ::CreateDirectoryW(L"statecheck\\planted.json", nullptr);
    const bool planted = folder.inspect("planted.json") == Sync::Entry::Folder;
    const int missing = folder.openRead("planted.json", &entry);
    const bool setAside = planted && missing < 0 && entry == Sync::Entry::Missing && reports.size() == 1
        && reports.front().find("set aside as planted.json.planted-") != std::string::npos
        && folder.inspect("planted.json") == Sync::Entry::Missing;

    const std::vector<std::string> names = folder.names();
    const bool listed = std::find(names.begin(), names.end(), "state.json") != names.end()
        && std::find(names.begin(), names.end(), "log.txt") != names.end();
    const bool removed = folder.remove("state.json") && folder.remove("log.txt") && folder.remove("state.json")
        && folder.inspect("state.json") == Sync::Entry::Missing;
    const bool flushed = folder.sync();

    std::printf("opened %d, created %d, written %d, synced %d, replaced %d, read %d, appended %d, set aside %d, "
                "listed %d, removed %d, folder %d\n",
        opened, created, written, synced, replaced, read, appended, setAside, listed, removed, flushed);
    if (!opened || !created || !written || !synced || !replaced || !read || !appended || !setAside || !listed
        || !removed || !flushed) {
        std::printf("FAIL (%s)\n", why.c_str());
        return 1;
    }
    std::puts("OK");
    return 0;
}
