#pragma once

#include <httplib.h>

#include <functional>
#include <string>

// The plain-HTTP client for song downloads. It is cpp-httplib's client with
// one difference: the socket is read in large blocks.
//
// Why: the library reads a response body 4 KiB at a time, and each of those
// reads is a wait and a receive of its own (two system calls), so a song of
// 10 MiB costs some 5000 system calls, CPU taken from the music being
// played. Here one receive takes whatever the system has queued, up to
// kReadBlock, and the library's small reads are served from that block; the
// wait for data (with the read timeout) happens only when the block is used
// up. The socket calls are SocketIo's, one implementation per OS. Requests,
// answers, timeouts, keep-alive and redirects to the same server are the
// library's own; a redirect to another server goes through the library's
// ordinary client.
//
// Used like httplib::ClientImpl, on one thread at a time.
class BulkReadClient final : public httplib::ClientImpl
{
public:
    static constexpr size_t kReadBlock = 256 * 1024;

    BulkReadClient(const std::string &host, int port);

private:
    class BlockStream;

    // Hands the library a stream over the connected socket that reads in
    // blocks; called by the library for each request it sends.
    bool process_socket(const Socket &socket, std::function<bool(httplib::Stream &strm)> callback) override;
};
