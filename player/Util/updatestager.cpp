#include "updatestager.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

UpdateStager::UpdateStager(const QString &appDir, const QString &stagingDir)
    : _appDir(QDir::cleanPath(appDir))
    , _stagingDir(QDir::cleanPath(stagingDir))
{
}

bool UpdateStager::isNewer(const QString &ourVersion, const QString &offeredVersion)
{
    const auto number = [](QString version) {
        version.remove(QLatin1Char('.'));
        return version.toLongLong(); // not a number: 0
    };
    return number(ourVersion) < number(offeredVersion);
}

QStringList UpdateStager::optionalCompanionFiles()
{
    return { QStringLiteral("Update.ini") };
}

bool UpdateStager::stageAndStart(const QString &url)
{
    QString program;
    QStringList arguments;
    if (!stage(url, &program, &arguments))
        return false;
    return QProcess::startDetached(program, arguments);
}

bool UpdateStager::stage(const QString &url, QString *program, QStringList *arguments)
{
    const QString source = _appDir + QLatin1Char('/') + updaterFileName();
    const QString target = _stagingDir + QLatin1Char('/') + updaterFileName();
    if (!QDir(_stagingDir).exists() && !QDir().mkpath(_stagingDir)) {
        qWarning() << QStringLiteral("mkdir \"%1\" failed").arg(_stagingDir);
        return false;
    }
    if (QFileInfo::exists(target) && !QFile::remove(target)) {
        qWarning() << "remove update failed";
        return false;
    }
    if (!QFile::copy(source, target)) {
        qWarning() << "copy update failed";
        return false;
    }
    // The updater's own settings go with it; a copy without them would fall
    // back to its built-in defaults.
    for (const QString &name : optionalCompanionFiles()) {
        const QString companion = _appDir + QLatin1Char('/') + name;
        if (!QFileInfo::exists(companion))
            continue;
        QFile::remove(_stagingDir + QLatin1Char('/') + name);
        QFile::copy(companion, _stagingDir + QLatin1Char('/') + name);
    }

    QStringList remaining = runtimeFileNames();
    const bool copied = copyRuntimeFiles(_appDir, &remaining);
    if (!copied || !remaining.isEmpty()) {
        qWarning() << "copy dll failed";
        return false;
    }
    *program = target;
    *arguments = QStringList { QStringLiteral("-u"), url, QStringLiteral("-i"), _appDir };
    return true;
}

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
        remaining->removeOne(entry.fileName());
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
