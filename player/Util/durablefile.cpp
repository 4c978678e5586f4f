/*
 * Replaces a file by writing a sibling, syncing it, renaming it over the target and syncing the
 * folder. The order matters: a rename before the sync could put the name on contents that never
 * reached the disk. Removal ends in a folder sync too, as does the sweep of leftovers when it
 * deleted something.
 */
#include "durablefile.h"

#include "durablesync.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

bool DurableFile::write(
    const QString &path, const QByteArray &bytes, QString *error, const std::function<void()> &beforeRename)
{
    const QString temporary = path + QStringLiteral(".tmp");
    QFile file(temporary);
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        // Closed before the removal, because Windows generally refuses to delete an open file.
        file.close();
        QFile::remove(temporary);
        return false;
    };
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(file.errorString());
    // The flush hands QFile's own buffer to the system; the sync below works on the descriptor and
    // would miss bytes still held here.
    if (file.write(bytes) != bytes.size() || !file.flush())
        return fail(file.errorString());
    if (!DurableSync::file(file.handle()))
        return fail(QStringLiteral("the system did not put the file on the disk"));
    file.close();
    if (beforeRename)
        beforeRename();
    if (!DurableSync::replace(
            reinterpret_cast<const char16_t *>(temporary.utf16()), reinterpret_cast<const char16_t *>(path.utf16())))
        return fail(QStringLiteral("cannot rename %1 to %2").arg(temporary, path));
    syncFolder(QFileInfo(path).absolutePath());
    return true;
}

bool DurableFile::remove(const QString &path)
{
    // A path that did not exist in the first place counts as removed.
    const bool removed = QFile::remove(path) || !QFileInfo::exists(path);
    syncFolder(QFileInfo(path).absolutePath());
    return removed;
}

bool DurableFile::syncFolder(const QString &folder)
{
    return DurableSync::folder(QFile::encodeName(folder).constData());
}

int DurableFile::removeLeftovers(const QString &folder, const QString &nameFilter)
{
    int removed = 0;
    const QDir dir(folder);
    for (const QString &name : dir.entryList({ nameFilter + QStringLiteral(".tmp") }, QDir::Files | QDir::Hidden)) {
        if (QFile::remove(dir.filePath(name)))
            ++removed;
    }
    if (removed > 0)
        syncFolder(folder);
    return removed;
}
