#include "safeini.h"

#include "durablefile.h"
#include "util.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QSet>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

// A refusal repeats on every read of the name: once in the log.
void warnOnce(const QString &path)
{
    static QMutex mutex;
    static QSet<QString> warned;
    {
        QMutexLocker locker(&mutex);
        if (warned.contains(path))
            return;
        warned.insert(path);
    }
    qWarning().noquote() << QStringLiteral("not ours in the state folder: %1: not the file under its name, refused")
                                .arg(Util::logSafe(path));
}

// Whether file is what stands under its name in its folder now: opened
// there through the folder's descriptor, without following a link (a planted
// thing found there is set aside and reported; another file there is
// reported here).
bool standsUnderItsName(const QFile &file)
{
    const QFileInfo info(file.fileName());
    const DurableSync::Folder folder = DurableFile::openFolder(info.absolutePath(), false);
    if (!folder.isOpen())
        return false;
    DurableSync::Entry entry;
    const int fd = folder.openRead(QFile::encodeName(info.fileName()).toStdString(), &entry);
    if (fd < 0)
        return false;
    const bool same = SafeIni::sameFile(file, fd);
    ::close(fd);
    if (!same)
        warnOnce(file.fileName());
    return same;
}

// A private folder (mode 0700, a name nobody can guess) for the copy
// QSettings::IniFormat reads or writes: nobody else can put anything there.
QString privateCopy(QTemporaryDir &dir, const QByteArray &bytes)
{
    if (!dir.isValid())
        return QString();
    const QString path = dir.filePath(QStringLiteral("copy.ini"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

} // namespace

QSettings::Format SafeIni::registered()
{
    static const QSettings::Format format = QSettings::registerFormat(QStringLiteral("ini"), read, write);
    return format;
}

bool SafeIni::read(QIODevice &device, QSettings::SettingsMap &map)
{
    auto *file = qobject_cast<QFile *>(&device);
    if (!file)
        return false;
    if (!standsUnderItsName(*file))
        return false;
    // No more than any state file the player writes.
    const QByteArray bytes = device.read(DurableFile::kMaxRead + 1);
    if (bytes.size() > DurableFile::kMaxRead)
        return false;
    QTemporaryDir dir;
    const QString copy = privateCopy(dir, bytes);
    if (copy.isEmpty())
        return false;
    const QSettings parsed(copy, QSettings::IniFormat);
    if (parsed.status() != QSettings::NoError)
        return false;
    for (const QString &key : parsed.allKeys())
        map.insert(key, parsed.value(key));
    return true;
}

bool SafeIni::write(QIODevice &device, const QSettings::SettingsMap &map)
{
    auto *file = qobject_cast<QFileDevice *>(&device);
    if (!file)
        return false;
    const QFileInfo info(file->fileName());
    const DurableSync::Folder folder = DurableFile::openFolder(info.absolutePath(), false);
    if (!folder.isOpen())
        return false;
    const DurableSync::Entry entry = folder.inspect(QFile::encodeName(info.fileName()).toStdString());
    if (entry != DurableSync::Entry::File && entry != DurableSync::Entry::Missing) {
        // QSaveFile would replace what a link there names: set aside now,
        // the next write goes through.
        DurableFile::checkName(file->fileName());
        return false;
    }
    if (!SafeIni::inFolder(file->handle(), info.absolutePath())) {
        warnOnce(file->fileName());
        return false;
    }
    // The file as it is now (read through the folder's descriptor) seeds the
    // copy: QSettings::IniFormat keeps the order its groups have in a file,
    // and so does this.
    const QByteArray seed = DurableFile::read(file->fileName());
    QTemporaryDir dir;
    QString copy = privateCopy(dir, seed);
    if (copy.isEmpty())
        return false;
    QByteArray bytes;
    {
        QSettings serialised(copy, QSettings::IniFormat);
        if (serialised.status() != QSettings::NoError) {
            // What the file held is not INI: written from scratch.
            QFile::remove(copy);
            copy = privateCopy(dir, QByteArray());
            if (copy.isEmpty())
                return false;
        }
    }
    {
        QSettings serialised(copy, QSettings::IniFormat);
        for (const QString &key : serialised.allKeys()) {
            if (!map.contains(key))
                serialised.remove(key);
        }
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            serialised.setValue(it.key(), it.value());
        serialised.sync();
        if (serialised.status() != QSettings::NoError)
            return false;
    }
    QFile written(copy);
    if (!written.open(QIODevice::ReadOnly))
        return false;
    bytes = written.readAll();
    return device.write(bytes) == bytes.size();
}
