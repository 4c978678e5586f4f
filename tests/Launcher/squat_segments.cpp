// Another account's attack on the launcher's segment, for the tests: makes a
// System V segment of mode 0666 under each key given (decimal), each looking
// like a launcher's (its magic and size) with a pid of 0 and a marker in its
// beat counter, then prints "squatted N" and ends. The segments stay (nobody
// removes them until the test's IPC namespace goes).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

int main(int argc, char **argv)
{
    constexpr std::uint32_t kMagic = 0x48564c54;
    constexpr size_t kSize = 64;
    int made = 0;
    for (int i = 1; i < argc; ++i) {
        const key_t key = key_t(std::strtol(argv[i], nullptr, 10));
        const int id = ::shmget(key, kSize, IPC_CREAT | IPC_EXCL | 0666);
        if (id < 0)
            continue;
        void *address = ::shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void *>(-1))
            continue;
        auto *words = static_cast<std::uint32_t *>(address);
        std::memset(address, 0, kSize);
        words[0] = kMagic;
        words[1] = std::uint32_t(kSize);
        // pid (words 2-3) stays 0; beats (words 4-5) carry a marker.
        words[4] = 0x5155415a; // "ZAUQ"
        ::shmdt(address);
        ++made;
    }
    std::printf("squatted %d\n", made);
    return made > 0 ? 0 : 1;
}
