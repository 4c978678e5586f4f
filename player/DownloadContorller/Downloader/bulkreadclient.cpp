#include "bulkreadclient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

// A connected socket as the library's Stream, reading in blocks of
// kReadBlock. Lives for one request; bytes left in the block when it ends
// are dropped, as the library's own stream drops its read-ahead (a server
// sends nothing past its answer until it is asked again).
class BulkReadClient::BlockStream final : public httplib::Stream
{
public:
    BlockStream(int sock, int readTimeoutMs, int writeTimeoutMs)
        : _sock(sock)
        , _readTimeoutMs(readTimeoutMs)
        , _writeTimeoutMs(writeTimeoutMs)
        , _block(new char[kReadBlock])
    {
    }

    bool is_readable() const override { return _begin < _end || waitFor(POLLIN, _readTimeoutMs); }
    bool is_writable() const override { return waitFor(POLLOUT, _writeTimeoutMs); }

    // Up to `size` bytes; 0 at the end of the stream, -1 on an error or when
    // nothing arrived within the read timeout.
    ssize_t read(char *ptr, size_t size) override
    {
        if (_begin == _end) {
            if (!waitFor(POLLIN, _readTimeoutMs))
                return -1;
            // A read as large as the block needs no block.
            if (size >= kReadBlock)
                return receive(ptr, size);
            const ssize_t received = receive(_block.get(), kReadBlock);
            if (received <= 0)
                return received;
            _begin = 0;
            _end = static_cast<size_t>(received);
        }
        const size_t n = std::min(size, _end - _begin);
        std::memcpy(ptr, _block.get() + _begin, n);
        _begin += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        if (!is_writable())
            return -1;
        ssize_t sent;
        do {
            // A server that has gone away is an error here, not a SIGPIPE.
            sent = ::send(_sock, ptr, size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { address(false, ip, port); }
    socket_t socket() const override { return _sock; }

private:
    bool waitFor(short events, int timeoutMs) const
    {
        pollfd fd { _sock, events, 0 };
        int ready;
        do {
            ready = ::poll(&fd, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        return ready > 0;
    }

    ssize_t receive(char *ptr, size_t size) const
    {
        ssize_t received;
        do {
            received = ::recv(_sock, ptr, size, 0);
        } while (received < 0 && errno == EINTR);
        return received;
    }

    void address(bool remote, std::string &ip, int &port) const
    {
        sockaddr_storage storage {};
        socklen_t length = sizeof(storage);
        auto *addr = reinterpret_cast<sockaddr *>(&storage);
        const int result = remote ? ::getpeername(_sock, addr, &length) : ::getsockname(_sock, addr, &length);
        if (result != 0)
            return;
        char host[NI_MAXHOST];
        if (::getnameinfo(addr, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0)
            return;
        ip = host;
        if (storage.ss_family == AF_INET)
            port = ntohs(reinterpret_cast<sockaddr_in *>(addr)->sin_port);
        else if (storage.ss_family == AF_INET6)
            port = ntohs(reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port);
    }

    const int _sock;
    const int _readTimeoutMs;
    const int _writeTimeoutMs;
    std::unique_ptr<char[]> _block;
    size_t _begin = 0;
    size_t _end = 0;
};

namespace {
int milliseconds(time_t sec, time_t usec)
{
    return static_cast<int>(sec * 1000 + usec / 1000);
}
} // namespace

BulkReadClient::BulkReadClient(const std::string &host, int port)
    : httplib::ClientImpl(host, port)
{
}

bool BulkReadClient::process_socket(const Socket &socket, std::function<bool(httplib::Stream &strm)> callback)
{
    BlockStream stream(socket.sock, milliseconds(read_timeout_sec_, read_timeout_usec_),
        milliseconds(write_timeout_sec_, write_timeout_usec_));
    return callback(stream);
}
