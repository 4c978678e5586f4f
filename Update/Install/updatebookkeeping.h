#pragma once

#include <QString>
#include <QStringList>

// What the updater keeps so that a failed update can be undone, all in the
// state folder (for the program-folder installs the updater serves, the
// program folder itself), every write durable (temporary file, sync, rename,
// folder sync):
//  - previous/: copies of the programs as they were before the install;
//  - update-pending.json {"from":"4.1.4","to":"4.1.5"}: written just before
//    the installer runs; the launcher takes it as "the next starts are the
//    first starts of <to>" and rolls back from previous/ when they go wrong.
// After a failed installer the updater restores previous/ itself at once.
class UpdateBookkeeping final
{
public:
    UpdateBookkeeping(const QString &programFolder, const QString &stateFolder);

    // The programs an install replaces and a rollback restores (".exe" names
    // on Windows) and the updater's companion settings file.
    static QStringList programFileNames();

    // Copies the programs present in the program folder into previous/,
    // replacing what an earlier update kept there.
    bool keepPrevious(QString *why);
    bool writePending(const QString &from, const QString &to, QString *why);
    // Puts every file of previous/ back into the program folder.
    bool restorePrevious(QString *why);
    bool removePending(QString *why);

    QString previousFolder() const { return _stateFolder + QStringLiteral("/previous"); }
    QString pendingFile() const { return _stateFolder + QStringLiteral("/update-pending.json"); }

    // A file's bytes written durably under path.
    static bool writeDurably(const QString &path, const QByteArray &bytes, QString *why);
    // source copied durably over target, with the source's permissions.
    static bool copyDurably(const QString &source, const QString &target, QString *why);

private:
    QString _programFolder;
    QString _stateFolder;
};
