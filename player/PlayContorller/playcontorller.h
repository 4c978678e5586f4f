#pragma once

#include "Loudness/songlevels.h"
#include "Player/player.h"
#include "playreport.h"
#include "playsequencer.h"
#include "stru_task.h"

#include <QDateTime>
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

class MessageSingalSender;
class SdlAudioOutput;
class Settings;

// The play loop's driver: carries out on its play thread what the
// PlaySequencer decides (which task, which song, when to wait), with real
// players, the tick timer, the play report of insert tasks and signals.
//
// Threads and locks:
// - The controller lives on its own play thread; the tick runs there.
// - updateTask and removeTask are called from the GUI thread; addInsertTask
//   from any thread: it queues the task onto the play thread.
// - _mutex guards the sequencer and the loop's state; it is held for a whole
//   tick, updateTask and removeTask.
// - _snapshotMutex guards what the getters read (current task, active
//   insert task, song name, resource names); it is the innermost lock and
//   held only for copies, so the GUI never waits for a tick.
// - What the play page shows (the lists, the rows playing and next, the
//   task drop-down) leaves through the signals below, emitted with _mutex
//   held so that they are in order: connect them queued (PlayViewModels).
//   The tick timer lives on the thread that constructed the controller (the
//   GUI thread) and is changed only there. playTaskChange is emitted on that
//   thread after the lists signal of the new task has been delivered.
// - The song's progress comes from the audio thread through this
//   controller's own atomic word, so controllers never see each other's
//   songs.
// - The players tell when a song needs its follower, starts and ends
//   (Player::EventCallback); those events are queued onto the play thread.
//   The loop never asks a player whether it still plays: the output decides
//   when the next song begins (after the last sample, or under a crossfade),
//   the loop decides which song that is (asking the sequencer, on a copy,
//   what it will decide then) and follows what it is told.
class PlayContorller final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(PlayContorller)

public:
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
    // the next tick, which looks after the device (device).
    void setVolume(float volume);
    void setOutputDevice(const QString &name);

    // Whether an update without a default task keeps the default task held.
    using DefaultTask = PlaySequencer::DefaultTask;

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
    // for a tick). Any thread but the play thread.
    QSet<int> resourceIdsInForce();
    // The pushed insert task that plays, or plays at the next tick; null
    // when none. Thread-safe.
    QSharedPointer<stru_Task> activeInsertTask() const;
    // Whether a song's player is in place (playing, or opened and not yet
    // finished). Thread-safe.
    bool hasSong() const;
    // The tick's pace (1000 ms, 100 ms while an insert task plays) and
    // whether it runs. GUI thread.
    int tickInterval() const;
    bool isTicking() const;
    // What the view signals below last said, so that a view that starts
    // following them begins from the present. Takes _mutex.
    struct ShownView
    {
        QSharedPointer<stru_Task> task;
        int playingPeriod = -1;
        int playingInterlude = -1;
        // Whether the playlist's row of the song is still selected (no stop
        // or new lists since).
        bool periodSelected = false;
        int nextPeriod = -1;
        int nextInterlude = -1;
        QList<QSharedPointer<stru_Task>> scheduled;
        QSharedPointer<stru_Task> chosen;
    };
    ShownView shownView();

public slots:
    // The tick: follows the schedule, starts and finishes songs. Runs on the
    // play thread (the tick timer queues it there).
    void timeOut();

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

    // What the play page shows. Emitted with the controller's lock held, in
    // the order things happen, on whichever thread made them happen: connect
    // them queued so that they arrive in that order.
    // The task whose playlist and insert-play list are shown from the top
    // (null: none).
    void taskShown(QSharedPointer<stru_Task> task);
    // The rows of the song that plays (-1 for none), in either list.
    void playingRowsChanged(int periodRow, int interludeRow);
    // The song ended or was cut: the playlist's row is no longer current.
    void songStoppedShown();
    // The rows of the song that comes next (-1 for none).
    void nextRowsChanged(int periodRow, int interludeRow);
    // The scheduled tasks (the drop-down), and the one the schedule chose.
    void scheduledTasksChanged(QList<QSharedPointer<stru_Task>> tasks);
    void chosenTaskChanged(QSharedPointer<stru_Task> task);

