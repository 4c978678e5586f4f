#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// What the package tests share: running the tools, and a throwaway root that
// dpkg installs the package into.
namespace Packaging {

const QStringList &programs(); // Tonvale, Tonvale_Launcher, Update

struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs a tool to its end; the cap only turns a hung tool into a failure.
Run run(const QString &program, const QStringList &args);

bool writeFile(const QString &path, const QByteArray &data);
QByteArray readFile(const QString &path);

// Makes root an empty system for dpkg: its database, and a group database in
// which "users" has usersGid (a gid the host need not have).
bool makeRoot(const QString &root, int usersGid);

// dpkg acting on the throwaway root: its own admin dir, the maintainer
// scripts run without chroot and get the root as $DPKG_ROOT. The root has
// none of the package's dependencies installed, hence --force-depends.
Run dpkg(const QString &root, const QStringList &action);

} // namespace Packaging
