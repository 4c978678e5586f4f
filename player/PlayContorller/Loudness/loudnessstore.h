#pragma once

#include "songlevel.h"

#include <QHash>
#include <QString>

// The measurements kept on disk (loudness.json beside music.ini), by resource
// id. Written whole to a temporary file, synced and renamed over the old one,
// so a power cut leaves the old record or the new one. A record that cannot
// be read is set aside as loudness.json.corrupt and the files are measured
// again. Not thread-safe: its owner guards it.
class LoudnessStore
{
public:
    explicit LoudnessStore(const QString &path);

    QString path() const { return _path; }
    // Reads the record; a damaged one is set aside (logged) and the store
    // starts empty. A missing one is an empty store.
    void load();
    // False when the record cannot be written (logged).
    bool save() const;

    // The measurement of id when its file still has that size.
    bool find(int id, qint64 size, SongLevel &level) const;
    void put(int id, const SongLevel &level);
    int count() const { return _levels.size(); }

private:
    void setAside(const QString &why);

    const QString _path;
    QHash<int, SongLevel> _levels;
};
