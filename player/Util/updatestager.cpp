/*
 * Fills a staging folder with a runnable copy of the updater and starts it from there.
 * stageAndStart() leaves the work to stage(), which replaces the updater, clears out stale
 * companions and has copyRuntimeFiles() search the program folder for the rest. A failed copy ends
 * the attempt and leaves what was already staged in place; the next attempt replaces it. isNewer()
 * stands apart and works only on the two texts it is given.
 */
#include "updatestager.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QVector>

UpdateStager::UpdateStager(const QString &appDir, const QString &stagingDir)
    : _appDir(QDir::cleanPath(appDir))
    , _stagingDir(QDir::cleanPath(stagingDir))
{
}

namespace {

// The parts of a dotted version, empty when text is not one.
QVector<qulonglong> versionParts(const QString &text)
{
    const QStringList fields = text.split(QLatin1Char('.'));
    if (text.isEmpty() || fields.size() > 16)
        return {};
    QVector<qulonglong> parts;
    for (const QString &field : fields) {
        // Nine digits at most, so the conversion below cannot overflow. An empty field turns away
        // texts such as "4..1" or "4.1.".
        if (field.isEmpty() || field.size() > 9)
            return {};
        for (const QChar c : field) {
            // Compared with the ASCII digits, so signs, spaces and the digits of other scripts are
            // refused.
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return {};
        }
        parts << field.toULongLong();
    }
    return parts;
}

} // namespace

bool UpdateStager::isNewer(const QString &ourVersion, const QString &offeredVersion)
{
    const QVector<qulonglong> ours = versionParts(ourVersion);
    const QVector<qulonglong> offered = versionParts(offeredVersion);
    if (ours.isEmpty() || offered.isEmpty())
        return false;
    // The first part that differs decides: for 4.1.10 against 4.2.0 that is 1 < 2, and the 10 is
    // never looked at.
    for (int i = 0; i < qMax(ours.size(), offered.size()); ++i) {
        const qulonglong a = i < ours.size() ? ours.at(i) : 0;
        const qulonglong b = i < offered.size() ? offered.at(i) : 0;
        if (a != b)
            return a < b;
    }
    return false;
}

QStringList UpdateStager::staleCompanionFiles()
{
    return { QStringLiteral("Update.ini") };
}

bool UpdateStager::stageAndStart(const QString &url, const QString &ourVersion)
{
    QString program;
    QStringList arguments;
    if (!stage(url, ourVersion, &program, &arguments))
        return false;
    return QProcess::startDetached(program, arguments);
}

// program and arguments are written only on success; after a failure they keep what the caller put
// there.
bool UpdateStager::stage(const QString &url, const QString &ourVersion, QString *program, QStringList *arguments)
{
    const QString source = _appDir + QLatin1Char('/') + updaterFileName();
    const QString target = _stagingDir + QLatin1Char('/') + updaterFileName();
    if (!QDir(_stagingDir).exists() && !QDir().mkpath(_stagingDir)) {
        qWarning() << QStringLiteral("mkdir \"%1\" failed").arg(_stagingDir);
        return false;
    }
    // QFile::copy does not overwrite, so an updater left by an earlier attempt has to go first.
    if (QFileInfo::exists(target) && !QFile::remove(target)) {
        qWarning() << "remove update failed";
        return false;
    }
    if (!QFile::copy(source, target)) {
        qWarning() << "copy update failed";
        return false;
    }
    // The updater reads its settings (the trusted key) from the program
    // folder it is given, before it downloads anything; a copy staged by an
    // earlier version would only mislead.
    for (const QString &name : staleCompanionFiles())
        QFile::remove(_stagingDir + QLatin1Char('/') + name);

    QStringList remaining = runtimeFileNames();
    const bool copied = copyRuntimeFiles(_appDir, &remaining);
    // The walk can succeed and still leave names over, which means those files are nowhere below
    // the program folder; the updater is then not started.
    if (!copied || !remaining.isEmpty()) {
        qWarning() << "copy dll failed";
        return false;
    }
    *program = target;
    *arguments
        = QStringList { QStringLiteral("-u"), url, QStringLiteral("-i"), _appDir, QStringLiteral("-c"), ourVersion };
    return true;
}

// Walks folder depth first and takes each name it copies off remaining, a list shared by all
// levels of the recursion. With an empty list it still visits the tree but copies nothing.
bool UpdateStager::copyRuntimeFiles(const QString &folder, QStringList *remaining)
{
    const QFileInfoList entries
        = QDir(folder).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        qDebug() << entry.fileName();
        if (entry.isDir()) {
            // The staging folder may lie below the program folder.
            if (QDir::cleanPath(entry.absoluteFilePath()) == _stagingDir)
                continue;
            if (!copyRuntimeFiles(entry.absoluteFilePath(), remaining))
                return false;
            continue;
        }
        if (!remaining->contains(entry.fileName()))
            continue;
        // The first file found with a name wins; a namesake met later is skipped once the name is
        // off the list.
        remaining->removeOne(entry.fileName());
        // Keeps the file's place in the tree: one from plugins/tls below the program folder lands
        // in plugins/tls below the staging folder.
        const QString relative = QDir(_appDir).relativeFilePath(entry.absolutePath());
        const QString targetFolder
            = relative == QLatin1String(".") ? _stagingDir : _stagingDir + QLatin1Char('/') + relative;
        if (!QDir(targetFolder).exists() && !QDir().mkpath(targetFolder)) {
            qWarning() << QStringLiteral("mkdir \"%1\" failed").arg(targetFolder);
            return false;
        }
        const QString target = targetFolder + QLatin1Char('/') + entry.fileName();
        qDebug() << entry.absoluteFilePath() << target;
        if (QFileInfo::exists(target) && !QFile::remove(target)) {
            qWarning() << QStringLiteral("remove \"%1\" failed").arg(target);
            return false;
        }
        if (!QFile::copy(entry.absoluteFilePath(), target))
            return false;
    }
    return true;
}
