#pragma once

#include <QByteArray>
#include <QString>

// A record of the root update service (name in folder): read only when it is
// a regular file that nobody but its owner (root) can write, in a folder of
// the same kind; empty otherwise. One implementation per OS: Windows has no
// root update service (its updates go through the elevated updater), so
// there is never such a record there.
QByteArray readRootRecord(const QString &folder, const char *name);
