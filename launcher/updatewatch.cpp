#include "updatewatch.h"

#include "durablesync.h"
#include "launchercontract.h"
#include "rootrecord.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QVector>

namespace {
// Exit codes that are no failure of the new version: staff ended it, another
// player runs, or the program was replaced and starts again.
bool isAbnormal(int exitCode)
{
    return exitCode != LauncherContract::kExitDone && exitCode != LauncherContract::kExitAnotherInstance
        && exitCode != LauncherContract::kExitProgramReplaced;
}

// Text from a file a store account can write, made safe for one log line:
// control characters (and the Unicode line and paragraph separators) escaped,
// cut after 200 characters. The player has its own (the programs share no
// code).
QString logSafe(const QString &text)
{
    constexpr int kLimit = 200;
    QString out;
    for (int i = 0; i < qMin(text.size(), kLimit); ++i) {
        const ushort u = text.at(i).unicode();
        if (u == '\n')
            out += QLatin1String("\\n");
        else if (u == '\r')
            out += QLatin1String("\\r");
        else if (u == '\t')
            out += QLatin1String("\\t");
        else if (u == '\\')
            out += QLatin1String("\\\\");
        else if (u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F) || u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        else
            out += text.at(i);
    }
    if (text.size() > kLimit)
        out += QStringLiteral("...(%1 characters)").arg(text.size());
    return out;
}

std::string local(const QString &text)
{
    return QFile::encodeName(text).toStdString();
}

// What another account planted under a name of ours, once in the log.
void reportOnce(const std::string &what)
{
    static QSet<QString> reported;
    const QString text = QString::fromStdString(what);
    if (reported.contains(text))
        return;
    reported.insert(text);
    qWarning().noquote() << QStringLiteral("not ours in the state folder: %1").arg(logSafe(text));
}

// The folder of path, opened without following a link another account made.
LauncherSync::Folder folderOf(const QString &path, bool create)
{
    std::string why;
    LauncherSync::Folder folder
        = LauncherSync::Folder::open(local(QFileInfo(path).absolutePath()), create, reportOnce, &why);
    if (!folder.isOpen() && create)
        qWarning().noquote() << logSafe(QString::fromStdString(why));
    return folder;
}

int modeOf(QFileDevice::Permissions permissions)
{
    const int bits = int(permissions);
    return ((bits >> 12) & 7) << 6 | ((bits >> 4) & 7) << 3 | (bits & 7);
}

// A new file of unguessable name beside path, synced, renamed over path
// within its folder, folder synced: never through a link, never over a
// folder another account put there.
bool writeDurably(const QString &path, const QByteArray &bytes, QFileDevice::Permissions permissions = {})
{
    const LauncherSync::Folder folder = folderOf(path, true);
    if (!folder.isOpen())
        return false;
    const std::string name = local(QFileInfo(path).fileName());
    std::string temporary;
    std::string why;
    const int mode = permissions != QFileDevice::Permissions() ? modeOf(permissions) : 0664;
    const int fd = folder.createTemporary(name + ".tmp", mode, &temporary, &why);
    if (fd < 0) {
        qWarning().noquote() << logSafe(QString::fromStdString(why));
        return false;
    }
    bool written = false;
    {
        QFile file;
        written = file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle) && file.write(bytes) == bytes.size()
            && file.flush() && LauncherSync::file(file.handle());
    }
    if (!written || !folder.replace(temporary, name, &why)) {
        folder.remove(temporary);
        return false;
    }
    folder.sync();
    return true;
}

// The most a record of the state folder is read: far more than any record.
constexpr qint64 kMaxRecord = 1024 * 1024;

// The bytes of the regular file at path (all of them when maxSize is
// negative: the programs kept for a rollback); nothing for a link, a folder
// or a FIFO (which are set aside).
QByteArray readAll(const QString &path, qint64 maxSize)
{
    const LauncherSync::Folder folder = folderOf(path, false);
    if (!folder.isOpen())
        return QByteArray();
    const int fd = folder.openRead(local(QFileInfo(path).fileName()), nullptr);
    if (fd < 0)
        return QByteArray();
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return QByteArray();
    return maxSize < 0 ? file.readAll() : file.read(qMin(maxSize, qMax<qint64>(file.size(), 1)));
}

