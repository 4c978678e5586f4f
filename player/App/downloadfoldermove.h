#pragma once

class Settings;

// The music folder chosen on the settings page takes effect at the next
// start: the songs (the files named by a resource id directly in the old
// folder) are copied into the new folder and then deleted from the old one;
// nothing else in either folder is touched.
// Runs before anything reads or writes the music folder.
class DownloadFolderMove final
{
public:
    DownloadFolderMove() = delete;

    // Applies a pending move (System/DownloadTempPath) and clears it. A failed
    // copy keeps the old folder and setting, and removes what was copied.
    // Returns true when the music folder changed.
    static bool applyPending(Settings &settings);
};
