#pragma once

#include "Loudness/songlevels.h"
#include "Player/player.h"
#include "Util/logthrottle.h"
#include "playreport.h"
#include "playtasktablemodel.h"
#include "stru_task.h"
#include "taskcomboboxviewmodel.h"
#include "taskfrag.h"

#include <QDateTime>
#include <QHash>
#include <QItemSelectionModel>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class MessageSingalSender;
class SdlAudioOutput;
class Settings;

// The playback scheduler: holds every play task the platform sent, chooses
// the task that applies now, keeps the active insert task and the queue
// behind it, and remembers where an interrupted task resumes.
//
// Threads and locks:
// - The controller lives on its own play thread; the tick runs there.
// - updateTask and removeTask are called from the GUI thread, addInsertTask
//   from the GUI or the download thread.
// - _mutex guards the task state; it is held for a whole tick, updateTask and
//   removeTask. matchingTask, setPlayTask, backupTask, recoverTask and
//   keepUnchangedTasks are called only with _mutex held and take no lock of
//   their own.
// - _insertMutex guards _insertTaskQueue, _insertTask and _insertProgress. It
//   may be taken while _mutex is held, never the other way round.
// - _snapshotMutex guards what the getters read (current task, song name,
//   resource names); it is the innermost lock and held only for copies, so
//   the GUI never waits for a tick.
// - The table models, their selection models, the task combo model and the
//   tick timer live on the thread that constructed the controller (the GUI
//   thread) and are changed only there: every change is posted to that
//   thread with postTo, in order. playTaskChange is emitted on that thread
//   after the models hold the new task's lists.
// - The song's progress comes from the audio thread through this
//   controller's own atomic word, so controllers never see each other's
//   songs.
class PlayContorller final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(PlayContorller)

public:
    // The controller the application made; null before it and after.
    static PlayContorller *instance();

    // Must be constructed on the GUI thread. The loop reads the download
    // folder and the output device from settings and shows its failures
    // through messages; both outlive the controller.
    PlayContorller(Settings &settings, MessageSingalSender &messages);
    // Ends the song, the device probe and the progress timer on the play
    // thread as it finishes, then waits for it. Call on the GUI thread.
    ~PlayContorller() override;

    // Starts the tick timer if it is not running, with a first pass at once.
    void start();

    using PlayerFactory = std::function<QSharedPointer<Player>()>;
    using PlayReportFactory = std::function<std::unique_ptr<PlayReport>()>;
    // How the loop makes its players (one per song, plus the device probe);
    // by default SdlSndfilePlayers that share one output device, so that
    // each song follows the one before it without a gap. Set before the
    // tick starts.
    void setPlayerFactory(PlayerFactory factory);
    // How the loop makes the play report of an insert task; without a
    // factory no report is made. Set before the tick starts.
    void setPlayReportFactory(PlayReportFactory factory);
    // The levels the default players apply (gain, fades, dead air); none by
    // default. Set before the tick starts.
    void setSongLevels(std::shared_ptr<SongLevels> levels);

    // Whether the file of a resource is whole, so that the loop may open it.
    // A song whose file is not whole is passed over (it plays in its turn
    // once it is), and a task none of whose songs is whole waits. Called on
    // the play thread with the tick's lock held, before each song is opened:
    // it must be cheap and must never wait for the GUI thread. Without a
    // check (or with an empty one) a file is whole when it exists and is not
    // empty. Set from any thread; takes effect at the next tick.
    using FileCompleteCheck = std::function<bool(int resourceId, const QString &path)>;
    void setFileCompleteCheck(FileCompleteCheck check);

    // Thread-safe; take effect on the song playing at once (volume) or at
    // its next poll (device).
    void setVolume(float volume);
    void setOutputDevice(const QString &name);

    // Whether an update without a default task keeps the default task held.
    enum class DefaultTask {
        // The default task stays until an update brings another one.
        KeepUnlessGiven,
        // The update replaces the default task too: without one in the
        // update there is none afterwards.
        Replace,
    };

    // Replaces the scheduled tasks. Default tasks are kept apart (the last one
    // wins); an update that carries only default tasks keeps the scheduled
    // list. The platform re-sends unchanged documents often, so a task whose
    // content (sameTaskContent) equals a task held (scheduled, default or
    // current) takes over that task's id and goes on where it is: same song,
    // position, play order and insert counters, and a saved position still
    // resumes. Each held task is taken over by one task at most; a legacy
    // task only by one with its own id, because its id is the platform's
    // (removeTask names it). A changed task with the current task's id is
    // refreshed in place without stopping its song; any other changed task
    // takes over at the next tick as its playEffect says.
    void updateTask(QList<QSharedPointer<stru_Task>> tasks, DefaultTask rule);
    // As updateTask(tasks, DefaultTask::KeepUnlessGiven).
    void updateTask(QList<QSharedPointer<stru_Task>> tasks);
    // Makes the task the active insert task, or queues it behind the active
    // one. It takes over at the next tick.
    void addInsertTask(QSharedPointer<stru_Task> task);
    // Drops the scheduled task(s) with this id; the song playing finishes.
    void removeTask(int id);

    // Thread-safe getters.
    QSharedPointer<stru_Task> currentTask() const;
    int currentTaskId() const; // -1 when there is no current task
    QString currentTaskName() const;
    int currentTaskTypeId() const;
    QString currentTaskTypeName() const;
    bool currentTaskIsNew() const;
    QString currentMusicName() const;
    float volume() const { return _volume.load(); }
    // Resource id -> name of every resource of every task ever received
    // through updateTask; never cleared.
    QMap<int, QString> resourceNames() const;
    // Whether any task with resources has been received at all.
    bool hasResourceNames() const;
    // The ids of the resources of every task in force: the scheduled tasks,
    // the default task, the current task, the active and queued insert
    // tasks, and the song playing. Read-only; takes _mutex (so it may wait
    // for a tick) and _insertMutex inside it. Any thread but the play
    // thread.
    QSet<int> resourceIdsInForce();

    // GUI-thread objects; use them on the GUI thread only.
    QSharedPointer<PlayTaskTableModel> playModel() const { return _playModel; }
    QSharedPointer<QItemSelectionModel> playSelectionModel() const { return _playSelectionModel; }
    QSharedPointer<PlayTaskTableModel> insertModel() const { return _insertModel; }
    QSharedPointer<QItemSelectionModel> insertSelectionModel() const { return _insertSelectionModel; }
    QSharedPointer<TaskComboBoxViewModel> taskComboModel() const { return _taskComboModel; }

