#pragma once

#include "Util/logthrottle.h"
#include "stru_task.h"
#include "taskfrag.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <vector>

class QDebug;

// What plays, in which order, and when: the play loop's decisions without
// players, threads, timers or files. PlayContorller feeds it the tasks, the
// pushed insert tasks, the time and song ends, and carries out what it
// answers (start this song, mark that row, wait, report the insert task).
//
// Two kinds of "insert" meet here and are kept apart by name:
// - an insert task is a task the platform pushes to be played once, at once,
//   ahead of every schedule (addInsertTask);
// - an interlude is a song of a task's own insert-play list (loopResources),
//   woven between its playlist songs by the task's rule.
//
// Not thread-safe: its owner calls it under one lock. What it would log is
// kept as lines for the owner to write (takeLog), in order.
class PlaySequencer final
{
public:
    // Whether the file of a resource is whole, so that it may be played.
    using FileWhole = std::function<bool(int resourceId, const QString &path)>;

    // Whether an update without a default task keeps the default task held.
    enum class DefaultTask {
        // The default task stays until an update brings another one.
        KeepUnlessGiven,
        // The update replaces the default task too: without one in the
        // update there is none afterwards.
        Replace,
    };

    enum class SongList {
        Period, // the task's playlist (resources)
        Interlude, // the task's insert-play list (loopResources)
    };

    // A row of one of the current task's lists; row -1 is no song.
    struct Song
    {
        SongList list = SongList::Period;
        int row = -1;

        bool isInterlude() const { return list == SongList::Interlude; }
        bool operator==(const Song &other) const { return list == other.list && row == other.row; }
        bool operator!=(const Song &other) const { return !(*this == other); }
    };

    // Where the loop stands in the current task.
    struct Position
    {
        // Playlist position of the next period song.
        int index = 0;
        // Period songs heard plus interludes completed since the task was set.
        int slotCount = 0;
        // Songs of the running interlude already started; carries over from
        // task to task.
        int interludeCount = 0;
        // The random order of this pass through the playlist, and the one
        // drawn in advance for the next pass.
        std::vector<int> playOrder;
        std::vector<int> nextOrder;
    };

    // What the schedule asked for at a tick.
    struct ScheduleStep
    {
        // Whether the schedule was consulted (not while an insert task plays).
        bool consulted = false;
        // The task chosen for now, possibly none.
        QSharedPointer<stru_Task> chosen;
        // Whether the song playing must stop now.
        bool cutSong = false;
        // Whether a task applies: false when nothing is to play.
        bool goOn = false;
    };

    // What to do when no song plays.
    struct Decision
    {
        enum class Kind {
            Nothing, // no current task
            Start, // start `song`
            PassEnded, // the insert task's pass ended on songs passed over,
                       // or it has no songs: finish it as a song of no length
            Wait, // no song of the task is whole yet
        };
        Kind kind = Kind::Nothing;
        Song song;
        int resourceId = 0;
        QString name;
        QString path;
        // Wait: whether the wait begins with this decision (so that the
        // status says once that nothing plays).
        bool waitBegins = false;
    };

    // The song the next decision will start, as far as can be told now.
    struct Lookahead
    {
        // The song to mark as next: the whole one found, else the one in turn.
        Song next;
        // The song in turn, whole or not.
        Song inTurn;
        // Whether `next` is whole; only then is `path` set.
        bool whole = false;
        QString path;
        // The song in turn, when it was passed over for `next` (its file not
        // whole yet): once it is whole, it comes first. Id -1 when none.
        int passedOverId = -1;
        QString passedOverPath;
    };

    // The end of an insert task's pass, with how much of it was heard.
    struct InsertPassEnd
    {
        bool ended = false;
        // Sum of the heard ratios of its songs, and their number.
        float heard = 0;
        int songs = 0;
        // Whether at least 90% of it was heard on average.
        bool complete() const { return songs <= 0 || heard / songs >= 0.9f; }
    };

    // What an update did to the current task.
    struct Update
    {
        // The scheduled list was replaced (false: an update of default
        // tasks only kept it).
        bool scheduledReplaced = false;
        // The current task came again changed and was refreshed in place;
        // when its song was marked playing in the playlist, the mark moves
        // to playingRow (-1 when the song is no longer in the list).
        bool refreshed = false;
        bool moveMark = false;
        int playingRow = -1;
    };

    struct LogLine
    {
        QtMsgType level = QtDebugMsg;
        QString text;
    };

    explicit PlaySequencer(FileWhole fileWhole = {});

    // Without a check (or with an empty one) every file is whole.
    void setFileWhole(FileWhole fileWhole);

    // --- Tasks ---
    // Replaces the scheduled tasks; see PlayContorller::updateTask.
    Update updateTask(QList<QSharedPointer<stru_Task>> tasks, DefaultTask rule);
    // Makes the task the active insert task, or queues it behind the active
    // one; the schedule gives way to it at the next followSchedule.
    void addInsertTask(const QSharedPointer<stru_Task> &task);
    // Drops the scheduled task(s) with this id; true when that was the
    // current task (then there is none).
    bool removeTask(int id);
    // The task that applies at `now`: the active insert task, else the first
    // scheduled task whose date, weekday and time slot hold, else the
    // default task unless it is closed.
    QSharedPointer<stru_Task> matchingTask(const QDateTime &now);
    // Makes the task current, from its first song. Interrupting a task for
    // the insert task saves its position; returning to it restores it.
    void setPlayTask(const QSharedPointer<stru_Task> &task);

