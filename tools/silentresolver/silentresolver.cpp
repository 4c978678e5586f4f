// tonvale-silent-resolver <program> [arguments...]
//
// Runs a program where every name lookup hangs: in a network and mount
// namespace of its own, with only the loopback interface up, /etc/resolv.conf
// naming 127.0.0.1, and a name server there that takes every query and never
// answers (a UDP socket nobody reads, a TCP one nobody accepts on). The
// sockets stay open in the program (they are inherited), so the silence lasts
// as long as it runs. The program replaces this one (same process id).
//
// For the tests and benchmarks of a player whose name lookups never come
// back. Needs CAP_SYS_ADMIN (root); exits with 125 and a reason when the
// namespaces are refused, 126 when the program cannot be run.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kRefused = 125;
constexpr int kCannotRun = 126;

int fail(const char *what)
{
    std::fprintf(stderr, "tonvale-silent-resolver: %s: %s\n", what, std::strerror(errno));
    return kRefused;
}

bool loopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return ok;
}

// A socket on 127.0.0.1:53 that is never read from (UDP) or accepted on
// (TCP): queries go in and nothing comes back. Left open on purpose.
bool silentServer(int type)
{
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return false;
    return type != SOCK_STREAM || ::listen(fd, 64) == 0;
}

// A resolv.conf naming the silent server, bound over the system's in this
// mount namespace only. The file itself is removed at once; the mount keeps
// it.
bool silentResolvConf()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/silent-resolv.conf.XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0)
        return false;
    const char text[] = "nameserver 127.0.0.1\n";
    const bool written = ::write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
    ::close(fd);
    const bool mounted = written && ::mount(path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    const int saved = errno;
    ::unlink(path.c_str());
    errno = saved;
    return mounted;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <program> [arguments...]\n", argv[0]);
        return 2;
    }
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return fail("network and mount namespaces refused");
    // Private first: the mount below must never reach the system's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("cannot make the mounts private");
    if (!loopbackUp())
        return fail("cannot bring up lo");
    if (!silentServer(SOCK_DGRAM) || !silentServer(SOCK_STREAM))
        return fail("cannot listen on 127.0.0.1:53");
    if (!silentResolvConf())
        return fail("cannot put a resolv.conf in place");
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "tonvale-silent-resolver: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return kCannotRun;
}
