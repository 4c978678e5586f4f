#pragma once

#include <QSettings>
#include <QString>
#include <mutex>

// The bookkeeping file music.ini: one group per resource id holding "size",
// the byte length of the complete file. The scan of the download controller
// reads it while downloaders record fresh downloads on their own threads, so
// every access to the one QSettings object goes through the lock.
//
// A file that does not read as what this class writes (a torn last line,
// stray bytes, a size that is not a number) is not trusted: it is logged,
// set aside as music.ini.corrupt and the records start empty, so every song
// is checked against the server again instead of being judged by a wrong
// size.
class MusicSizeFile final
{
    Q_DISABLE_COPY(MusicSizeFile)

public:
    explicit MusicSizeFile(const QString &path);

    // The recorded size of resource `id`; 0 when none is recorded. Sizes are
    // 64-bit: a song (or a long recording) may be 2 GiB or more.
    qint64 getMusicSize(int id) const;
    // Records the size and writes it to disk at once, so a crash after a
    // download does not make the next scan throw the file away.
    void setMusicSize(int id, qint64 size);

    QString path() const;

private:
    static QString key(int id);
    // Sets a corrupt file aside (see above) and returns `path`.
    static QString checked(const QString &path);

    mutable std::mutex _lock;
    QSettings _settings;
};
