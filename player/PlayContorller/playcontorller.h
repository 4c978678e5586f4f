#pragma once

#include "Player/player.h"
#include "playreport.h"
#include "playtasktablemodel.h"
#include "stru_task.h"
#include "taskcomboboxviewmodel.h"
#include "taskfrag.h"
#include "threadhandover.h"

#include <QItemSelectionModel>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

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
//   removeTask. matchingTask, setPlayTask, backupTask and recoverTask are
//   called only with _mutex held and take no lock of their own.
// - _insertMutex guards _insertTaskQueue, _insertTask and _insertProgress. It
//   may be taken while _mutex is held, never the other way round.
// - _snapshotMutex guards what the getters read (current task, song name,
//   resource names); it is the innermost lock and held only for copies, so
//   the GUI never waits for a tick.
// - The table models, their selection models and the task combo model live
//   on the thread that constructed the controller (the GUI thread) and are
//   changed only there: every change is posted to that thread in order.
//   playTaskChange is emitted on that thread after the models hold the new
//   task's lists.
class PlayContorller final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(PlayContorller)

public:
    // The controller the application made; null before it and after.
    static PlayContorller *instance();

    // Must be constructed on the GUI thread.
    PlayContorller();
    ~PlayContorller() override;

    // Starts the tick timer if it is not running.
    void start();

    using PlayerFactory = std::function<QSharedPointer<Player>()>;
    using PlayReportFactory = std::function<std::unique_ptr<PlayReport>()>;
    // How the loop makes its players (one per song, plus the device probe);
    // SdlSndfilePlayer by default. Set before the tick starts.
    void setPlayerFactory(PlayerFactory factory);
    // How the loop makes the play report of an insert task; without a
    // factory no report is made. Set before the tick starts.
    void setPlayReportFactory(PlayReportFactory factory);
    // The settings the loop reads (download folder, output device);
    // Settings::instance() when not set.
    void setSettings(Settings *settings);

    // Thread-safe; take effect on the song playing at once (volume) or at
    // its next poll (device).
    void setVolume(float volume);
    void setOutputDevice(const QString &name);

    // Replaces the scheduled tasks. Default tasks are kept apart (the last one
    // wins); an update that carries only default tasks keeps the scheduled
    // list. The current task, when it is in the update, is refreshed in place
    // without stopping its song.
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

private:
    friend class PlayContorllerTestAccess;

    // All of these require _mutex to be held by the caller.
    void startNextSong();
    void finishSong();
    void stopCurrent();
    void peekNext(bool &isInsert, int &index);
    // Whether the song to start now is an insert-play song of task.
    bool insertDue(const stru_Task &task) const;
    void handOverInsertTask();
    // Puts task's lists into the models and starts it from its first song.
    void showTaskFromStart(const QSharedPointer<stru_Task> &task);
    void drawOrder(std::vector<int> &order, int count);
    QSharedPointer<Player> makePlayer() const;
    Settings *settings() const;
    void emitProgress();
    // The player's progress callback (audio thread): stores the values only.
    static void storeProgress(int playSec, int allSec);
    QSharedPointer<stru_Task> matchingTask();
    void setPlayTask(const QSharedPointer<stru_Task> &task);
    void backupTask();
    void recoverTask();
    void refreshCurrentTask(const QSharedPointer<stru_Task> &task);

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
    // Runs fn on the GUI thread after everything posted before it.
    void postToGui(std::function<void()> fn) const;
    // Runs fn on the play thread after everything posted before it.
    void postToPlayThread(std::function<void()> fn) const;

    QSharedPointer<QThread> _playThread;
    // The song's player; written on the play thread under _playerMutex, read
    // there freely and from other threads only under _playerMutex.
    QSharedPointer<Player> _player;
    mutable std::mutex _playerMutex;
    // Lists the output devices; created on the first tick.
    QSharedPointer<Player> _deviceProbe;
    PlayerFactory _playerFactory;
    PlayReportFactory _playReportFactory;
    Settings *_settings = nullptr;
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
    // Run the hand-overs on the GUI thread and on the play thread, in order.
    QSharedPointer<ThreadHandOver> _guiHandOver;
    QSharedPointer<ThreadHandOver> _playHandOver;
};
