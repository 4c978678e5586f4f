#pragma once

// Making the updater's writes survive a power cut, one implementation per OS
// (the player has its own; the programs share no code). All return false
// when the system refused.
namespace UpdateSync {

// Puts the contents of the open file fd on the disk (a C runtime descriptor,
// as QFile::handle gives).
bool file(int fd);

// Puts a folder's entries (a file created, renamed or removed in it) on the
// disk. Windows keeps them with the rename itself: nothing to do there.
bool folder(const char *path);

// Renames from over to in one step: a reader sees the old file or the new
// one, never none. Paths in UTF-8.
bool replace(const char *from, const char *to);

} // namespace UpdateSync
