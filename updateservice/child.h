#pragma once

#include <cstddef>
#include <string>
#include <sys/resource.h>
#include <vector>

// Runs the tools the update service needs (curl, dpkg and its kin) as child
// processes with an argument vector: nothing is ever given to a shell.
namespace RootChild {

struct Options
{
    // Where the child writes its output: a descriptor, -1 for the service's
    // own stdout (the journal), -2 for nothing.
    int stdoutFd = -1;
    // Collects the output instead (at most captureCap bytes kept).
    std::string *capture = nullptr;
    std::size_t captureCap = 1 << 20;
    // The largest file the child may write (RLIMIT_FSIZE); 0: no limit.
    unsigned long long fileSizeLimit = 0;
    // Runs in this folder; empty: where the service runs.
    std::string workingFolder;
};

// The child's exit code; 128 + the signal when it was killed by one, -1 when
// it could not be run.
int run(const std::vector<std::string> &argv, const Options &options = {});

} // namespace RootChild
