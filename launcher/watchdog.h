#pragma once

#include <QLockFile>
#include <QString>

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
class Watchdog final
{
    Q_DISABLE_COPY(Watchdog)

public:
    // playerPath: the program to run; programDir: the folder the player and
    // this launcher run from, which names their lock files and the record;
    // runtimeFolder: this account's private run-time folder, where those
    // files live (LauncherRuntime).
    Watchdog(const QString &playerPath, const QString &programDir, const QString &runtimeFolder);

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

    // The player's exit code when another player of the folder runs for this
    // account (it asked that one to show its window instead).
    static constexpr int kPlayerAnotherInstance = 3;

    static constexpr int kFirstPauseMs = 1000;
    static constexpr int kMaxPauseMs = 30000;
    static constexpr qint64 kShortRunMs = 5000;
    static constexpr qint64 kHealthyRunMs = 60000;
    // A player checking the lock holds it for a moment.
    static constexpr int kGuardWaitMs = 500;

private:
    QString filePath(const QString &suffix) const;

    QString _playerPath;
    QString _runtimeFolder;
    // "Tonvale-" and a hash of the program folder, as the player names its
    // own lock and socket.
    QString _key;
    QLockFile _guard;
    int _pauseMs = 0;
};