// Removes path (a file, or a link itself) and syncs its folder.
void removeDurably(const QString &path)
{
    const LauncherSync::Folder folder = folderOf(path, false);
    if (folder.isOpen() && folder.remove(local(QFileInfo(path).fileName())))
        folder.sync();
}

bool isVersion(const QString &text)
{
    static const QRegularExpression dotted(QStringLiteral("^[0-9]{1,9}(\\.[0-9]{1,9}){0,3}$"));
    return dotted.match(text).hasMatch();
}

// Printable ASCII as it is, the rest as \xHH, cut: for a log line.
QString printable(const QString &text)
{
    QString out;
    const QByteArray bytes = text.toUtf8().left(100);
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && u != '\\')
            out += QLatin1Char(c);
        else
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
    }
    return out;
}
} // namespace

UpdateWatch::UpdateWatch(const QString &programDir, const QString &stateFolder, int healthyWithinMs, int failedExits)
    : _programDir(programDir)
    , _stateFolder(stateFolder)
    , _recordsFolder(recordsFolderOf(programDir))
    , _healthyWithinMs(healthyWithinMs)
    , _failedExits(failedExits)
{
}

QString UpdateWatch::statePath(const char *name) const
{
    return QDir(_stateFolder).filePath(QString::fromLatin1(name));
}

QString UpdateWatch::recordsFolderOf(const QString &programFolder)
{
    const QString suffix = QStringLiteral("/usr/lib/tonvale");
    const QString folder = QDir(programFolder).canonicalPath();
    if (folder.endsWith(suffix))
        return folder.left(folder.size() - suffix.size()) + QStringLiteral("/var/lib/tonvale-update");
    return QString();
}

