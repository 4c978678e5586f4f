/*
 * Makes the socket calls with POSIX poll, recv and send. Both waits share one poll helper, and a
 * call broken off by a signal (EINTR) is made again, so callers see a result or a real error.
 * Nothing is kept between calls.
 */
#include "socketio.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace SocketIo {

namespace {
bool waitFor(Handle socket, short events, int timeoutMs)
{
    pollfd fd { static_cast<int>(socket), events, 0 };
    int ready;
    do {
        // Each retry starts the full timeout again: with 2000 ms, a signal after 1500 ms allows
        // 3500 ms in all.
        ready = ::poll(&fd, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // A hang-up or socket error counts as ready too; the receive or send that follows reports it.
    return ready > 0;
}
} // namespace

bool waitReadable(Handle socket, int timeoutMs)
{
    return waitFor(socket, POLLIN, timeoutMs);
}

bool waitWritable(Handle socket, int timeoutMs)
{
    return waitFor(socket, POLLOUT, timeoutMs);
}

std::ptrdiff_t receive(Handle socket, char *buffer, std::size_t size)
{
    ssize_t received;
    do {
        received = ::recv(static_cast<int>(socket), buffer, size, 0);
    } while (received < 0 && errno == EINTR);
    return received;
}

std::ptrdiff_t send(Handle socket, const char *data, std::size_t size)
{
    ssize_t sent;
    do {
        sent = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

bool address(Handle socket, bool remote, std::string &ip, int &port)
{
    sockaddr_storage storage {};
    socklen_t length = sizeof(storage);
    auto *addr = reinterpret_cast<sockaddr *>(&storage);
    const int fd = static_cast<int>(socket);
    if ((remote ? ::getpeername(fd, addr, &length) : ::getsockname(fd, addr, &length)) != 0)
        return false;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    // The numeric flags avoid a name lookup and make the service plain digits, so "443" becomes
    // 443 below.
    if (::getnameinfo(addr, length, host, sizeof(host), service, sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return false;
    ip = host;
    port = std::atoi(service);
    return true;
}

} // namespace SocketIo
