#pragma once

// Making a write survive a power cut, one implementation per OS. Both return
// false when the system refused; the data may then be lost on a power cut
// but is still there for this process.
namespace DurableSync {

// Puts the contents of the open file fd on the disk (a C runtime descriptor,
// as QFile::handle gives).
bool file(int fd);

// Puts a folder's entries (a file created, renamed or removed in it) on the
// disk. Windows keeps them with the rename itself: nothing to do there.
bool folder(const char *path);

} // namespace DurableSync
