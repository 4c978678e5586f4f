#pragma once

#include <QElapsedTimer>
#include <QString>

// Watches the first starts of a newly installed version and takes it back
// when it does not play. The updater leaves update-pending.json {"from","to"}
// in the state folder just before it installs, and keeps the programs as they
// were in previous/. For a package install the root update service keeps the
// same record in its own folder (<root>/var/lib/tonvale-update, which no
// store account can write), with "rollbackUntil", the end of the time in
// which it honours a rollback; the launcher reads it and never writes it.
// While that record is there (for a package install: and its time has not
// run out), every start of the player is a first start of "to":
// - healthy (the player says it started well, in version "to") within
//   healthyWithinMs: the kept copy goes, and so does update-pending.json. A
//   good update clears the kept copy only after it has played.
//   For a package install the record stays (it is root's) and this launcher
//   does not watch that version again.
// - not healthy in time, or failedExits abnormal exits in a row: the version
//   goes into update-failed.json (the updater refuses it from then on) and
//   the programs are put back: previous/ over the program folder, or, where
//   this account cannot write the programs (a package install), a request
//   updates/rollback.json for the root update service, which lists the
//   version as failed in its own folder.
// Every file is written durably (beside, synced, renamed, folder synced), so
// a power cut leaves either the new or the old state; a launcher that dies
// half way finds update-pending.json and previous/ still there and does it
// again.
class UpdateWatch final
{
    Q_DISABLE_COPY(UpdateWatch)

public:
    UpdateWatch(const QString &programDir, const QString &stateFolder, int healthyWithinMs, int failedExits);

    // Before each start of the player: begins watching when
    // update-pending.json is there and no watch runs yet.
    void playerStarting();
    bool watching() const { return _watching; }
    QString pendingVersion() const { return _to; }

    // The player of version says it started well: true when that ends the
    // watch (the version is the new one).
    bool healthy(const QString &version);
    // Whether the new version had its time and has not started well.
    bool timeIsUp() const;
    // A run ended with exitCode: true when that was the last abnormal exit
    // it is given.
    bool exited(int exitCode);

    // Whether the programs can be put back here (a program-folder install);
    // else rollBack() asks the root update service.
    bool programFolderInstall() const;
    // Takes the new version back (see above) and ends the watch. The player
    // must have ended before, for a program-folder install.
    void rollBack();

    // Versions compare as dotted numbers, part by part, missing parts 0.
    static int compareVersions(const QString &a, const QString &b);
    // The root update service's folder for a package install's programs in
    // <root>/usr/lib/tonvale: <root>/var/lib/tonvale-update; else empty.
    static QString recordsFolderOf(const QString &programFolder);

    static constexpr const char *kPendingFile = "update-pending.json";
    static constexpr const char *kFailedFile = "update-failed.json";
    static constexpr const char *kPreviousFolder = "previous";
    static constexpr const char *kRollbackRequest = "updates/rollback.json";

private:
    QString statePath(const char *name) const;
    bool restorePrevious();
    void addFailed();
    void removeKeptCopy();
    void endWatch();

    QString _programDir;
    QString _stateFolder;
    QString _recordsFolder;
    int _healthyWithinMs;
    int _failedExits;
    bool _watching = false;
    QString _from;
    QString _to;
    // A package install's version whose watch this launcher ended.
    QString _settled;
    int _abnormalExits = 0;
    QElapsedTimer _since;
};
