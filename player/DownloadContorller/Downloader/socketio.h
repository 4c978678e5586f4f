#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The socket calls the block-reading HTTP client makes, one implementation
// per OS. A socket is the HTTP library's connected socket (an int here, a
// SOCKET on Windows), passed widened to Handle.
namespace SocketIo {

using Handle = std::intptr_t;

// Whether the socket can be read (written) without blocking within
// timeoutMs; false on a timeout or an error. An interrupted wait goes on.
bool waitReadable(Handle socket, int timeoutMs);
bool waitWritable(Handle socket, int timeoutMs);

// One receive of up to `size` bytes: how many arrived, 0 once the peer has
// closed, -1 on an error.
std::ptrdiff_t receive(Handle socket, char *buffer, std::size_t size);

// One send: how many bytes went, -1 on an error. A peer that has gone away
// is an error here, never a signal that ends the program.
std::ptrdiff_t send(Handle socket, const char *data, std::size_t size);

// The numeric address and port of the peer (remote) or of this end; false
// when the system cannot tell.
bool address(Handle socket, bool remote, std::string &ip, int &port);

} // namespace SocketIo
