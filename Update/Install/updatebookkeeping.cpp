/*
 * Keeps copies of the programs and a pending marker around an install, and puts the copies back
 * after a failed one. keepPrevious(), writePending() and restorePrevious() all end in
 * writeBeside(), which prepares a temporary file in the target's own folder and renames it into
 * place. Files are reached through UpdateSync::Folder, opened anew for each operation. Failures
 * come back as false with a text in *why, so the callers must pass a valid pointer.
 */
#include "updatebookkeeping.h"

#include "Install/updatesync.h"
#include "Log/updatelog.h"
#include "Log/updateruntime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <functional>

namespace {

// Goes between the target's name and the random part that createTemporary() adds, as in
// "Update.ini.tonvale-tmp.<random>", so a leftover shows which file it belonged to.
constexpr char TempSuffix[] = ".tonvale-tmp";

std::string local(const QString &text)
{
    return QFile::encodeName(text).toStdString();
}

// What another account planted under a name the updater uses, once in the
// log.
void reportOnce(const std::string &what)
{
    // Lives as long as the process, so a text repeated by a later Folder is not logged again.
    static QSet<QString> reported;
    const QString text = QString::fromStdString(what);
    if (reported.contains(text))
        return;
    reported.insert(text);
    qWarning().noquote() << "not ours in the state folder:" << UpdateLog::safe(text);
}

UpdateSync::Folder folderOf(const QString &path, QString *why)
{
    std::string text;
    // Opens the folder that holds path, not path itself, and does not create it. reportOnce goes
    // along so that whatever is set aside in it reaches the log.
    UpdateSync::Folder folder
        = UpdateSync::Folder::open(local(QFileInfo(path).absolutePath()), false, reportOnce, &text);
    if (!folder.isOpen() && why)
        *why = QString::fromStdString(text);
    return folder;
}

int modeOf(QFileDevice::Permissions permissions)
{
    // Qt keeps one hex digit each for owner, user, group and other; the user digit is skipped.
    // 0x6644 gives 6, 4 and 4, which is mode 0644.
    const int bits = int(permissions);
    return ((bits >> 12) & 7) << 6 | ((bits >> 4) & 7) << 3 | (bits & 7);
}

// Writes what fill puts into a new file of unguessable name beside target
// (created where no name was, never through a link), syncs it, renames it
// over target within the folder and syncs the folder.
bool writeBeside(const QString &target, int mode, const std::function<bool(QFile &)> &fill, QString *why)
{
    const UpdateSync::Folder folder = folderOf(target, why);
    if (!folder.isOpen())
        return false;
    const std::string name = local(QFileInfo(target).fileName());
    std::string temporary;
    std::string text;
    // The temporary is in the target's folder because a rename replaces a file in one step only
    // within one file system.
    const int fd = folder.createTemporary(name + TempSuffix, mode, &temporary, &text);
    if (fd < 0) {
        *why = QString::fromStdString(text);
        return false;
    }
    bool written = false;
    {
        // The inner block closes the file, through AutoCloseHandle, before the temporary is
        // renamed or removed.
        QFile file;
        // The order matters: flush() hands Qt's buffer to the system, and only then can the sync
        // put those bytes on the disk. Renaming before the sync could leave an incomplete file
        // under the target's name after a power cut.
        written = file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle) && fill(file) && file.flush()
            && UpdateSync::file(file.handle());
        if (!written)
            *why = QStringLiteral("%1: cannot be written (%2)").arg(target, file.errorString());
    }
    if (!written) {
        folder.remove(temporary);
        return false;
    }
    if (!folder.replace(temporary, name, &text)) {
        *why = QString::fromStdString(text);
        folder.remove(temporary);
        return false;
    }
    // The rename has already happened here, so false from this point does not mean that the target
    // still has its old contents.
    if (!folder.sync()) {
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

// keepPrevious() and restorePrevious() both walk this list, so a name added here is saved and
// restored alike. The settings file has the same name on every platform.
QStringList UpdateBookkeeping::programFileNames()
{
    const QString suffix = UpdateRuntime::programSuffix();
    return { QStringLiteral("Tonvale") + suffix, QStringLiteral("Tonvale_Launcher") + suffix,
        QStringLiteral("Update") + suffix, QStringLiteral("Update.ini") };
}

bool UpdateBookkeeping::writeDurably(const QString &path, const QByteArray &bytes, QString *why)
{
    // A short write counts as a failure, and the old file then stays in place.
    return writeBeside(
        path, 0664, [&](QFile &file) { return file.write(bytes) == bytes.size(); }, why);
}

bool UpdateBookkeeping::copyDurably(const QString &source, const QString &target, QString *why)
{
    const UpdateSync::Folder sourceFolder = folderOf(source, why);
    if (!sourceFolder.isOpen())
        return false;
    // The copy reads from this descriptor, so what was checked to be a plain file is also what
    // gets copied.
    const int sourceFd = sourceFolder.openRead(local(QFileInfo(source).fileName()), nullptr);
    QFile in;
    if (sourceFd < 0 || !in.open(sourceFd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        *why = QStringLiteral("%1: cannot be read (not a plain file)").arg(source);
        return false;
    }
    const int mode = modeOf(QFileInfo(source).permissions());
    return writeBeside(
        target, mode,
        [&](QFile &temp) {
            // Copies 1 MiB at a time instead of holding a whole program in memory. An empty block
            // before the end is a read error and must end the loop; an empty source never enters
            // it and gives an empty target.
            constexpr qint64 Block = 1 << 20;
            while (!in.atEnd()) {
                const QByteArray block = in.read(Block);
                if (block.isEmpty() || temp.write(block) != block.size())
                    return false;
            }
            return true;
        },
        why);
}

// Stops at the first failure, so after false previous/ may hold both fresh and older copies.
bool UpdateBookkeeping::keepPrevious(QString *why)
{
    // Made through the folder seam: a link planted as previous/ goes aside.
    std::string made;
    if (!UpdateSync::Folder::open(local(previousFolder()), true, reportOnce, &made).isOpen()) {
        *why = QStringLiteral("%1: cannot be made").arg(previousFolder());
        return false;
    }
    for (const QString &name : programFileNames()) {
        const QString kept = previousFolder() + QLatin1Char('/') + name;
        const QString program = _programFolder + QLatin1Char('/') + name;
        // A program this install lacks has nothing to restore; an older copy
        // of it must not come back in a rollback either.
        if (!QFileInfo::exists(program)) {
            QString ignored;
            folderOf(kept, &ignored).remove(local(QFileInfo(kept).fileName()));
            continue;
        }
        if (!copyDurably(program, kept, why))
            return false;
    }
    if (!folderOf(previousFolder() + QStringLiteral("/."), why).sync()) {
        *why = QStringLiteral("%1: cannot be synced").arg(previousFolder());
        return false;
    }
    return true;
}

// Belongs after a successful keepPrevious(): the marker tells the launcher that it may roll back
// from previous/.
bool UpdateBookkeeping::writePending(const QString &from, const QString &to, QString *why)
{
    const QJsonObject pending { { QStringLiteral("from"), from }, { QStringLiteral("to"), to } };
    return writeDurably(pendingFile(), QJsonDocument(pending).toJson(QJsonDocument::Compact), why);
}

bool UpdateBookkeeping::restorePrevious(QString *why)
{
    bool restored = true;
    QStringList reasons;
    for (const QString &name : programFileNames()) {
        const QString kept = previousFolder() + QLatin1Char('/') + name;
        // A program without a kept copy is left as it stands, even one that the failed install
        // brought. With nothing kept at all the result is true.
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

bool UpdateBookkeeping::removePending(QString *why)
{
    const UpdateSync::Folder folder = folderOf(pendingFile(), why);
    if (!folder.isOpen())
        return false;
    // A marker that is already gone counts as removed.
    if (!folder.remove(local(QFileInfo(pendingFile()).fileName()))) {
        *why = QStringLiteral("%1: cannot be removed").arg(pendingFile());
        return false;
    }
    // Without the sync a power cut could bring the marker back, and the launcher would again
    // expect the first starts of an update.
    if (!folder.sync()) {
        *why = QStringLiteral("%1: its folder cannot be synced").arg(pendingFile());
        return false;
    }
    return true;
}