signals:
    // The current task, and with it both table models, changed.
    void playTaskChange();
    // Seconds played and the length of the song playing; (0, 0) when a song
    // ends. Emitted on the play thread.
    void playProgress(int playSec, int allSec);
    // A song has started. Emitted on the play thread.
    void playMusicChange(QString name);
    // The play status for the push channel (connect to its sendTaskInfo):
    // the task's name, the song that started, and the task's isNewTask,
    // taskTypeId and taskTypeName. Emitted on the play thread.
    void sendTaskInfo(QString task, QString playing, bool isNewTask, int taskTypeId, QString taskTypeName);

private slots:
    // The tick: follows the schedule, starts and finishes songs.
    void timeOut();
    // The song playing is due to end: finish it and start the next one at
    // once rather than at the next tick.
    void songDueToEnd();

private:
    friend class PlayContorllerTestAccess;

    // A song the loop may start: a row of the task's playlist, or of its
    // insert-play list when isInsert.
    struct NextSong
    {
        bool isInsert = false;
        int row = -1;
    };

    // What the search for the next song found.
    enum class Pick {
        Song, // a whole song, consumed as startNextSong consumes it
        PassEnded, // an insert task's pass ended on songs passed over
        Wait, // no whole song; nothing consumed
    };
    // Where the loop stands in the current task; what pickSong puts back
    // when it finds nothing to play.
    struct Position
    {
        int index = 0;
        int slotCount = 0;
        int insertCount = 0;
        std::vector<int> playOrder;
        std::vector<int> nextOrder;
    };

    // The song prepared to follow the one playing.
    struct Prepared
    {
        int generation = -1;
        NextSong song;
        QString path;
        // The song in turn that was passed over for it, if one was.
        int passedOverId = -1;
        QString passedOverPath;
    };

    // All of these require _mutex to be held by the caller.
    // One pass of the loop: the tick's work; a song that has ended is
    // finished and the next one started in the same pass.
    void runPass();
    // Follows the schedule; false when no task applies (nothing plays).
    bool followSchedule();
    void startNextSong();
    // Opens the song that comes next and queues it behind the one playing,
    // where the player can (canPlayAfterCurrent).
    void prepareNext(const NextSong &next, const QString &path, const NextSong &plain);
    // Drops the prepared song when what comes next has changed since.
    void checkPrepared();
    void dropPrepared();
    // Wakes the loop when the song playing is due to end.
    void armEndTimer();
    // From the current position, the next song whose file is whole, passing
    // over the others in their order: a song passed over moves the position
    // on as an attempted song does, but is not counted as played.
    Pick pickSong(stru_Task &task, const QString &folder, NextSong &song, QString &path);
    // Draws the random order when a new pass through the playlist begins.
    void beginPassIfDue(const stru_Task &task);
    // Whether the file is whole, as the check says (without a word).
    bool fileWhole(int resourceId, const QString &path) const;
    // Whether the song's file is whole; logs a song that is not, once an
    // hour per song.
    bool songComplete(const stru_Task &task, const stru_Resources *entry, const QString &path);
    bool anySongComplete(const stru_Task &task, const QString &folder);
    // Logs (at most once an hour) and reports that the task waits for files.
    void waitForFiles(const QSharedPointer<stru_Task> &task);
    void finishSong();
    // Ends the song playing; the song prepared to follow it goes too unless
    // keepPrepared (the song ended by itself and the prepared one may
    // already sound).
    void stopCurrent(bool keepPrepared = false);
    // The song the next startNextSong will start; draws the next pass's
    // random order when a new pass begins.
    NextSong peekNext();
    // As peekNext, passing over the songs whose file is not whole now; path
    // and whole tell the song's file and whether one is whole.
    NextSong peekNextWhole(QString *path = nullptr, bool *whole = nullptr, NextSong *plain = nullptr);
    // The one rule for what plays at playlist position `position`: the
    // insert-play song when one is due, otherwise the period song at that
    // position of order (of the playlist itself when the task is not random).
    // Consumes nothing; startNextSong advances the counters.
    NextSong songAt(stru_Task &task, int position, const std::vector<int> &order) const;
    // Whether the song to start now is an insert-play song of task.
    bool insertDue(const stru_Task &task) const;
    // After an insert-play song has started: counts it, and ends the
    // insertion when its songs are through.
    void countInsertSong(const stru_Task &task);
    void handOverInsertTask();
    // Puts task's lists into the models and starts it from its first song.
    void showTaskFromStart(const QSharedPointer<stru_Task> &task);
    void drawOrder(std::vector<int> &order, int count);
    QSharedPointer<Player> makePlayer();
    // A player for a song: on the chosen device, its progress going into
    // this controller's word.
    QSharedPointer<Player> makeSongPlayer();
    void emitProgress();
    // Ends what the play thread owns (song, probe, progress timer); runs on
    // the play thread as it finishes.
    void endOnPlayThread();
    // The task that applies at (now by default).
    QSharedPointer<stru_Task> matchingTask();
    QSharedPointer<stru_Task> matchingTask(const QDateTime &at);
    void setPlayTask(const QSharedPointer<stru_Task> &task);
    void backupTask();
    void recoverTask();
    void refreshCurrentTask(const QSharedPointer<stru_Task> &task);
    // Gives every task of tasks whose content equals a held task that task's
    // id; the current task becomes its unchanged successor. Returns whether
    // the current task was taken over so.
    bool keepUnchangedTasks(const QList<QSharedPointer<stru_Task>> &tasks);

    // Hand-overs to the GUI-thread objects; callers hold _mutex.
    void selectPeriodRow(int row);
    void selectInsertRow(int row);
    void clearPeriodSelection();
    void markPlaying(int periodRow, int insertRow);
    void markNext(int periodRow, int insertRow);
    // Stops the tick timer, sets the interval and starts it again.
    void setTickInterval(int msec);

    void setCurrentTaskLocked(const QSharedPointer<stru_Task> &task);
    void setCurrentMusicName(const QString &name);
    QSharedPointer<stru_Task> activeInsertTask() const;
    // Runs fn on the GUI thread after everything posted before it; dropped
    // when the controller is destroyed first.
    void postToGui(std::function<void()> fn) const;

    Settings &_settings;
    MessageSingalSender &_messages;
    QSharedPointer<QThread> _playThread;
    // The song's player; written on the play thread under _playerMutex, read
    // there freely and from other threads only under _playerMutex.
    QSharedPointer<Player> _player;
    mutable std::mutex _playerMutex;
    // The song prepared to follow the one playing (queued behind it on the
    // output), and what it was prepared as. Written on the play thread
    // under _mutex and _playerMutex.
    QSharedPointer<Player> _nextPlayer;
    Prepared _prepared;
    // Counts the task changes that restart the position (setPlayTask, an
    // insert task's hand-over): a song prepared before one is not the next.
    int _taskGeneration = 0;
    // The generation for which a song was last prepared.
    int _preparedGeneration = -1;
    // Whether the last startNextSong took the prepared song.
    bool _adopted = false;
    // The default players' shared output device; play thread.
    std::shared_ptr<SdlAudioOutput> _output;
    // Lists the output devices; created on the first tick.
    QSharedPointer<Player> _deviceProbe;
    // Wakes the loop when the song playing is due to end; play thread.
    QTimer *_endTimer = nullptr;
    PlayerFactory _playerFactory;
    std::shared_ptr<SongLevels> _songLevels;
    PlayReportFactory _playReportFactory;
    FileCompleteCheck _fileCompleteCheck;
    // Each song passed over (by resource id): logged when it is first passed
    // over, then hourly while it still is; a download takes minutes to hours
    // and the loop looks every tick.
    QHash<int, LogThrottle> _passedOverLog;
    // Holds while the current task waits for a whole file: logged when the
    // wait starts, hourly, and when it ends. Ended without a line when the
    // task changes, not when an unchanged task is applied again.
    LogThrottle _waitLog { 3600 };
    // Holds while no task applies (a gap in the schedule, no default task):
    // logged when it starts and when a task applies again.
    LogThrottle _noTaskLog;
    // The song's progress as the audio thread last reported it: play seconds
    // in the high half, all seconds in the low half. One atomic word, so the
    // audio thread neither locks nor allocates.
    std::atomic<qint64> _progress { 0 };
    // Turns the progress the audio thread stores into playProgress signals on
    // the play thread; created on the first tick.
    QTimer *_progressTimer = nullptr;
    qint64 _lastProgress = 0;
    QSharedPointer<QTimer> _tickTimer;
    QSharedPointer<stru_Task> _currentTask;
    QList<QSharedPointer<stru_Task>> _taskList;
    QSharedPointer<stru_Task> _defaultTask;
    QMap<int, QString> _resourceNames;
    QList<QSharedPointer<stru_Task>> _insertTaskQueue;
    mutable std::mutex _insertMutex;
    QSharedPointer<stru_Task> _insertTask;
    float _insertProgress = 0;
    std::unique_ptr<PlayReport> _msgCallback;
    QSharedPointer<TaskFrag> _taskFrag;
    QSharedPointer<PlayTaskTableModel> _playModel;
    QSharedPointer<QItemSelectionModel> _playSelectionModel;
    QSharedPointer<PlayTaskTableModel> _insertModel;
    QSharedPointer<QItemSelectionModel> _insertSelectionModel;
    QSharedPointer<TaskComboBoxViewModel> _taskComboModel;
    std::vector<int> _playOrder;
    std::vector<int> _nextOrder;
    QString _currentMusicName;
    int _index = 0;
    int _slotCount = 0;
    int _currentResourceId = 0;
    int _insertCount = 0;
    std::atomic<float> _volume { 0.5f };
    QMutex _mutex;
    mutable QMutex _snapshotMutex;

    // The rows the controller last made current in the two selection models
    // (-1 for none). The selection models themselves belong to the GUI
    // thread; this is what the play thread may consult.
    int _periodCurrentRow = -1;
    int _insertCurrentRow = -1;
    // Lives on the GUI thread; the context of every change posted there.
    // Declared last so that it goes first: changes still queued then are
    // dropped instead of reaching a half-destroyed controller.
    std::unique_ptr<QObject> _guiContext;
};
