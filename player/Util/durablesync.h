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

// Renames from over to (UTF-16 paths), replacing a file already there in one
// step: at every moment to names the old file or the new one. Through to
// the disk on Windows (write-through); on Linux folder() puts the rename on
// the disk.
bool replace(const char16_t *from, const char16_t *to);

} // namespace DurableSync
