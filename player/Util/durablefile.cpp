/*
 * Works on files in a folder that other accounts can write: a full path is split into its folder
 * and its last name, the folder is opened once through openFolder(), and the work is then done on
 * bare names relative to that DurableSync::Folder. openFolder() also hands reportOnce() to the
 * folder as its reporter. write() goes through a temporary file, a disk sync and a rename, in that
 * order, and the calls that change entries sync the folder afterwards. The only state kept between
 * calls is the set of texts already logged.
 */
#include "durablefile.h"

#include "util.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

namespace {

// Each planted thing once in the log: a refusal repeats on every use of the
// name, a setting aside names its new place.
void reportOnce(const std::string &what)
{
    static QMutex mutex;
    static QSet<QString> reported;
    const QString text = QString::fromStdString(what);
    {
        // The lock covers only the lookup and the insert. It is dropped before the warning is
        // printed, so a message handler that comes back here does not block on the same mutex.
        QMutexLocker locker(&mutex);
        if (reported.contains(text))
            return;
        reported.insert(text);
    }
    qWarning().noquote() << QStringLiteral("not ours in the state folder: %1").arg(Util::logSafe(text));
}

std::string local(const QString &text)
{
    return QFile::encodeName(text).toStdString();
}

QString folderOf(const QString &path)
{
    // Works on the text of the path: "/a/b/c.json" gives the folder "/a/b", and nameOf() gives
    // "c.json". A relative path is taken from the current directory.
    return QFileInfo(path).absolutePath();
}

std::string nameOf(const QString &path)
{
    return local(QFileInfo(path).fileName());
}

} // namespace

DurableSync::Folder DurableFile::openFolder(const QString &path, bool create, QString *error)
{
    std::string why;
    DurableSync::Folder folder = DurableSync::Folder::open(local(path), create, reportOnce, &why);
    // *error is touched only on failure. The folder is returned either way, so callers check
    // isOpen() before using it.
    if (!folder.isOpen() && error)
        *error = QFile::decodeName(why.c_str());
    return folder;
}

bool DurableFile::makeFolder(const QString &path)
{
    return openFolder(path, true).isOpen();
}

bool DurableFile::write(
    const QString &path, const QByteArray &bytes, QString *error, const std::function<void()> &beforeRename)
{
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    QString why;
    // The folder is not created here; a missing one makes the write fail.
    const DurableSync::Folder folder = openFolder(folderOf(path), false, &why);
    if (!folder.isOpen())
        return fail(why);
    const std::string name = nameOf(path);
    std::string temporary;
    std::string systemWhy;
    const int fd = folder.createTemporary(name + ".tmp", 0664, &temporary, &systemWhy);
    if (fd < 0)
        return fail(QFile::decodeName(systemWhy.c_str()));
    // From here on the temporary file exists, so later failures must leave through this lambda
    // rather than fail(), or the file would stay behind.
    const auto failAfterCreate = [&](const QString &text) {
        folder.remove(temporary);
        return fail(text);
    };
    {
        // The inner scope closes the descriptor before the rename below; Windows can refuse to
        // rename a file that is still open.
        QFile file;
        if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
            return failAfterCreate(QStringLiteral("%1: cannot be written").arg(path));
        }
        // QFile buffers, so a full disk may show up only in flush(). The flush must also precede
        // the sync, which covers only what has reached the system.
        if (file.write(bytes) != bytes.size() || !file.flush())
            return failAfterCreate(QStringLiteral("%1: %2").arg(path, file.errorString()));
        if (!DurableSync::file(file.handle()))
            return failAfterCreate(QStringLiteral("the system did not put the file on the disk"));
    }
    if (beforeRename)
        beforeRename();
    if (!folder.replace(temporary, name, &systemWhy))
        return failAfterCreate(QFile::decodeName(systemWhy.c_str()));
    // What an earlier version's interrupted write left under the old fixed
    // name goes with the next write.
    if (folder.inspect(name + ".tmp") == DurableSync::Entry::File)
        folder.remove(name + ".tmp");
    folder.sync();
    return true;
}

QByteArray DurableFile::read(const QString &path, bool *found, qint64 maxSize)
{
    // Set first, so that the early returns below report nothing found.
    if (found)
        *found = false;
    const DurableSync::Folder folder = openFolder(folderOf(path), false);
    if (!folder.isOpen())
        return QByteArray();
    DurableSync::Entry entry;
    const int fd = folder.openRead(nameOf(path), &entry);
    if (fd < 0)
        return QByteArray();
    QFile file;
    QByteArray bytes;
    // With maxSize 40, a file of 100 bytes gives its first 40. An empty file gives no bytes but
    // still sets *found, which tells it apart from a missing one.
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        // read() makes room for all it is allowed first: no more than the
        // file holds.
        bytes = file.read(qMin(maxSize, qMax<qint64>(file.size(), 1)));
        if (found)
            *found = true;
    }
    return bytes;
}

bool DurableFile::remove(const QString &path)
{
    const DurableSync::Folder folder = openFolder(folderOf(path), false);
    // When the folder does not exist, path is gone as well, which counts as success. A folder that
    // exists but could not be opened is a failure.
    if (!folder.isOpen())
        return !QFileInfo::exists(folderOf(path));
    const bool removed = folder.remove(nameOf(path));
    folder.sync();
    return removed;
}

bool DurableFile::moveAside(const QString &path, const QString &aside)
{
    // The rename works within one open folder. The folders are compared as text, so two spellings
    // of one folder through a link count as different.
    if (folderOf(aside) != folderOf(path))
        return false;
    const DurableSync::Folder folder = openFolder(folderOf(path), false);
    if (!folder.isOpen() || !folder.replace(nameOf(path), nameOf(aside), nullptr))
        return false;
    folder.sync();
    return true;
}

bool DurableFile::syncFolder(const QString &folder)
{
    return openFolder(folder, false).sync();
}

int DurableFile::removeLeftovers(const QString &path, const QString &nameFilter)
{
    const DurableSync::Folder folder = openFolder(path, false);
    if (!folder.isOpen())
        return 0;
    // Old writes left "<name>.tmp", newer ones "<name>.tmp.<random>".
    const QStringList filters { nameFilter + QStringLiteral(".tmp"), nameFilter + QStringLiteral(".tmp.*") };
    int removed = 0;
    for (const std::string &entry : folder.names()) {
        const QString name = QFile::decodeName(entry.c_str());
        // With the filter "*.json", "a.json.tmp" and "a.json.tmp.x1" match, while "a.json" itself
        // does not.
        if (!QDir::match(filters, name))
            continue;
        if (folder.inspect(entry) == DurableSync::Entry::Folder)
            continue;
        if (folder.remove(entry))
            ++removed;
    }
    // One sync after the loop covers all the removals.
    if (removed > 0)
        folder.sync();
    return removed;
}

bool DurableFile::checkName(const QString &path)
{
    const DurableSync::Folder folder = openFolder(folderOf(path), false);
    if (!folder.isOpen())
        return false;
    const std::string name = nameOf(path);
    const DurableSync::Entry entry = folder.inspect(name);
    if (entry == DurableSync::Entry::File || entry == DurableSync::Entry::Missing)
        return true;
    // It is unknown what stands at the name, so nothing is moved.
    if (entry == DurableSync::Entry::Failed)
        return false;
    return folder.setAside(name, entry == DurableSync::Entry::Folder ? "a folder" : "not a plain file");
}