    // --- The loop ---
    // At a tick: switches to the task that applies at `now` (unless the
    // insert task plays), and says whether the song playing is to be cut and
    // whether anything is to play.
    ScheduleStep followSchedule(const QDateTime &now);
    // The song to start when none plays, passing over songs whose file is
    // not whole; consumes it (the position moves to it). folder is where the
    // songs' files are (folder/resource id).
    Decision nextSong(const QString &folder, const QDateTime &now);
    // After a Start decision: whether the song was heard (it opened and
    // plays); the position moves past it either way.
    void songStarted(const Decision &decision, bool heard);
    // The song playing stopped or was cut.
    void songStopped();
    // A song ended by itself after `ratio` of it was heard; may end the
    // insert task's pass and hand over to the next one or the schedule.
    InsertPassEnd songEnded(float ratio);
    // The song the next decision will start; draws the next pass's random
    // order when a new pass begins.
    Lookahead lookAhead(const QString &folder, const QDateTime &now);
    // The one rule for what plays at the position: the interlude when one is
    // due, otherwise the period song at at.index of order (of the playlist
    // itself when the task is not random). Changes nothing.
    static Song songAt(const stru_Task &task, const Position &at, const std::vector<int> &order);

    // --- State ---
    QSharedPointer<stru_Task> currentTask() const { return _currentTask; }
    QList<QSharedPointer<stru_Task>> scheduledTasks() const { return _taskList; }
    QSharedPointer<stru_Task> defaultTask() const { return _defaultTask; }
    QSharedPointer<stru_Task> insertTask() const { return _insertTask; }
    int queuedInsertTasks() const { return _insertTaskQueue.size(); }
    // Sum of the heard ratios of the active insert task's songs so far.
    float insertProgress() const { return _insertProgress; }
    // Whether the active insert task is the one playing.
    bool playingInsertTask() const { return _insertTask && _currentTask == _insertTask; }
    // Whether the song just started is the last of the insert task's pass.
    bool insertPassEndsHere() const { return playingInsertTask() && _position.index == 0; }
    const Position &position() const { return _position; }
    // Where the task interrupted by the insert task resumes; null when none.
    QSharedPointer<TaskFrag> savedPosition() const { return _saved; }
    int currentResourceId() const { return _currentResourceId; }
    // Counts the times a task was made current from its first song (a task
    // change, a refresh, an insert task's hand-over): the lists shown and a
    // song prepared before belong to an older one.
    int generation() const { return _generation; }
    // The ids of the resources of every task in force and of the song last
    // started.
    QSet<int> resourceIdsInForce() const;

    // The lines logged since the last call, oldest first.
    std::vector<LogLine> takeLog();

private:
    enum class PickKind { Song, PassEnded, Wait };
    struct Pick
    {
        PickKind kind = PickKind::Wait;
        Song song;
        QString path;
        Position after;
    };

    Pick pickSong(const stru_Task &task, const Position &from, const QString &folder, const QDateTime &now);
    Song peekNext();
    bool songComplete(const stru_Task &task, const stru_Resources *entry, const QString &path, const QDateTime &now);
    bool anySongComplete(const stru_Task &task, const QString &folder, const QDateTime &now);
    bool fileWhole(int resourceId, const QString &path) const;
    void startFromTop(const QSharedPointer<stru_Task> &task);
    void backupTask();
    void recoverTask();
    void refreshCurrentTask(const QSharedPointer<stru_Task> &task, Update &update);
    bool keepUnchangedTasks(const QList<QSharedPointer<stru_Task>> &tasks);
    void handOverInsertTask();
    void noteWaiting(const stru_Task &task, const QDateTime &now);
    static bool interludeDue(const stru_Task &task, const Position &at);
    static void countInterlude(const stru_Task &task, Position &at);
    static void beginPassIfDue(const stru_Task &task, Position &at);
    static void drawOrder(std::vector<int> &order, int count);
    void log(QtMsgType level, const std::function<void(QDebug &)> &write);

    static constexpr qint64 kWaitLogRepeatSecs = 3600;

    FileWhole _fileWhole;
    QList<QSharedPointer<stru_Task>> _taskList;
    QSharedPointer<stru_Task> _defaultTask;
    QSharedPointer<stru_Task> _currentTask;
    QSharedPointer<stru_Task> _insertTask;
    QList<QSharedPointer<stru_Task>> _insertTaskQueue;
    float _insertProgress = 0;
    Position _position;
    QSharedPointer<TaskFrag> _saved;
    int _currentResourceId = 0;
    // The playlist row of the song playing, -1 while none plays or the song
    // is an interlude.
    int _playingPeriodRow = -1;
    int _generation = 0;
    // Each song passed over (by resource id): logged when it is first passed
    // over, then hourly while it still is; a download takes minutes to hours
    // and the loop looks every tick.
    QHash<int, LogThrottle> _passedOverLog;
    // Holds while the current task waits for a whole file: logged when the
    // wait starts, hourly, and when it ends. Ended without a line when the
    // task changes, not when an unchanged task is applied again.
    LogThrottle _waitLog { kWaitLogRepeatSecs };
    // Holds while no task applies (a gap in the schedule, no default task):
    // logged when it starts and when a task applies again.
    LogThrottle _noTaskLog;
    std::vector<LogLine> _log;
};
