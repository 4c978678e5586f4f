/*
 * Finds the account's private run-time folder by trying a list of candidates in order and taking
 * the first that passes every test. candidates() builds the list from the environment, and
 * privateFolder() makes and checks one entry. Nothing is cached, so each call to path() repeats
 * the checks. The reasons for refusals are handed out only when no candidate passes.
 */
#include "updateruntime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A folder this account owns and nobody else can write; made when missing.
// A folder of ours that others could write is not trusted: something may
// have been planted in it meanwhile.
bool privateFolder(const QString &path, QString *why)
{
    const QByteArray name = QFile::encodeName(path);
    // An existing folder is no error here, but it has to pass the same checks below as a new one.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        *why = QStringLiteral("%1: cannot be made (%2)").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat st = {};
    // lstat() looks at a symbolic link itself and not at its target, so a link under this name
    // fails the folder test.
    if (::lstat(name.constData(), &st) != 0) {
        *why = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = QStringLiteral("%1: not a folder").arg(path);
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *why = QStringLiteral("%1: owned by uid %2, not by this account").arg(path).arg(st.st_uid);
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = QStringLiteral("%1: writable by others (mode %2)").arg(path).arg(st.st_mode & 07777, 0, 8);
        return false;
    }
    // Read access for others is repaired, write access was refused above: mode 0755 is tightened
    // to 0700, while 0775 never gets here.
    if ((st.st_mode & 077) != 0 && ::chmod(name.constData(), 0700) != 0) {
        *why
            = QStringLiteral("%1: cannot be made private (%2)").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

// An unset or relative variable is skipped, since a relative path would depend on the current
// folder. The uid in the temporary folder's entry keeps accounts apart there. Without an absolute
// XDG_CACHE_HOME or HOME the cache entry is left out.
QStringList candidates()
{
    QStringList list;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime))
        list << runtime + QStringLiteral("/tonvale");
    list << QDir::tempPath() + QStringLiteral("/tonvale-%1").arg(::geteuid());
    QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    if (!QDir::isAbsolutePath(cache)) {
        const QString home = qEnvironmentVariable("HOME");
        if (QDir::isAbsolutePath(home))
            cache = home + QStringLiteral("/.cache");
        else
            cache.clear();
    }
    if (!cache.isEmpty())
        list << cache + QStringLiteral("/tonvale/run");
    return list;
}

} // namespace

QString UpdateRuntime::path(QString *error)
{
    QStringList reasons;
    for (const QString &candidate : candidates()) {
        // The parents of the cache candidate are the account's own folders,
        // which may not exist yet.
        QDir().mkpath(QFileInfo(candidate).absolutePath());
        QString why;
        if (privateFolder(candidate, &why))
            return candidate;
        reasons << why;
    }
    if (error)
        *error = reasons.join(QStringLiteral("; "));
    return QString();
}

QString UpdateRuntime::programSuffix()
{
    return QString();
}
