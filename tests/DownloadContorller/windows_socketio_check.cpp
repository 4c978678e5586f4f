// The Windows side of the download client's socket seam, cross-compiled with
// mingw-w64 and run under Wine by scripts/check-windows-seams.sh: waiting
// with a timeout, receiving, sending, the two ends' addresses and the end of
// the stream, over a loopback connection.
#include "DownloadContorller/Downloader/socketio.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
int failures = 0;

// Prints the outcome and goes on after a failure, so that one run shows the result of the later
// checks as well. The count kept here decides main's exit code.
void check(bool ok, const char *what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what);
    if (!ok)
        ++failures;
}
} // namespace

int main()
{
    WSADATA wsa;
    // Winsock refuses socket calls until WSAStartup has succeeded, so this comes first.
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        std::puts("FAIL: WSAStartup");
        return 1;
    }
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(at);
    // The port in at is still 0, so bind picks a free one. getsockname writes it back into at,
    // which the connect below then uses as its target.
    if (::bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0 || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&at), &length) != 0) {
        std::puts("FAIL: cannot listen on 127.0.0.1");
        return 1;
    }
    const int listenPort = ntohs(at.sin_port);
    SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The backlog of listen takes the connection before accept is called, so one thread can set up
    // both ends.
    if (::connect(client, reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0) {
        std::puts("FAIL: cannot connect");
        return 1;
    }
    SOCKET server = ::accept(listener, nullptr, nullptr);
    const auto handle = static_cast<SocketIo::Handle>(client);

    const auto before = std::chrono::steady_clock::now();
    check(!SocketIo::waitReadable(handle, 200), "nothing to read: the wait times out");
    const auto waited
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
    // Only a lower bound, 50 ms under the 200 asked for: coarse timers pass, and a slow machine
    // cannot fail it.
    check(waited >= 150, "the wait lasted about its timeout");
    check(SocketIo::waitWritable(handle, 200), "a connected socket can be written");

    ::send(server, "hello", 5, 0);
    check(SocketIo::waitReadable(handle, 2000), "sent data makes it readable");
    char buffer[64] = {};
    check(SocketIo::receive(handle, buffer, sizeof(buffer)) == 5 && std::memcmp(buffer, "hello", 5) == 0,
        "receive gives the bytes sent");

    check(SocketIo::send(handle, "ping", 4) == 4, "send reports the bytes sent");
    char echo[8] = {};
    check(::recv(server, echo, sizeof(echo), 0) == 4 && std::memcmp(echo, "ping", 4) == 0, "the peer got them");

    std::string ip;
    int port = 0;
    check(SocketIo::address(handle, true, ip, port) && ip == "127.0.0.1" && port == listenPort,
        "remote address and port");
    // Cleared so that the remote end's values cannot satisfy the next check.
    ip.clear();
    port = 0;
    check(SocketIo::address(handle, false, ip, port) && ip == "127.0.0.1" && port > 0 && port != listenPort,
        "local address and port");

    ::closesocket(server);
    check(SocketIo::waitReadable(handle, 2000), "a closed peer makes it readable");
    // The five bytes of "hello" were already taken above, so the 0 can only mean the end of the
    // stream.
    check(SocketIo::receive(handle, buffer, sizeof(buffer)) == 0, "and receive says the stream has ended");

    ::closesocket(client);
    ::closesocket(listener);
    ::WSACleanup();
    std::puts(failures == 0 ? "OK" : "FAIL");
    return failures == 0 ? 0 : 1;
}
