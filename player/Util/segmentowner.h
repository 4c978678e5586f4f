#pragma once

#include <string>

// Whether the System V segment behind a QSharedMemory native key is this
// account's own, one implementation per OS (the launcher keeps its own copy;
// the programs share no code). The key is ftok(key file, 'Q'): its file sits
// in the private run-time folder, but the number itself is small and
// guessable (the folder's device and the file's inode), so another account
// can make a segment under it first. Such a segment is never used: this
// player would beat into a stranger's segment, which can clear its pid and
// have it killed as hung.
namespace LauncherSegmentOwner {

// True when the segment of keyFile exists, its owner and creator are this
// account and its mode is 0600. Windows names its sections per session and
// guards them with the session's access list: true there.
bool ours(const char *keyFile, std::string *why);

// Unmaps a segment attached at address that is not ours, without what
// QSharedMemory::detach does after (removing the segment and its key file
// when nobody else holds it): that is not ours to do. The QSharedMemory may
// be destroyed afterwards; its own detach then finds nothing to do.
void letGo(void *address);

} // namespace LauncherSegmentOwner
