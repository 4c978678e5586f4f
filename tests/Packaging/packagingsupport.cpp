/*
 * Starts external tools and hands back their exit code and output, and builds the root that dpkg
 * runs on. The dpkg helper only puts options in front of the caller's action and goes through run,
 * so both report failure alike. Call makeRoot first, since dpkg needs the database it lays down.
 */
#include "packagingsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace Packaging {

const QStringList &programs()
{
    static const QStringList names
        = { QStringLiteral("Tonvale"), QStringLiteral("Tonvale_Launcher"), QStringLiteral("Update") };
    return names;
}

Run run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    Run r;
    // If the tool can't start, exitCode keeps its default of -1 and err holds Qt's reason.
    if (!p.waitForStarted(-1)) {
        r.err = p.errorString();
        return r;
    }
    // After 120000 ms (two minutes) the tool is killed, then waited for so that it is gone before
    // p is destroyed.
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished(-1);
        r.err = QStringLiteral("%1 did not finish").arg(program);
        return r;
    }
    // A crashed tool has no meaningful exit code, so it gives -1 too.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // A file that can't be opened gives the same empty result as an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool makeRoot(const QString &root, int usersGid)
{
    // Stops at the first step that fails; the empty status file means no package is installed.
    return QDir(root).mkpath(QStringLiteral("var/lib/dpkg/info"))
        && QDir(root).mkpath(QStringLiteral("var/lib/dpkg/updates"))
        && writeFile(root + QStringLiteral("/var/lib/dpkg/status"), {})
        && writeFile(
            root + QStringLiteral("/etc/group"), QStringLiteral("root:x:0:\nusers:x:%1:\n").arg(usersGid).toUtf8());
}

Run dpkg(const QString &root, const QStringList &action)
{
    QStringList args = { QStringLiteral("--root=") + root, QStringLiteral("--force-script-chrootless"),
        QStringLiteral("--force-not-root"), QStringLiteral("--force-depends"), QStringLiteral("--force-unsafe-io"),
        QStringLiteral("--log=/dev/null"), QStringLiteral("--no-triggers") };
    args += action;
    return run(QStringLiteral("dpkg"), args);
}

} // namespace Packaging
