#pragma once

#include "playersegment.h"
#include "updatewatch.h"

#include <QElapsedTimer>
#include <QLockFile>
#include <QString>
#include <functional>

// Keeps the player running: runs it again and again until a run ends with
// exit code 0. A player that cannot be started, or that ends again within a
// few seconds, is restarted after a growing pause so that a broken
// installation never spins a core.
//
// The watchdog of a program folder holds a lock file that the kernel
// releases when it dies; the player takes a live lock, and nothing else, for
// a live launcher. While it holds the lock and a player of its folder is
// already running (its launcher was killed, or the player was started by
// hand), it adopts that player instead of starting a second one: it waits for
// its end and reads its exit code from the record the player leaves behind
// (a parent-less process has no exit code to collect).
//
// It makes the segment "TonvaleLauncher" (PlayerSegment) that tells a player
// a launcher runs, and reads the player's heartbeat there: a player, started
// or adopted, that has beaten once and then not for hungAfterMs is ended
// ("player hung, killed") and started again. While a newly installed
// version starts for the first time, an UpdateWatch decides whether it
// stays or is rolled back.
class Watchdog final
{
    Q_DISABLE_COPY(Watchdog)

public:
    // Durations; the program uses the defaults.
    struct Options
    {
        // How often the segment is read while the player runs.
        int checkIntervalMs = 1000;
        // No heartbeat for this long: the player is hung.
        int hungAfterMs = 60000;
        // Between the request to end and the kill.
        int stopGraceMs = 3000;
        // The first start of a new version must be healthy within this.
        int updateHealthyWithinMs = 90000;
        // Or it is rolled back after this many abnormal exits in a row.
        int updateFailedExits = 3;
        // Where update-pending.json and its kin are; empty: the update
        // folder of programDir (updateFolderOf).
        QString stateFolder;
    };

    // playerPath: the program to run; programDir: the folder the player and
    // this launcher run from, which names their lock files and the record;
    // runtimeFolder: this account's private run-time folder, where those
    // files and the segment's key file live (LauncherRuntime).
    Watchdog(const QString &playerPath, const QString &programDir, const QString &runtimeFolder);
    Watchdog(
        const QString &playerPath, const QString &programDir, const QString &runtimeFolder, const Options &options);
    ~Watchdog();

    // The folder a program in programFolder keeps its state in: for a
    // package install, root's programs in <root>/usr/lib/tonvale keep it in
    // <root>/var/lib/tonvale; on Windows, those in %ProgramFiles%\Tonvale in
    // %ProgramData%\Tonvale; anywhere else beside the programs. The same
    // rule as the player's (statefolder_*.cpp).
    // The folder of the update bookkeeping (update-pending.json, previous/,
    // update-failed.json) of a program in programFolder: on Linux the state
    // folder, where the updater or the root update service keeps it; on
    // Windows the program folder, where the updater (elevated) keeps it:
    // only administrators change it, and the kept programs must not lie in
    // the state folder, which every user can change.
    static QString updateFolderOf(const QString &programFolder);
    static QString stateFolderOf(const QString &programFolder);
    // The native key of the segment in runtimeFolder.
    static QString segmentKey(const QString &runtimeFolder);
    const PlayerSegment &segment() const { return _segment; }

    // Takes the launcher's lock when no other live launcher of this folder
    // holds it; true while this watchdog holds it.
    bool guard();

    // Returns when the player has ended with exit code 0.
    void run();

    // The pid of a player running from the program folder, 0 when none runs.
    qint64 runningPlayer() const;
    // Waits for the end of the running player pid and returns its exit code
    // as it recorded it; -1 (crashed) when it left no record.
    int adopt(qint64 pid);

    // The pause before the next start, after a run that returned exitCode
    // and lasted runMs milliseconds; updates the back-off state.
    int nextPauseMs(int exitCode, qint64 runMs);

    static constexpr int kFirstPauseMs = 1000;
    static constexpr int kMaxPauseMs = 30000;
    static constexpr qint64 kShortRunMs = 5000;
    static constexpr qint64 kHealthyRunMs = 60000;
    // A player checking the lock holds it for a moment.
    static constexpr int kGuardWaitMs = 500;

private:
    // What to do with a running player.
    enum class Verdict {
        CarryOn,
        Hung,
        UpdateFailed,
    };

    QString filePath(const QString &suffix) const;
    // The exit code the player recorded as it ended, -1 when it recorded
    // none; the record is removed when remove is set.
    int recordedExit(bool remove) const;
    // Starts the player and waits for its end, watching it; its exit code,
    // -1 when it crashed or was killed, -2 when it could not be started.
    int startAndWatch();
    // Reads the segment for the player pid.
    Verdict check(qint64 pid);
    void beginWatching();
    // Logs and acts on a verdict that ends the player; end() ends it.
    void endPlayer(Verdict verdict, const std::function<void()> &terminate, const std::function<bool(int)> &waitFor,
        const std::function<void()> &kill);

    QString _playerPath;
    QString _runtimeFolder;
    // "Tonvale-" and a hash of the program folder, as the player names its
    // own lock and socket.
    QString _key;
    Options _options;
    QLockFile _guard;
    PlayerSegment _segment;
    UpdateWatch _update;
    int _pauseMs = 0;
    // The heartbeat of the player being watched: the count last seen, and
    // since when.
    quint64 _lastBeats = 0;
    QElapsedTimer _sinceBeat;
    // The new version was taken back during the last run.
    bool _rolledBack = false;
};
