#include "filesizelimit.h"

// Windows limits no process's file sizes (quotas are per account and volume).
bool FileSizeLimit::supported()
{
    return false;
}

FileSizeLimit::FileSizeLimit(long long) { }

FileSizeLimit::~FileSizeLimit() = default;
