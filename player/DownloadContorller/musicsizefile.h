#pragma once

#include <QSettings>
#include <QString>
#include <mutex>

// The bookkeeping file music.ini: one group per resource id holding "size",
// the byte length of the complete file. The scan of the download controller
// reads it while downloaders record fresh downloads on their own threads, so
// every access to the one QSettings object goes through the lock.
class MusicSizeFile final
{
    Q_DISABLE_COPY(MusicSizeFile)

public:
    explicit MusicSizeFile(const QString &path);

    // The recorded size of resource `id`; 0 when none is recorded.
    int getMusicSize(int id) const;
    // Records the size and writes it to disk at once, so a crash after a
    // download does not make the next scan throw the file away.
    void setMusicSize(int id, int size);

    QString path() const;

private:
    static QString key(int id);

    mutable std::mutex _lock;
    QSettings _settings;
};
