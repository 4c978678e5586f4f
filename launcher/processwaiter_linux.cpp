#include "processwaiter.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
bool exists(long long pid)
{
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}
} // namespace

ProcessWaiter::ProcessWaiter(long long pid)
    : _pid(pid)
    , _handle(-1)
{
    if (pid <= 0)
        return;
    // A pidfd turns readable when the process ends, whoever its parent is.
    const long fd = ::syscall(SYS_pidfd_open, pid_t(pid), 0);
    if (fd >= 0) {
        _handle = std::intptr_t(fd);
        _open = true;
        return;
    }
    // Kernels before 5.3, or a sandbox that refuses the call: fall back to
    // looking for the pid, which cannot tell a reused one apart.
    _open = errno != ESRCH && exists(pid);
}

ProcessWaiter::~ProcessWaiter()
{
    if (_handle >= 0)
        ::close(int(_handle));
}

bool ProcessWaiter::isOpen() const
{
    return _open;
}

bool ProcessWaiter::waitFor(int timeoutMs)
{
    if (!_open)
        return true;
    if (_handle >= 0) {
        pollfd ready { int(_handle), POLLIN, 0 };
        int result = 0;
        while ((result = ::poll(&ready, 1, timeoutMs)) < 0 && errno == EINTR) { }
        return result > 0;
    }
    for (int waited = 0; exists(_pid); waited += 250) {
        if (waited >= timeoutMs)
            return false;
        ::usleep(250 * 1000);
    }
    return true;
}

void ProcessWaiter::terminate()
{
    sendSignal(SIGTERM);
}

void ProcessWaiter::kill()
{
    sendSignal(SIGKILL);
}

void ProcessWaiter::sendSignal(int signal)
{
    if (!_open)
        return;
    // Through the pidfd, so that a pid reused since never gets the signal.
    if (_handle >= 0) {
        if (::syscall(SYS_pidfd_send_signal, int(_handle), signal, nullptr, 0) == 0 || errno == ESRCH)
            return;
    }
    ::kill(pid_t(_pid), signal);
}

void ProcessWaiter::wait()
{
    if (!_open)
        return;
    if (_handle >= 0) {
        pollfd ready { int(_handle), POLLIN, 0 };
        while (::poll(&ready, 1, -1) < 0 && errno == EINTR) { }
        return;
    }
    while (exists(_pid))
        ::usleep(250 * 1000);
}