private:
    using Song = PlaySequencer::Song;

    // The song queued on the output to follow the one playing, and what the
    // sequencer is expected to decide when that one ends.
    struct Following
    {
        QSharedPointer<Player> player;
        int serial = 0;
        Song song;
        int resourceId = 0;
        QString path;
        int crossfadeMs = 0;
        // What it told before it was taken on.
        bool heard = false;
        bool nextNeeded = false;
        // The song in turn that was passed over for it, if one was.
        int passedOverId = -1;
        QString passedOverPath;
    };

    // All of these require _mutex to be held by the caller.
    // One pass of the loop: the tick's work (tick), and what follows a
    // song's end.
    void runPass(bool tick);
    // Follows the schedule; false when no task applies (nothing plays).
    bool followSchedule();
    // Whether a song plays now (started, or the following one taken on).
    bool startNextSong();
    // Makes the player of the song decided on: the one following when it is
    // that song, else a new one.
    void takePlayer(const PlaySequencer::Decision &decision);
    // Opens and starts the song; false when it does not play (reported).
    bool playSong(const stru_Task &task, const PlaySequencer::Decision &decision);
    // The song is over for the sequencer (ended, or fading out under the
    // next one when keepSounding).
    void finishSong(bool keepSounding = false);
    // Ends the song playing; the one following goes too unless
    // keepFollowing (the song ended by itself and the following one sounds).
    void stopCurrent(bool keepFollowing = false);
    // A player's event, on the play thread.
    void onPlayerEvent(int serial, PlayerEvent event);
    // The song playing ended by itself.
    void songEnded();
    // The sequencer's decision when the song playing ends, asked of a copy
    // of it; Kind::Nothing when it cannot be told now.
    PlaySequencer::Decision predictFollower(int &crossfadeMs, int &passedOverId, QString &passedOverPath);
    // Opens the song that comes next and queues it behind the one playing,
    // where the player can (canPlayAfterCurrent).
    void prepareFollowing();
    // Replaces the following song when what comes next has changed since.
    void checkFollowing();
    void dropFollowing();
    // Whether the file is whole, as the check says (by default: it is there
    // and not empty).
    bool fileWhole(int resourceId, const QString &path) const;
    // After every call into the sequencer: writes what it logged, shows a
    // task it made current, sets the tick's pace and the getters' snapshot.
    void afterSequencer();
    void writeSequencerLog();
    // Stops the tick timer, sets the interval and starts it again.
    void setTickInterval(int msec);
    QSharedPointer<Player> makePlayer();
    // A player for a song: on the chosen device, its progress going into
    // this controller's word, its events to this controller; its serial.
    QSharedPointer<Player> makeSongPlayer(int &serial);
    void emitProgress();
    // Ends what the play thread owns (song, probe, progress timer); runs on
    // the play thread as it finishes.
    void endOnPlayThread();
    void setCurrentMusicName(const QString &name);
    // Runs fn on the GUI thread after everything posted before it; dropped
    // when the controller is destroyed first.
    void postToGui(std::function<void()> fn) const;
    // The view signals, emitted through these so that shownView can tell
    // them.
    void showLists(const QSharedPointer<stru_Task> &task);
    void showPlaying(int periodRow, int interludeRow);
    void showStopped();
    void showNext(int periodRow, int interludeRow);
    void showScheduled(const QList<QSharedPointer<stru_Task>> &tasks);
    void showChosen(const QSharedPointer<stru_Task> &task);

    Settings &_settings;
    MessageSingalSender &_messages;
    QSharedPointer<QThread> _playThread;
    // What plays and when; guarded by _mutex.
    PlaySequencer _sequencer;
    // The sequencer's generation last shown (lists, playTaskChange).
    int _shownGeneration = 0;
    // The song's player; written on the play thread under _playerMutex, read
    // there freely and from other threads only under _playerMutex. Its
    // serial names it in the events; whether it has been heard (told
    // Started, or started at once); whether it asked for its follower.
    QSharedPointer<Player> _player;
    int _playerSerial = 0;
    bool _playerHeard = false;
    bool _nextNeeded = false;
    // The resource and list of the song playing.
    int _playingResourceId = 0;
    Song _playingSong;
    mutable std::mutex _playerMutex;
    // The song queued to follow the one playing. Written on the play thread
    // under _mutex and _playerMutex.
    Following _following;
    // The song fading out under the one playing, until it ends.
    QSharedPointer<Player> _leaving;
    int _leavingSerial = 0;
    // Whether the last startNextSong took the following song.
    bool _adopted = false;
    // Whether a pass after a song's end tried to start a song since the
    // last tick.
    bool _startedSinceTick = false;
    // Serials of the players made, and of the one whose progress counts.
    int _serials = 0;
    std::atomic<int> _progressSerial { 0 };
    // The default players' shared output device; play thread.
    std::shared_ptr<SdlAudioOutput> _output;
    // Lists the output devices; created on the first tick.
    QSharedPointer<Player> _deviceProbe;
    PlayerFactory _playerFactory;
    std::shared_ptr<SongLevels> _songLevels;
    PlayReportFactory _playReportFactory;
    FileCompleteCheck _fileCompleteCheck;
    // The song's progress as the audio thread last reported it: play seconds
    // in the high half, all seconds in the low half. One atomic word, so the
    // audio thread neither locks nor allocates.
    std::atomic<qint64> _progress { 0 };
    // Turns the progress the audio thread stores into playProgress signals on
    // the play thread; created on the first tick.
    QTimer *_progressTimer = nullptr;
    qint64 _lastProgress = 0;
    QSharedPointer<QTimer> _tickTimer;
    // The tick's interval last set: 100 ms while an insert task plays.
    int _tickInterval = 1000;
    // Play report of the insert task's pass that plays.
    std::unique_ptr<PlayReport> _msgCallback;
    std::atomic<float> _volume { 0.5f };
    QMutex _mutex;

    // What the view signals last said; guarded by _mutex.
    ShownView _shown;

    // What the getters read; guarded by _snapshotMutex.
    mutable QMutex _snapshotMutex;
    QSharedPointer<stru_Task> _currentTask;
    QSharedPointer<stru_Task> _insertTask;
    QString _currentMusicName;
    QMap<int, QString> _resourceNames;

    // Lives on the GUI thread; the context of every change posted there.
    // Declared last so that it goes first: changes still queued then are
    // dropped instead of reaching a half-destroyed controller.
    std::unique_ptr<QObject> _guiContext;
};
