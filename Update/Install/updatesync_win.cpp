/*
 * Maps the sync and rename operations to the C runtime and the Windows API, converting UTF-8 paths
 * to UTF-16 on the way.
 */
#include "updatesync.h"

#include <io.h>
#include <string>
#include <windows.h>

namespace UpdateSync {

namespace {

std::wstring wide(const char *utf8)
{
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (size <= 0)
        return std::wstring();
    std::wstring out(static_cast<size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &out[0], size);
    // Length -1 makes the reported size include the terminating null: "abc" gives 4, cut back to 3
    // here. A failed conversion returns an empty string, which replace() refuses.
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

} // namespace

bool file(int fd)
{
    return ::_commit(fd) == 0;
}

bool folder(const char *)
{
    return true;
}

bool replace(const char *from, const char *to)
{
    const std::wstring source = wide(from);
    const std::wstring target = wide(to);
    if (source.empty() || target.empty())
        return false;
    return ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

} // namespace UpdateSync
