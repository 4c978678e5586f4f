/*
 * Decides whether the System V segment behind a key file belongs to this account; letGo() detaches
 * without removing. ours() finds it by key, needs no attachment, and fills why only on false.
 */
#include "segmentowner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace SegmentOwner {

bool ours(const char *keyFile, std::string *why)
{
    // The key QSharedMemory's System V side uses for a native key.
    const key_t key = ::ftok(keyFile, 'Q');
    if (key == -1) {
        *why = std::string("no key: ") + std::strerror(errno);
        return false;
    }
    // Size 0 without IPC_CREAT only looks up an existing segment, never makes one.
    const int id = ::shmget(key, 0, 0);
    if (id == -1) {
        *why = std::string("segment not to be had: ") + std::strerror(errno);
        return false;
    }
    struct shmid_ds info;
    if (::shmctl(id, IPC_STAT, &info) != 0) {
        *why = std::string("segment cannot be looked at: ") + std::strerror(errno);
        return false;
    }
    const uid_t me = ::geteuid();
    // The creator counts too: IPC_SET can change uid but not cuid.
    if (info.shm_perm.uid != me || info.shm_perm.cuid != me) {
        *why = "segment of uid " + std::to_string(info.shm_perm.uid) + " (made by uid "
            + std::to_string(info.shm_perm.cuid) + ")";
        return false;
    }
    // The match is exact: 0640 is refused, and so is 0400.
    if ((info.shm_perm.mode & 0777) != 0600) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", unsigned(info.shm_perm.mode & 0777));
        *why = std::string("segment of mode ") + mode;
        return false;
    }
    return true;
}

void letGo(void *address)
{
    if (address)
        ::shmdt(address);
}

} // namespace SegmentOwner
