/*
 * Carries a stop signal out of the handler and into the event loop: onSignal() writes to one end
 * of a socket pair, and a notifier on the other end wakes the loop, where onStop runs as ordinary
 * code. The constructor builds this path before it installs the handlers, and the destructor takes
 * the handlers away before it closes the path.
 */
#include "stopsignals.h"

#include <QDebug>
#include <QSocketNotifier>

#include <array>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The write end of the pipe from the signal handler to the event loop. A
// signal handler may only do async-signal-safe things: it writes the signal
// number as one byte and returns.
int s_writeFd = -1;

void onSignal(int signal)
{
    // write() may change errno, which the interrupted code may be about to read.
    const int savedErrno = errno;
    const char byte = static_cast<char>(signal);
    if (s_writeFd >= 0)
        (void)::write(s_writeFd, &byte, 1);
    errno = savedErrno;
}

constexpr std::array<int, 3> kSignals { SIGTERM, SIGINT, SIGHUP };
} // namespace

struct StopSignals::Private
{
    std::array<int, 2> fds { -1, -1 };
    QSocketNotifier *notifier = nullptr;
    std::array<struct sigaction, kSignals.size()> previous {};
    bool active = false;
};

StopSignals::StopSignals(std::function<void(int)> onStop, QObject *parent)
    : QObject(parent)
    , _d(std::make_unique<Private>())
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, _d->fds.data()) != 0) {
        qWarning() << "stop signals not handled: socketpair failed, errno" << errno;
        return;
    }
    ::fcntl(_d->fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(_d->fds[1], F_SETFL, O_NONBLOCK);
    s_writeFd = _d->fds[0];
    _d->notifier = new QSocketNotifier(_d->fds[1], QSocketNotifier::Read, this);
    connect(_d->notifier, &QSocketNotifier::activated, this, [this, onStop = std::move(onStop)] {
        char byte = 0;
        if (::read(_d->fds[1], &byte, 1) != 1)
            return;
        // Through unsigned char, so the number cannot turn negative; SIGINT (2) gives exit code
        // 130.
        const int signal = static_cast<unsigned char>(byte);
        qInfo() << "stop signal" << signal;
        if (onStop)
            onStop(128 + signal);
    });

    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        ::sigaction(kSignals[i], &action, &_d->previous[i]);
    _d->active = true;
}

StopSignals::~StopSignals()
{
    // Without a completed constructor, previous is still all zeros, and restoring it would reset
    // the signals to their default action.
    if (_d->active) {
        for (std::size_t i = 0; i < kSignals.size(); ++i)
            ::sigaction(kSignals[i], &_d->previous[i], nullptr);
    }
    s_writeFd = -1;
    // The notifier goes before the descriptor it watches is closed.
    delete _d->notifier;
    for (int fd : _d->fds) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool StopSignals::isActive() const
{
    return _d->active;
}
