#include "segmentowner.h"

namespace SegmentOwner {

bool ours(const char *, std::string *)
{
    // A named section lives in this session's namespace under its default
    // access list: another account's session cannot make or open it.
    return true;
}

void letGo(void *)
{
    // Never called: every section here is ours.
}

} // namespace SegmentOwner