// Compares part by part as numbers, so 1.10 is newer than 1.9 (10 against 9). Missing parts count
// as 0, which makes 2 equal to 2.0, and so do parts that are not plain numbers.
int UpdateWatch::compareVersions(const QString &a, const QString &b)
{
    const QStringList left = a.trimmed().split(QLatin1Char('.'));
    const QStringList right = b.trimmed().split(QLatin1Char('.'));
    for (int i = 0; i < qMax(left.size(), right.size()); ++i) {
        const qlonglong l = i < left.size() ? left.at(i).toLongLong() : 0;
        const qlonglong r = i < right.size() ? right.at(i).toLongLong() : 0;
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

void UpdateWatch::playerStarting()
{
    if (_watching)
        return;
    // A package install: the root update service's own record, which no
    // store account can write, and only while the service would still
    // honour a rollback.
    const bool package = !programFolderInstall();
    const QJsonObject pending = QJsonDocument::fromJson(
        package ? readRootRecord(_recordsFolder, kPendingFile) : readAll(statePath(kPendingFile), kMaxRecord))
                                    .object();
    const QString to = pending.value(QStringLiteral("to")).toString();
    const QString from = pending.value(QStringLiteral("from")).toString();
    if (to.isEmpty())
        return;
    if (!isVersion(to) || !isVersion(from)) {
        qWarning().noquote() << QStringLiteral("%1 names no update, ignored: from \"%2\" to \"%3\"")
                                    .arg(QLatin1String(kPendingFile), printable(from), printable(to));
        return;
    }
    if (package
        && (pending.value(QStringLiteral("rollbackUntil")).toDouble() <= double(QDateTime::currentSecsSinceEpoch())
            || (!_settled.isEmpty() && compareVersions(to, _settled) == 0)))
        return;
    _watching = true;
    _from = from;
    _to = to;
    _abnormalExits = 0;
    _since.start();
    qInfo().noquote() << QStringLiteral("first start of update %1 (from %2)").arg(logSafe(_to), logSafe(_from));
}

bool UpdateWatch::healthy(const QString &version)
{
    if (!_watching || compareVersions(version, _to) != 0)
        return false;
    if (!programFolderInstall()) {
        // The service's record is root's: it stays until its window is over,
        // and this launcher does not watch that version again.
        _settled = _to;
        qInfo().noquote() << QStringLiteral("update to %1 healthy").arg(logSafe(_to));
        endWatch();
        return true;
    }
    removeKeptCopy();
    removeDurably(statePath(kPendingFile));
    qInfo().noquote() << QStringLiteral("update to %1 healthy").arg(logSafe(_to));
    endWatch();
    return true;
}

bool UpdateWatch::timeIsUp() const
{
    return _watching && _since.elapsed() >= _healthyWithinMs;
}

bool UpdateWatch::exited(int exitCode)
{
    if (!_watching)
        return false;
    if (!isAbnormal(exitCode))
        return false;
    // Counts over the whole watch, with no reset by a normal exit between. With a limit of 3, the
    // exit codes 1, 10, 1, 1 give true at the fourth.
    ++_abnormalExits;
    return _abnormalExits >= _failedExits;
}

bool UpdateWatch::programFolderInstall() const
{
    // A package install runs root's programs from a folder no store account
    // can write, and keeps the state elsewhere.
    return QFileInfo(_programDir).isWritable()
        && QDir(_programDir).canonicalPath() == QDir(_stateFolder).canonicalPath();
}

bool UpdateWatch::restorePrevious()
{
    const QString previous = statePath(kPreviousFolder);
    QDirIterator files(previous, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    QVector<QString> names;
    while (files.hasNext()) {
        files.next();
        names.append(QDir(previous).relativeFilePath(files.filePath()));
    }
    if (names.isEmpty()) {
        qWarning().noquote() << "no kept copy of the programs in" << previous;
        return false;
    }
    bool ok = true;
    for (const QString &name : names) {
        const QString source = QDir(previous).filePath(name);
        const QString target = QDir(_programDir).filePath(name);
        QDir().mkpath(QFileInfo(target).absolutePath());
        const QByteArray kept = readAll(source, -1);
        // What the update did not change stays (this launcher, often).
        if (QFileInfo::exists(target) && readAll(target, -1) == kept)
            continue;
        // A running file is never written into: the kept copy goes beside it
        // and is renamed over it.
        if (!writeDurably(target, kept, QFile::permissions(source))) {
            qWarning().noquote() << "could not put back" << target;
            ok = false;
        }
    }
    return ok;
}

void UpdateWatch::addFailed()
{
    const QString path = statePath(kFailedFile);
    QJsonObject failed = QJsonDocument::fromJson(readAll(path, kMaxRecord)).object();
    QJsonArray versions = failed.value(QStringLiteral("versions")).toArray();
    if (!versions.contains(QJsonValue(_to)))
        versions.append(_to);
    failed.insert(QStringLiteral("versions"), versions);
    if (!writeDurably(path, QJsonDocument(failed).toJson(QJsonDocument::Compact)))
        qWarning().noquote() << "could not write" << logSafe(path);
}

void UpdateWatch::rollBack()
{
    if (!_watching)
        return;
    if (programFolderInstall()) {
        if (!restorePrevious()) {
            // Nothing to go back to: at least the updater must not offer the
            // version again.
            addFailed();
            removeDurably(statePath(kPendingFile));
            qWarning().noquote()
                << QStringLiteral("update to %1 failed, nothing kept to roll back to").arg(logSafe(_to));
            endWatch();
            return;
        }
        addFailed();
        removeDurably(statePath(kPendingFile));
        removeKeptCopy();
        qWarning().noquote()
            << QStringLiteral("update to %1 failed, rolled back to %2").arg(logSafe(_to), logSafe(_from));
    } else {
        // The root update service puts the previous package back; the player
        // restarts into it when its program file is replaced.
        const QJsonObject request { { QStringLiteral("failed"), _to } };
        if (!writeDurably(statePath(kRollbackRequest), QJsonDocument(request).toJson(QJsonDocument::Compact)))
            qWarning().noquote() << "could not write" << logSafe(statePath(kRollbackRequest));
        // The service lists the version as failed and removes its record;
        // this launcher asks once.
        _settled = _to;
        qWarning().noquote() << QStringLiteral("update to %1 failed, asked the update service to roll back to %2")
                                    .arg(logSafe(_to), logSafe(_from));
    }
    endWatch();
}

void UpdateWatch::removeKeptCopy()
{
    // Another account may have put a link to a folder of this one's there:
    // removed through descriptors, a link goes itself.
    const QString previous = statePath(kPreviousFolder);
    const LauncherSync::Folder folder = folderOf(previous, false);
    if (!folder.isOpen() || !folder.removeTree(kPreviousFolder))
        qWarning().noquote() << "could not remove the kept copy" << logSafe(previous);
    folder.sync();
}

void UpdateWatch::endWatch()
{
    // _from and _to keep their old values; they count only while _watching is set, and
    // playerStarting() sets them anew.
    _watching = false;
    _abnormalExits = 0;
}
