#include "musicsizefile.h"

#include "Util/durablefile.h"
#include "Util/safeini.h"

#include "Util/util.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>

MusicSizeFile::MusicSizeFile(const QString &path)
    : _settings(checked(path), SafeIni::format())
{
}

QString MusicSizeFile::checked(const QString &path)
{
    Util::removeTornLockFile(path);
    // QSettings reads it by name: a link or a FIFO planted there goes first,
    // and what is checked here is read through a descriptor.
    DurableFile::checkName(path);
    bool found = false;
    const QByteArray data = DurableFile::read(path, &found);
    if (!found)
        return path;
    // Only what setMusicSize writes: "[id]" (pushed insert resources have
    // negative ids) and "size=n" lines, the last one ended, so a file cut
    // short inside a number is caught too.
    static const QRegularExpression line(QStringLiteral("^(\\[-?\\d+\\]|size=\\d+)?$"));
    bool valid = data.isEmpty() || data.endsWith('\n');
    if (valid) {
        for (const QByteArray &text : data.split('\n')) {
            if (!line.match(QString::fromLatin1(text.trimmed())).hasMatch()) {
                valid = false;
                break;
            }
        }
    }
    if (valid)
        return path;
    qWarning().noquote() << "music.ini is corrupt, sizes are checked with the server again:" << Util::logSafe(path);
    const QString aside = path + QStringLiteral(".corrupt");
    if (!DurableFile::moveAside(path, aside))
        DurableFile::remove(path);
    return path;
}

QString MusicSizeFile::key(int id)
{
    // Id 12 becomes 12/size, which QSettings stores as size in group [12].
    return QStringLiteral("%1/size").arg(id);
}

qint64 MusicSizeFile::getMusicSize(int id) const
{
    std::lock_guard<std::mutex> locker(_lock);
    bool ok = false;
    const qint64 size = _settings.value(key(id), 0).toLongLong(&ok);
    return ok && size > 0 ? size : 0;
}

void MusicSizeFile::setMusicSize(int id, qint64 size)
{
    std::lock_guard<std::mutex> locker(_lock);
    _settings.setValue(key(id), size);
    _settings.sync();
}

QString MusicSizeFile::path() const
{
    return _settings.fileName();
}
