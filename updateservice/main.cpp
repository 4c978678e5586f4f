// The root update service of a package install, started by
// tonvale-update.service whenever tonvale-update.path sees a request in the
// state folder (see updateservice.h). Every step and every refusal goes to
// stdout/stderr: the journal (journalctl -u tonvale-update).
//
// Usage: tonvale-update-service [--root=DIR]
//   --root=DIR is for tests only: the package is installed in the throwaway
//   root DIR (dpkg and dpkg-query --root, maintainer scripts without chroot,
//   the dependencies not checked); every path is then taken inside DIR,
//   including the key override DIR/etc/tonvale/update-key.pem.
#include "updateservice.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char *argv[])
{
    std::string root;
    if (argc > 2 || (argc == 2 && std::strncmp(argv[1], "--root=/", 8) != 0)) {
        std::cerr << "usage: " << argv[0] << " [--root=DIR]" << std::endl;
        return 2;
    }
    if (argc == 2)
        root = argv[1] + 7;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    // The tools it runs are the system's, and speak plainly.
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ::setenv("LC_ALL", "C", 1);
    std::signal(SIGPIPE, SIG_IGN);
    UpdateService service(root);
    return service.run();
}
