#pragma once

#include "durablesync.h"

#include <QByteArray>
#include <QString>

#include <functional>

// The one way the player uses a file in the shared state folder (play
// reports, the device store copy, task documents, the update request, the
// exit record, the loudness record, the log). Every store account can write
// that folder, so no name in it is trusted: the folder is opened through a
// descriptor (DurableSync::Folder), each file relative to it without
// following a link, and what another account planted under one of our names
// (a link, a folder, a FIFO) is set aside, logged once, and the player goes
// on with a file of its own.
//
// A write puts the bytes into a new file "<name>.tmp.<random>" beside path
// (created only where no name was, never through a link), onto the disk
// (DurableSync::file), renames it over path within the folder, and puts the
// folder's entries onto the disk too. After a power cut or a crash at any
// point, path holds either its old contents or the whole new ones, never a
// part; a leftover temporary is the only trace.
//
// One writer of a path at a time: the callers write each file from one thread
// or under their lock.
class DurableFile final
{
public:
    DurableFile() = delete;

    // The most bytes read() hands back unless told otherwise: more than any
    // state file the player writes.
    static constexpr qint64 kMaxRead = 64 * 1024 * 1024;

    // Writes bytes to path as above. On failure the temporary file is gone,
    // path is as it was, and *error (when given) says why. beforeRename, when
    // given, runs once the temporary file is on the disk (a test stops the
    // write there, as a power cut would).
    static bool write(const QString &path, const QByteArray &bytes, QString *error = nullptr,
        const std::function<void()> &beforeRename = {});
    // The contents of the regular file at path (at most maxSize bytes; *found
    // false and nothing when there is none, or only a planted thing, which
    // is set aside).
    static QByteArray read(const QString &path, bool *found = nullptr, qint64 maxSize = kMaxRead);
    // Removes path and puts the removal onto the disk. True when path is gone.
    static bool remove(const QString &path);
    // Renames path to aside (a path in the same folder) in one step, through
    // the folder's descriptor, replacing a file or a link there. A folder
    // another account planted at aside is set aside itself first, never
    // entered: emptying it by name would follow a link swapped in on the
    // way. True when what was at path is at aside then.
    static bool moveAside(const QString &path, const QString &aside);
    // The folder's entries onto the disk (a file created, renamed or removed
    // in it).
    static bool syncFolder(const QString &folder);
    // Removes what a write cut short by a crash or a power cut left beside
    // the files of folder matching nameFilter (their temporary files); run at
    // start, before anything writes them. Returns how many were removed.
    static int removeLeftovers(const QString &folder, const QString &nameFilter);
    // For a file a library opens by its name (QSettings' INI files): what
    // another account planted at path is set aside first. True when path is
    // then a regular file or missing. The library's own open comes after
    // this check; SafeIni's format refuses what was swapped in between.
    static bool checkName(const QString &path);
    // Makes the folder at path (and the folders above it) as
    // DurableSync::Folder::open with create does: a link or a file planted
    // in the way is set aside, never followed. True when it is a folder then.
    static bool makeFolder(const QString &path);
    // The folder at path, opened as DurableSync::Folder::open does, whose
    // planted things are logged once (a warning).
    static DurableSync::Folder openFolder(const QString &path, bool create, QString *error = nullptr);
};
