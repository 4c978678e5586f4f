#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// The one way the player writes a state file (play reports, the device store
// copy, task documents, the update request): the bytes go to path + ".tmp"
// in the same folder, onto the disk (DurableSync::file), are renamed over
// path, and the folder's entries go onto the disk too. After a power cut or a
// crash at any point, path holds either its old contents or the whole new
// ones, never a part; a leftover ".tmp" is the only trace.
//
// One writer of a path at a time: the callers write each file from one thread
// or under their lock.
class DurableFile final
{
public:
    DurableFile() = delete;

    // Writes bytes to path as above. On failure the temporary file is gone,
    // path is as it was, and *error (when given) says why. beforeRename, when
    // given, runs once the temporary file is on the disk (a test stops the
    // write there, as a power cut would).
    static bool write(const QString &path, const QByteArray &bytes, QString *error = nullptr,
        const std::function<void()> &beforeRename = {});
    // Removes path and puts the removal onto the disk. True when path is gone.
    static bool remove(const QString &path);
    // The folder's entries onto the disk (a file created, renamed or removed
    // in it).
    static bool syncFolder(const QString &folder);
    // Removes what a write cut short by a crash or a power cut left beside
    // the files of folder matching nameFilter (their ".tmp" files); run at
    // start, before anything writes them. Returns how many were removed.
    static int removeLeftovers(const QString &folder, const QString &nameFilter);
};
