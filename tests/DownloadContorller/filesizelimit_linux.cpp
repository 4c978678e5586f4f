/*
 * Lowers the process's soft RLIMIT_FSIZE on construction and restores it, with the old SIGXFSZ
 * handler, on destruction. Instances must end in reverse order, since each one restores what it
 * found.
 */
#include "filesizelimit.h"

#include <csignal>
#include <sys/resource.h>

bool FileSizeLimit::supported()
{
    return true;
}

FileSizeLimit::FileSizeLimit(long long bytes)
{
    struct rlimit limit
    {
    };
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return;
    _previous = limit.rlim_cur;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    // A write past the limit fails with EFBIG instead of ending the process.
    _previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Fails if bytes exceeds the hard limit; the destructor then changes nothing.
    _applied = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    if (!_applied)
        std::signal(SIGXFSZ, _previousHandler);
}

FileSizeLimit::~FileSizeLimit()
{
    if (!_applied)
        return;
    struct rlimit limit
    {
    };
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(_previous);
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, _previousHandler);
}
