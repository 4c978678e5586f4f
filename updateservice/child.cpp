#include "child.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace RootChild {

int run(const std::vector<std::string> &argv, const Options &options)
{
    if (argv.empty())
        return -1;
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    int pipeFds[2] = { -1, -1 };
    if (options.capture && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid < 0) {
        if (options.capture) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
        return -1;
    }
    if (pid == 0) {
        // The child: only what it is given. No allocation from here on but
        // what exec does.
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(devNull, 0);
        if (options.capture)
            ::dup2(pipeFds[1], 1);
        else if (options.stdoutFd >= 0)
            ::dup2(options.stdoutFd, 1);
        else if (options.stdoutFd == -2)
            ::dup2(devNull, 1);
        if (options.fileSizeLimit > 0) {
            struct rlimit limit = { options.fileSizeLimit, options.fileSizeLimit };
            ::setrlimit(RLIMIT_FSIZE, &limit);
            // A write past it fails (curl reports a write error) instead of
            // killing the child with a core dump.
            ::signal(SIGXFSZ, SIG_IGN);
        }
        if (!options.workingFolder.empty() && ::chdir(options.workingFolder.c_str()) != 0)
            ::_exit(126);
        ::signal(SIGPIPE, SIG_DFL);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (options.capture) {
        ::close(pipeFds[1]);
        options.capture->clear();
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            const std::size_t room = options.captureCap - std::min(options.captureCap, options.capture->size());
            options.capture->append(buffer, std::min(room, std::size_t(n)));
        }
        ::close(pipeFds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace RootChild
