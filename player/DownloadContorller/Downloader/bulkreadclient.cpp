#include "bulkreadclient.h"

#include "socketio.h"

#include <algorithm>
#include <cstring>
#include <memory>

// A connected socket as the library's Stream, reading in blocks of
// kReadBlock. Lives for one request; bytes left in the block when it ends
// are dropped, as the library's own stream drops its read-ahead (a server
// sends nothing past its answer until it is asked again).
class BulkReadClient::BlockStream final : public httplib::Stream
{
public:
    BlockStream(socket_t sock, int readTimeoutMs, int writeTimeoutMs)
        : _sock(sock)
        , _handle(static_cast<SocketIo::Handle>(sock))
        , _readTimeoutMs(readTimeoutMs)
        , _writeTimeoutMs(writeTimeoutMs)
        , _block(new char[kReadBlock])
    {
    }

    bool is_readable() const override { return _begin < _end || SocketIo::waitReadable(_handle, _readTimeoutMs); }
    bool is_writable() const override { return SocketIo::waitWritable(_handle, _writeTimeoutMs); }

    // Up to `size` bytes; 0 at the end of the stream, -1 on an error or when
    // nothing arrived within the read timeout.
    ssize_t read(char *ptr, size_t size) override
    {
        if (_begin == _end) {
            if (!SocketIo::waitReadable(_handle, _readTimeoutMs))
                return -1;
            // A read as large as the block needs no block.
            if (size >= kReadBlock)
                return static_cast<ssize_t>(SocketIo::receive(_handle, ptr, size));
            const std::ptrdiff_t received = SocketIo::receive(_handle, _block.get(), kReadBlock);
            if (received <= 0)
                return static_cast<ssize_t>(received);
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
        return static_cast<ssize_t>(SocketIo::send(_handle, ptr, size));
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        SocketIo::address(_handle, true, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        SocketIo::address(_handle, false, ip, port);
    }
    socket_t socket() const override { return _sock; }

private:
    const socket_t _sock;
    const SocketIo::Handle _handle;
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
