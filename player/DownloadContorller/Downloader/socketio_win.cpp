/*
 * Makes the socket calls through Winsock, which the process must have started before. Handles are
 * cast back to SOCKET, lengths are cut to what an int holds, and SOCKET_ERROR becomes -1. Nothing
 * is kept between calls.
 */
#include "socketio.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace SocketIo {

namespace {
bool waitFor(Handle socket, short events, int timeoutMs)
{
    WSAPOLLFD fd {};
    fd.fd = static_cast<SOCKET>(socket);
    fd.events = events;
    // WSAPoll gives 0 on a timeout and a negative value on failure, so both read as not ready.
    return ::WSAPoll(&fd, 1, timeoutMs) > 0;
}

// Winsock takes lengths as int: 3 GiB cast directly would turn negative, so it becomes 2147483647
// and the call moves fewer bytes than asked.
int chunk(std::size_t size)
{
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}
} // namespace

bool waitReadable(Handle socket, int timeoutMs)
{
    return waitFor(socket, POLLRDNORM, timeoutMs);
}

bool waitWritable(Handle socket, int timeoutMs)
{
    return waitFor(socket, POLLWRNORM, timeoutMs);
}

std::ptrdiff_t receive(Handle socket, char *buffer, std::size_t size)
{
    const int received = ::recv(static_cast<SOCKET>(socket), buffer, chunk(size), 0);
    return received == SOCKET_ERROR ? -1 : received;
}

// Windows raises no signal for a closed peer: the send fails.
std::ptrdiff_t send(Handle socket, const char *data, std::size_t size)
{
    const int sent = ::send(static_cast<SOCKET>(socket), data, chunk(size), 0);
    return sent == SOCKET_ERROR ? -1 : sent;
}

bool address(Handle socket, bool remote, std::string &ip, int &port)
{
    sockaddr_storage storage {};
    int length = sizeof(storage);
    auto *addr = reinterpret_cast<sockaddr *>(&storage);
    const SOCKET s = static_cast<SOCKET>(socket);
    if ((remote ? ::getpeername(s, addr, &length) : ::getsockname(s, addr, &length)) != 0)
        return false;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    // The output arguments are written only after this succeeds, so a false return leaves them
    // untouched.
    if (::getnameinfo(addr, length, host, sizeof(host), service, sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return false;
    ip = host;
    port = std::atoi(service);
    return true;
}

} // namespace SocketIo
