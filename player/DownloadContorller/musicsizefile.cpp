#include "musicsizefile.h"

MusicSizeFile::MusicSizeFile(const QString &path)
    : _settings(path, QSettings::IniFormat)
{
}

QString MusicSizeFile::key(int id)
{
    return QStringLiteral("%1/size").arg(id);
}

int MusicSizeFile::getMusicSize(int id) const
{
    std::lock_guard<std::mutex> locker(_lock);
    return static_cast<int>(_settings.value(key(id), 0).toULongLong());
}

void MusicSizeFile::setMusicSize(int id, int size)
{
    std::lock_guard<std::mutex> locker(_lock);
    _settings.setValue(key(id), size);
    _settings.sync();
}

QString MusicSizeFile::path() const
{
    return _settings.fileName();
}
