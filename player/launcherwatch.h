#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

// The player's side of its contract with the launcher of its program folder.
// The launcher holds a lock file for as long as it lives; the kernel releases
// it when the launcher dies, however it dies, while the launcher's segment
// may outlive it. A player started without a live launcher starts one and
// exits; a running player that sees its launcher gone starts a new one,
// which adopts this player instead of starting another. When the player
// ends in order it records its exit code for a launcher that adopted it and
// so cannot collect it.
//
// While it watches, it also beats into the launcher's segment (a stuck GUI
// thread stops the beat, and the launcher ends the player), marks the
// player healthy there once it has started well, and notices when its own
// program file was replaced (an update): the player then ends in order and
// the launcher starts the new version at once. Lives on the GUI thread.
class LauncherSegment;

class LauncherWatch final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(LauncherWatch)

public:
    // runtimeFolder: this account's private run-time folder (RuntimeDir),
    // where the launcher keeps its lock and reads the exit record;
    // instanceKey: the single-instance key of this player, which the
    // launcher derives from the program folder too.
    // programFile: the program file to watch for replacement; the running
    // program's own when empty.
    LauncherWatch(const QString &runtimeFolder, const QString &instanceKey, QObject *parent = nullptr,
        const QString &programFile = QString());

    // The native key (a file path) of the launcher's segment "TonvaleLauncher"
    // in runtimeFolder.
    static QString segmentKey(const QString &runtimeFolder);

    // False only when nobody holds the launcher's lock (a lock that cannot
    // be checked at all counts as held, so the segment alone decides).
    bool launcherAlive() const;
    // Starts the launcher of the program folder detached; false when it
    // could not be started.
    bool startLauncher() const;
    // From now on checks every kCheckIntervalMs and starts a launcher when
    // none lives, at most once per kStartGapMs; beats into segment (which
    // must outlive the watch) and checks the program file at the same tick.
    void watch(LauncherSegment *segment);
    // The player has started well (register page, a song, or the task
    // document on disk in force).
    void setHealthy();
    // Leaves exitCode for a launcher that adopted this player.
    void recordExit(int exitCode) const;

    static constexpr int kCheckIntervalMs = 2000;
    static constexpr int kStartGapMs = 10000;

signals:
    // The program file differs from the one this player started from and has
    // stayed the same for one check: the update is in place.
    void programReplaced();

private:
    // What tells one program file from another: a file renamed into place
    // or written anew changes at least one of these.
    struct FileIdentity
    {
        bool exists = false;
        qint64 size = 0;
        QDateTime modified;
        QDateTime changed;
        bool operator==(const FileIdentity &other) const
        {
            return exists == other.exists && size == other.size && modified == other.modified
                && changed == other.changed;
        }
        bool operator!=(const FileIdentity &other) const { return !(*this == other); }
    };
    static FileIdentity identityOf(const QString &path);
    void check();
    void checkProgramFile();

    QString _lockPath;
    QString _recordPath;
    QTimer _timer;
    QElapsedTimer _sinceStart;
    LauncherSegment *_segment = nullptr;
    QString _programFile;
    FileIdentity _startedFrom;
    FileIdentity _lastSeen;
    bool _replaced = false;
};
