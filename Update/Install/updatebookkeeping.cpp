/*
 * Keeps copies of the installed programs and a marker file so that an update can be undone, and
 * puts the copies back on request. Both kinds of write, bytes from memory and a copied file, fill
 * a temporary file next to the target and end in finish(), which makes it permanent and swaps it
 * in. keepPrevious() and restorePrevious() walk the same name list in opposite directions. The
 * methods that can fail return false with the reason in *why, which must not be null.
 */
#include "updatebookkeeping.h"

#include "Install/updatesync.h"
#include "Log/updateruntime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Appended to the full target path, so Update.ini is written as Update.ini.tonvale-tmp in the same
// folder. The rename then stays within one file system, which it needs to be a single step.
constexpr char TempSuffix[] = ".tonvale-tmp";

bool syncFolderOf(const QString &path)
{
    return UpdateSync::folder(QFile::encodeName(QFileInfo(path).absolutePath()).constData());
}

// Takes temp still open, since its handle is needed for the sync. The order matters: contents
// reach the disk before the rename, or a power cut could leave the new name on incomplete data.
// Once the rename is done there is no temporary file to remove, so a failed folder sync returns
// false with the new target already in place.
bool finish(QFile &temp, const QString &target, QString *why)
{
    if (!temp.flush() || !UpdateSync::file(temp.handle())) {
        *why = QStringLiteral("%1: cannot be synced").arg(temp.fileName());
        temp.close();
        temp.remove();
        return false;
    }
    temp.close();
    if (!UpdateSync::replace(QFile::encodeName(temp.fileName()).constData(), QFile::encodeName(target).constData())) {
        *why = QStringLiteral("%1: cannot be renamed to %2").arg(temp.fileName(), target);
        temp.remove();
        return false;
    }
    if (!syncFolderOf(target)) {
        *why = QStringLiteral("%1: its folder cannot be synced").arg(target);
        return false;
    }
    return true;
}

} // namespace

UpdateBookkeeping::UpdateBookkeeping(const QString &programFolder, const QString &stateFolder)
    : _programFolder(programFolder)
    , _stateFolder(stateFolder)
{
}

// Used for both keeping and restoring, so a name added here takes part in both. Update.ini is no
// program and gets no suffix.
QStringList UpdateBookkeeping::programFileNames()
{
    const QString suffix = UpdateRuntime::programSuffix();
    return { QStringLiteral("Tonvale") + suffix, QStringLiteral("Tonvale_Launcher") + suffix,
        QStringLiteral("Update") + suffix, QStringLiteral("Update.ini") };
}

bool UpdateBookkeeping::writeDurably(const QString &path, const QByteArray &bytes, QString *why)
{
    QFile temp(path + QLatin1String(TempSuffix));
    if (!temp.open(QIODevice::WriteOnly | QIODevice::Truncate) || temp.write(bytes) != bytes.size()) {
        *why = QStringLiteral("%1: cannot be written (%2)").arg(temp.fileName(), temp.errorString());
        temp.close();
        temp.remove();
        return false;
    }
    return finish(temp, path, why);
}

bool UpdateBookkeeping::copyDurably(const QString &source, const QString &target, QString *why)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("%1: cannot be read (%2)").arg(source, in.errorString());
        return false;
    }
    QFile temp(target + QLatin1String(TempSuffix));
    // Removed and not just truncated, because the left-over may already carry the permissions of a
    // read-only source and could then not be opened for writing.
    temp.remove(); // a left-over of an interrupted copy
    if (!temp.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *why = QStringLiteral("%1: cannot be written (%2)").arg(temp.fileName(), temp.errorString());
        return false;
    }
    constexpr qint64 Block = 1 << 20;
    while (!in.atEnd()) {
        // At most 1 MiB is held in memory: a file of 2.5 MiB takes three rounds. An empty block
        // before the end of the file is a read error, while an empty source skips the loop and
        // gives an empty target.
        const QByteArray block = in.read(Block);
        if (block.isEmpty() || temp.write(block) != block.size()) {
            *why = QStringLiteral("%1: copy to %2 failed").arg(source, temp.fileName());
            temp.close();
            temp.remove();
            return false;
        }
    }
    // Done before the rename, so the target appears under its final name with these permissions
    // already applied.
    temp.setPermissions(in.permissions());
    return finish(temp, target, why);
}

// Stops at the first file that cannot be copied, unlike restorePrevious(). The folder sync at the
// end also covers the removals, which copyDurably() does not.
bool UpdateBookkeeping::keepPrevious(QString *why)
{
    if (!QDir().mkpath(previousFolder())) {
        *why = QStringLiteral("%1: cannot be made").arg(previousFolder());
        return false;
    }
    for (const QString &name : programFileNames()) {
        const QString kept = previousFolder() + QLatin1Char('/') + name;
        const QString program = _programFolder + QLatin1Char('/') + name;
        // A program this install lacks has nothing to restore; an older copy
        // of it must not come back in a rollback either.
        if (!QFileInfo::exists(program)) {
            QFile::remove(kept);
            continue;
        }
        if (!copyDurably(program, kept, why))
            return false;
    }
    if (!UpdateSync::folder(QFile::encodeName(previousFolder()).constData())) {
        *why = QStringLiteral("%1: cannot be synced").arg(previousFolder());
        return false;
    }
    return true;
}

bool UpdateBookkeeping::writePending(const QString &from, const QString &to, QString *why)
{
    const QJsonObject pending { { QStringLiteral("from"), from }, { QStringLiteral("to"), to } };
    return writeDurably(pendingFile(), QJsonDocument(pending).toJson(QJsonDocument::Compact), why);
}

// Names without a kept copy are skipped and do not count as failures. Reasons are collected per
// file, as each copy would overwrite the one before.
bool UpdateBookkeeping::restorePrevious(QString *why)
{
    bool restored = true;
    QStringList reasons;
    for (const QString &name : programFileNames()) {
        const QString kept = previousFolder() + QLatin1Char('/') + name;
        if (!QFileInfo::exists(kept))
            continue;
        // Every file is tried: a half-restored folder is worse than one
        // file missing.
        QString reason;
        if (!copyDurably(kept, _programFolder + QLatin1Char('/') + name, &reason)) {
            restored = false;
            reasons << reason;
        }
    }
    if (!restored)
        *why = reasons.join(QStringLiteral("; "));
    return restored;
}

// A marker that is already gone counts as success. The folder is synced even then: an unsynced
// removal could be undone by a power cut, and the launcher would again take the next starts for
// first starts.
bool UpdateBookkeeping::removePending(QString *why)
{
    if (QFileInfo::exists(pendingFile()) && !QFile::remove(pendingFile())) {
        *why = QStringLiteral("%1: cannot be removed").arg(pendingFile());
        return false;
    }
    if (!syncFolderOf(pendingFile())) {
        *why = QStringLiteral("%1: its folder cannot be synced").arg(pendingFile());
        return false;
    }
    return true;
}
