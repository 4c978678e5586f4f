#include "playcontorller.h"

#include "playlog.h"

#include "Player/sdlSndfilePlayer/sdlsndfileplayer.h"
#include "Settings/settings.h"
#include "Util/clock.h"
#include "Util/ownedinstance.h"
#include "Util/postto.h"
#include "Util/tsanannotations.h"
#include "Util/util.h"
#include "messagesingalsender.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QItemSelection>
#include <QMetaObject>
#include <algorithm>
#include <limits>
#include <numeric>
#include <random>

namespace {

// Day number for the inclusive date range; an invalid date is the smallest
// day, so an invalid start never excludes and an invalid end always does.
qint64 dayNumber(const QDate &date)
{
    return date.isValid() ? date.toJulianDay() : std::numeric_limits<qint64>::min();
}

// Milliseconds since midnight; an invalid time is -1.
int msecsOfDay(const QTime &time)
{
    return time.isValid() ? time.msecsSinceStartOfDay() : -1;
}

// Monday 0 ... Saturday 5; Sunday, and anything that is not a weekday, 6.
int weekdayIndex(const QDate &date)
{
    const int day = date.dayOfWeek();
    return (day >= 1 && day <= 6) ? day - 1 : 6;
}

void selectRow(QItemSelectionModel *selection, int row)
{
    selection->setCurrentIndex(selection->model()->index(row, 0), QItemSelectionModel::SelectCurrent);
}

qint64 packProgress(int playSec, int allSec)
{
    return (static_cast<qint64>(playSec) << 32) | static_cast<quint32>(allSec);
}

// A song's file: named by its resource id, without an extension.
QString songPath(const QString &folder, int resourceId)
{
    return QStringLiteral("%1/%2").arg(folder).arg(resourceId);
}

// The shared output device closes after this long without a song.
constexpr qint64 kOutputIdleCloseMs = 5000;
// The end timer looks again this soon when the song has not quite ended:
// the output plays a period ahead of what is heard.
constexpr int kEndRecheckMs = 10;
// A prepared song is held back when another task takes over within this
// margin after the song playing ends (a time slot that ends meanwhile).
constexpr int kTaskChangeMarginMs = 1500;

} // namespace

PlayContorller *PlayContorller::instance()
{
    return OwnedInstance<PlayContorller>::get();
}

PlayContorller::PlayContorller(Settings &settings, MessageSingalSender &messages)
    : _settings(settings)
    , _messages(messages)
    , _playThread(new QThread)
    , _tickTimer(new QTimer)
    , _playModel(new PlayTaskTableModel)
    , _insertModel(new PlayTaskTableModel)
    , _taskComboModel(new TaskComboBoxViewModel)
    , _guiContext(new QObject)
{
    qRegisterMetaType<QItemSelection>("QItemSelection");

    // The models stay on this (the GUI) thread. The combo model has no parent
    // because a child would move to the play thread with the controller.
    _playSelectionModel.reset(new QItemSelectionModel(_playModel.data()));
    _insertModel->setInsert(true);
    _insertSelectionModel.reset(new QItemSelectionModel(_insertModel.data()));

    // The timer stays on this thread too; the play thread changes it only by
    // queued invocation.
    _tickTimer->setInterval(1000);
    _tickTimer->setSingleShot(false);
    // Queued: the timer fires on this thread, the tick runs on the play thread.
    connect(_tickTimer.data(), &QTimer::timeout, this, &PlayContorller::timeOut);

    _playThread->setObjectName(QStringLiteral("PlayContorller"));
    // Direct: runs on the play thread itself, after its event loop has
    // returned and before the thread ends, so the song, the probe and the
    // progress timer end on the thread they belong to. Everything the play
    // thread did then happens before the destructor goes on
    // (QThread::wait's own synchronisation is invisible to sanitizers).
    QThread *playThread = _playThread.data();
    connect(
        playThread, &QThread::finished, playThread,
        [this, playThread] {
            endOnPlayThread();
            TsanAnnotations::release(playThread);
        },
        Qt::DirectConnection);
    moveToThread(_playThread.data());
    Util::prepareCrashHandler(_playThread.data());
    _playThread->start(QThread::InheritPriority);
}

PlayContorller::~PlayContorller()
{
    _tickTimer->stop();
    _playThread->quit();
    _playThread->wait();
    TsanAnnotations::acquire(_playThread.data());
}

void PlayContorller::endOnPlayThread()
{
    AnnotatedMutexLocker locker(&_mutex);
    stopCurrent();
    _deviceProbe.reset();
    _output.reset();
    delete _progressTimer;
    _progressTimer = nullptr;
    delete _endTimer;
    _endTimer = nullptr;
}

void PlayContorller::start()
{
    QTimer *timer = _tickTimer.data();
    postToGui([this, timer] {
        if (timer->isActive())
            return;
        timer->start();
        // The first pass at once: tasks applied before the start (the task
        // document on disk) are heard now rather than a tick later.
        postTo(this, [this] { timeOut(); });
    });
}

void PlayContorller::updateTask(QList<QSharedPointer<stru_Task>> tasks)
{
    updateTask(std::move(tasks), DefaultTask::KeepUnlessGiven);
}

void PlayContorller::updateTask(QList<QSharedPointer<stru_Task>> tasks, DefaultTask rule)
{
    AnnotatedMutexLocker locker(&_mutex);
    qDebug().nospace() << "updateTask,taskCount:" << tasks.size();

    // Before anything else, so that the ids logged and compared below are
    // the ones the tasks play under.
    const bool currentKept = keepUnchangedTasks(tasks);

    QList<QSharedPointer<stru_Task>> swappedOut;
    bool foundDefault = false;
    for (int i = 0; i < tasks.size(); ++i) {
        const QSharedPointer<stru_Task> task = tasks.at(i);
        if (!task)
            continue;
        qDebug().nospace() << "updateTask,taskId:" << task->id << ",taskName:" << task->name
                           << ",isClose:" << task->isClose << ",resourcesCount:" << task->resources.size()
                           << ",loopResourcesCount:" << task->loopResources.size();
        {
            AnnotatedMutexLocker snapshot(&_snapshotMutex);
            for (const auto &resource : qAsConst(task->resources))
                if (resource)
                    _resourceNames[resource->id] = resource->name;
            for (const auto &resource : qAsConst(task->loopResources))
                if (resource)
                    _resourceNames[resource->id] = resource->name;
        }
        // An unchanged current task goes on as it is; another task that
        // happens to carry its id must not restart it.
        if (!currentKept && _currentTask && _currentTask->id == task->id)
            refreshCurrentTask(task);
        if (task->isDefault) {
            foundDefault = true;
            tasks[i] = _defaultTask;
            _defaultTask = task;
            qDebug().nospace() << "defaultTask Channge,isClose:" << task->isClose
                               << ",resourcesCount:" << task->resources.size();
            swappedOut.append(tasks.at(i));
        }
    }
    for (const auto &previous : qAsConst(swappedOut))
        tasks.removeOne(previous);
    swappedOut.clear();
    // Null entries carry nothing to schedule or show.
    tasks.removeAll(QSharedPointer<stru_Task>());

    if (!foundDefault && rule == DefaultTask::Replace && _defaultTask) {
        // Not chosen from the next tick on; a song of it that plays then ends
        // as that of any task that is gone.
        qDebug().nospace() << "defaultTask removed,id:" << _defaultTask->id;
        _defaultTask.reset();
    }

    if (!foundDefault || !tasks.isEmpty()) {
        // Said when the list is set, not at every tick that finds it empty.
        if (tasks.isEmpty())
            qDebug() << "taskList is empty";
        _taskList = tasks;
        postToGui([this, tasks] { _taskComboModel->setTasks(tasks); });
    }
}

bool PlayContorller::keepUnchangedTasks(const QList<QSharedPointer<stru_Task>> &tasks)
{
    // In list order, so that equal tasks pair in the order they had. The
    // insert task is no scheduled task and is never taken over.
    QList<QSharedPointer<stru_Task>> held;
    const auto hold = [&held](const QSharedPointer<stru_Task> &task) {
        if (task && !held.contains(task))
            held.append(task);
    };
    for (const auto &task : qAsConst(_taskList))
        hold(task);
    hold(_defaultTask);
    if (_currentTask != activeInsertTask())
        hold(_currentTask);
    if (held.isEmpty())
        return false;
    const QList<QSharedPointer<stru_Task>> heldBefore = held;

    QVector<QSharedPointer<stru_Task>> kept(tasks.size());
    const auto take = [&held, &kept](int i, const std::function<bool(const stru_Task &)> &pairs) {
        const auto found = std::find_if(held.begin(), held.end(),
            [&pairs](const QSharedPointer<stru_Task> &candidate) { return pairs(*candidate); });
        if (found == held.end())
            return;
        kept[i] = *found;
        held.erase(found);
    };
    // First a held task with the task's own id: a legacy task keeps its
    // platform id, and a task passed in again is its own successor.
    for (int i = 0; i < tasks.size(); ++i) {
        const QSharedPointer<stru_Task> &task = tasks.at(i);
        if (task)
            take(i, [&task](const stru_Task &candidate) {
                return candidate.id == task->id && sameTaskContent(candidate, *task);
            });
    }
    // Then any equal task for a new-format task, whose id is fresh from every
    // parse. A held task is never renumbered: other threads read its id.
    for (int i = 0; i < tasks.size(); ++i) {
        const QSharedPointer<stru_Task> &task = tasks.at(i);
        if (task && !kept.at(i) && task->isNewTask && !heldBefore.contains(task))
            take(i, [&task](const stru_Task &candidate) { return sameTaskContent(candidate, *task); });
    }

    bool currentKept = false;
    for (int i = 0; i < tasks.size(); ++i) {
        const QSharedPointer<stru_Task> &task = tasks.at(i);
        const QSharedPointer<stru_Task> &previous = kept.at(i);
        if (!previous)
            continue;
        if (task->id != previous->id) {
            qDebug().nospace() << "updateTask,unchanged task keeps id:" << previous->id << ",instead of:" << task->id;
            task->id = previous->id;
        }
        if (previous == _currentTask) {
            currentKept = true;
            // Its songs, position and order stay; the models show equal
            // lists. From now on the task as it came is the one in force
            // (with the dates and playEffect it came with).
            if (task != _currentTask)
                setCurrentTaskLocked(task);
        }
    }
    return currentKept;
}

void PlayContorller::addInsertTask(QSharedPointer<stru_Task> task)
{
    if (!task)
        return;
    {
        // The insert task cuts in at the next tick: the song prepared to
        // follow must not start meanwhile.
        std::lock_guard<std::mutex> lock(_playerMutex);
        if (_nextPlayer)
            _nextPlayer->withdraw();
    }
    std::lock_guard<std::mutex> lock(_insertMutex);
    if (!_insertTask) {
        task->playEffect = 0;
        _insertTask = task;
        _insertProgress = 0;
    } else {
        _insertTaskQueue.append(task);
    }
}

void PlayContorller::removeTask(int id)
{
    AnnotatedMutexLocker locker(&_mutex);
    _taskList.erase(std::remove_if(_taskList.begin(), _taskList.end(),
                        [id](const QSharedPointer<stru_Task> &task) { return task && task->id == id; }),
        _taskList.end());
    if (_currentTask && _currentTask->id == id) {
        setPlayTask(QSharedPointer<stru_Task>());
        postToGui([this] { emit playTaskChange(); });
    }
    const QList<QSharedPointer<stru_Task>> tasks = _taskList;
    postToGui([this, tasks] { _taskComboModel->setTasks(tasks); });
}

QSharedPointer<stru_Task> PlayContorller::currentTask() const
{
    AnnotatedMutexLocker locker(&_snapshotMutex);
    return _currentTask;
}

int PlayContorller::currentTaskId() const
{
    const QSharedPointer<stru_Task> task = currentTask();
    return task ? task->id : -1;
}

QString PlayContorller::currentTaskName() const
{
    const QSharedPointer<stru_Task> task = currentTask();
    return task ? task->name : QString();
}

int PlayContorller::currentTaskTypeId() const
{
    const QSharedPointer<stru_Task> task = currentTask();
    return task ? task->taskTypeId : 0;
}

QString PlayContorller::currentTaskTypeName() const
{
    const QSharedPointer<stru_Task> task = currentTask();
    return task ? task->taskTypeName : QString();
}

bool PlayContorller::currentTaskIsNew() const
{
    const QSharedPointer<stru_Task> task = currentTask();
    return task ? task->isNewTask : false;
}

QString PlayContorller::currentMusicName() const
{
    AnnotatedMutexLocker locker(&_snapshotMutex);
    return _currentMusicName;
}

QMap<int, QString> PlayContorller::resourceNames() const
{
    AnnotatedMutexLocker locker(&_snapshotMutex);
    return _resourceNames;
}

bool PlayContorller::hasResourceNames() const
{
    AnnotatedMutexLocker locker(&_snapshotMutex);
    return !_resourceNames.isEmpty();
}

QSet<int> PlayContorller::resourceIdsInForce()
{
    QSet<int> ids;
    const auto add = [&ids](const QSharedPointer<stru_Task> &task) {
        if (!task)
            return;
        for (const auto &list : { task->resources, task->loopResources }) {
            for (const QSharedPointer<stru_Resources> &resource : list) {
                if (resource)
                    ids.insert(resource->id);
            }
        }
    };
    AnnotatedMutexLocker locker(&_mutex);
    for (const auto &task : qAsConst(_taskList))
        add(task);
    add(_defaultTask);
    add(_currentTask);
    ids.insert(_currentResourceId);
    std::lock_guard<std::mutex> lock(_insertMutex);
    add(_insertTask);
    for (const auto &task : qAsConst(_insertTaskQueue))
        add(task);
    return ids;
}

QSharedPointer<stru_Task> PlayContorller::matchingTask()
{
    return matchingTask(Clock::now());
}

QSharedPointer<stru_Task> PlayContorller::matchingTask(const QDateTime &now)
{
    if (const QSharedPointer<stru_Task> insert = activeInsertTask())
        return insert;

    const QDate today = now.date();
    const qint64 todayNumber = dayNumber(today);
    const int nowMsecs = msecsOfDay(now.time());
    const int weekday = weekdayIndex(today);

    for (const QSharedPointer<stru_Task> &task : qAsConst(_taskList)) {
        if (!task)
            continue;
        if (dayNumber(task->startDate) > todayNumber || todayNumber > dayNumber(task->endDate))
            continue;
        if (!task->weekdays.value(weekday, false))
            continue;
        for (const QSharedPointer<TaskTimeSlot> &slot : qAsConst(task->timeSlots)) {
            if (slot && msecsOfDay(slot->start) <= nowMsecs && nowMsecs < msecsOfDay(slot->end))
                return task;
        }
    }

    if (_defaultTask && !_defaultTask->isClose)
        return _defaultTask;
    return QSharedPointer<stru_Task>();
}

void PlayContorller::setPlayTask(const QSharedPointer<stru_Task> &task)
{
    const QSharedPointer<stru_Task> insert = activeInsertTask();
    if (_currentTask && insert && task && task->id == insert->id)
        backupTask();

    setCurrentTaskLocked(task);
    showTaskFromStart(task);
    // Another task, or this one changed: a wait starts afresh.
    _waitLog.end(Clock::now());

    if (!insert && _taskFrag)
        recoverTask();

    if (task && task == insert)
        setTickInterval(100);

    if (task)
        qDebug().nospace() << PlayLog::kChangePlayerTask << task->name << ",id:" << task->id
                           << ",resources count:" << task->resources.size();
    else
        qDebug() << "channge PlayerTask is Null";

    postToGui([this] { emit playTaskChange(); });
}

void PlayContorller::showTaskFromStart(const QSharedPointer<stru_Task> &task)
{
    const QList<QSharedPointer<stru_Resources>> resources
        = task ? task->resources : QList<QSharedPointer<stru_Resources>>();
    const QList<QSharedPointer<stru_Resources>> loopResources
        = task ? task->loopResources : QList<QSharedPointer<stru_Resources>>();
    postToGui([this, resources, loopResources] {
        _playModel->setResources(resources);
        _insertModel->setResources(loopResources);
    });
    // The model resets clear both selections.
    _periodCurrentRow = -1;
    _insertCurrentRow = -1;

    _index = 0;
    _slotCount = 0;
    _playOrder.clear();
    // The position starts afresh: a song prepared before is not the next.
    ++_taskGeneration;
    if (_nextPlayer)
        _nextPlayer->withdraw();
}

void PlayContorller::backupTask()
{
    if (!_currentTask)
        return;
    QSharedPointer<TaskFrag> frag = QSharedPointer<TaskFrag>::create();
    frag->taskId = _currentTask->id;
    // _index already points past the song being cut: resume with that song.
    frag->index = _index - 1;
    if (frag->index < 0)
        frag->index = _currentTask->resources.size() - 1;
    frag->count = qMax(0, _slotCount - 1);
    frag->order = _playOrder;
    _taskFrag = frag;
    qInfo().nospace() << "backupTask:" << frag->index << "|" << frag->count;
}

void PlayContorller::recoverTask()
{
    if (!_currentTask || !_taskFrag)
        return;
    if (_taskFrag->taskId == _currentTask->id) {
        // The task may have been updated with fewer songs while the insert
        // task played: bring the position into the playlist.
        const int count = _currentTask->resources.size();
        int index = _taskFrag->index;
        index = count > 0 ? ((index % count) + count) % count : 0;
        _index = index;
        _slotCount = _taskFrag->count;
        _playOrder.insert(_playOrder.end(), _taskFrag->order.begin(), _taskFrag->order.end());
        qInfo().nospace() << "recoverTask:" << _index << "|" << _slotCount;
    } else {
        qInfo() << "reset _taskFrag";
    }
    _taskFrag.reset();
}

void PlayContorller::refreshCurrentTask(const QSharedPointer<stru_Task> &task)
{
    qDebug().nospace() << "task->id:" << task->id << ",resources count:" << task->resources.size();
    if (_currentTask)
        qDebug().nospace() << "_currentTask->id:" << _currentTask->id
                           << ",resources count:" << _currentTask->resources.size();
    else
        qDebug() << "_currentTask is null";

    const bool hadSelection = _periodCurrentRow >= 0;
    setPlayTask(task);

    // The song keeps playing; find its row in the new playlist (the last one
    // when the resource appears more than once).
    int playingRow = -1;
    for (int row = 0; row < task->resources.size(); ++row) {
        const QSharedPointer<stru_Resources> &resource = task->resources.at(row);
        if (resource && resource->id == _currentResourceId)
            playingRow = row;
    }
    if (playingRow >= 0) {
        if (hadSelection)
            selectPeriodRow(playingRow);
        _index = (playingRow + 1) % task->resources.size();
    }
    // The playing marker follows the song to its new row (or goes when the
    // song is no longer in the list), so the page does not mark another song.
    if (hadSelection)
        markPlaying(playingRow, -1);
}

void PlayContorller::selectPeriodRow(int row)
{
    _periodCurrentRow = row;
    postToGui([this, row] { selectRow(_playSelectionModel.data(), row); });
}

void PlayContorller::selectInsertRow(int row)
{
    _insertCurrentRow = row;
    postToGui([this, row] { selectRow(_insertSelectionModel.data(), row); });
}

void PlayContorller::clearPeriodSelection()
{
    _periodCurrentRow = -1;
    postToGui([this] { _playSelectionModel->clear(); });
}

void PlayContorller::markPlaying(int periodRow, int insertRow)
{
    postToGui([this, periodRow, insertRow] {
        _playModel->setPlaying(periodRow);
        _insertModel->setPlaying(insertRow);
    });
}

void PlayContorller::markNext(int periodRow, int insertRow)
{
    postToGui([this, periodRow, insertRow] {
        _playModel->setNext(periodRow);
        _insertModel->setNext(insertRow);
    });
}

void PlayContorller::setTickInterval(int msec)
{
    // The timer lives on the GUI thread: stop, interval and start all run
    // there, after the changes posted before.
    QTimer *timer = _tickTimer.data();
    postToGui([timer, msec] {
        timer->stop();
        timer->setInterval(msec);
        timer->start();
    });
}

void PlayContorller::setCurrentTaskLocked(const QSharedPointer<stru_Task> &task)
{
    AnnotatedMutexLocker locker(&_snapshotMutex);
    _currentTask = task;
}

void PlayContorller::setCurrentMusicName(const QString &name)
{
    AnnotatedMutexLocker locker(&_snapshotMutex);
    _currentMusicName = name;
}

QSharedPointer<stru_Task> PlayContorller::activeInsertTask() const
{
    std::lock_guard<std::mutex> lock(_insertMutex);
    return _insertTask;
}

void PlayContorller::postToGui(std::function<void()> fn) const
{
    postTo(_guiContext.get(), std::move(fn));
}

void PlayContorller::setPlayerFactory(PlayerFactory factory)
{
    AnnotatedMutexLocker locker(&_mutex);
    _playerFactory = std::move(factory);
}

void PlayContorller::setPlayReportFactory(PlayReportFactory factory)
{
    AnnotatedMutexLocker locker(&_mutex);
    _playReportFactory = std::move(factory);
}

void PlayContorller::setSongLevels(std::shared_ptr<SongLevels> levels)
{
    AnnotatedMutexLocker locker(&_mutex);
    _songLevels = std::move(levels);
}

void PlayContorller::setFileCompleteCheck(FileCompleteCheck check)
{
    AnnotatedMutexLocker locker(&_mutex);
    _fileCompleteCheck = std::move(check);
}

void PlayContorller::setVolume(float volume)
{
    _volume.store(volume);
    std::lock_guard<std::mutex> lock(_playerMutex);
    if (_player)
        _player->setVolume(volume);
    if (_nextPlayer)
        _nextPlayer->setVolume(volume);
}

void PlayContorller::setOutputDevice(const QString &name)
{
    std::lock_guard<std::mutex> lock(_playerMutex);
    if (_player)
        _player->setDevice(name);
    if (_nextPlayer)
        _nextPlayer->setDevice(name);
}

QSharedPointer<Player> PlayContorller::makeSongPlayer()
{
    QSharedPointer<Player> player = makePlayer();
    player->setDevice(_settings.getOutputDevice());
    // Audio thread: stores the values only, into this controller's word.
    player->setProgressCallback(
        [this](int playSec, int allSec) { _progress.store(packProgress(playSec, allSec), std::memory_order_relaxed); });
    return player;
}

QSharedPointer<Player> PlayContorller::makePlayer()
{
    if (_playerFactory)
        return _playerFactory();
    if (!_output)
        _output = std::make_shared<SdlAudioOutput>();
    return QSharedPointer<Player>(new SdlSndfilePlayer(_output, _songLevels));
}

void PlayContorller::emitProgress()
{
    const qint64 progress = _progress.load(std::memory_order_relaxed);
    if (progress == _lastProgress)
        return;
    _lastProgress = progress;
    emit playProgress(static_cast<int>(progress >> 32), static_cast<int>(static_cast<quint32>(progress)));
}

void PlayContorller::timeOut()
{
    AnnotatedMutexLocker locker(&_mutex);
    runPass();
}

void PlayContorller::songDueToEnd()
{
    AnnotatedMutexLocker locker(&_mutex);
    if (!_player)
        return;
    if (_player->isPlaying()) {
        armEndTimer();
        return;
    }
    runPass();
}

void PlayContorller::runPass()
{
    if (!_deviceProbe) {
        _deviceProbe = makePlayer();
        _progressTimer = new QTimer(this);
        _progressTimer->setInterval(200);
        connect(_progressTimer, &QTimer::timeout, this, &PlayContorller::emitProgress);
        _progressTimer->start();
        _endTimer = new QTimer(this);
        _endTimer->setSingleShot(true);
        connect(_endTimer, &QTimer::timeout, this, &PlayContorller::songDueToEnd);
    }

    // A song that has ended is finished and the next one started in the
    // same pass. A song opened in this pass that does not play (it failed
    // to open) is finished at once, and the loop goes on at the next tick.
    // A prepared song that has already played to its end (a very short
    // one) is no such failure: the loop goes on with the next.
    bool startedInPass = false;
    // Songs that end as soon as they start (empty files) cannot keep one
    // pass going for ever: the next tick goes on.
    constexpr int kSongsPerPass = 16;
    for (int round = 0; round < kSongsPerPass; ++round) {
        if (!followSchedule())
            break;
        if (_deviceProbe->playbackDevices().isEmpty()) {
            emit _messages.message(tr("声卡异常"), ToolTipStatus::Fail);
            break;
        }
        if (!_player) {
            startNextSong();
            startedInPass = !_adopted;
        }
        if (!_player)
            break;
        if (_player->isPlaying()) {
            checkPrepared();
            armEndTimer();
            return;
        }
        finishSong();
        if (startedInPass)
            break;
    }
    if (!_player && _output)
        _output->closeIfIdle(kOutputIdleCloseMs);
}

bool PlayContorller::followSchedule()
{
    const QSharedPointer<stru_Task> insert = activeInsertTask();
    if (insert && _currentTask == insert)
        return true;
    const QSharedPointer<stru_Task> task = matchingTask();
    const QSharedPointer<TaskComboBoxViewModel> combo = _taskComboModel;
    postToGui([combo, task] { combo->setCurrentTask(task); });
    const QDateTime now = Clock::now();
    if (!task) {
        // A gap in the schedule lasts hours and the loop looks every tick.
        if (_noTaskLog.hold(now))
            qDebug() << PlayLog::kNoTaskApplies;
        if (_currentTask)
            setPlayTask(QSharedPointer<stru_Task>());
        stopCurrent();
        return false;
    }
    if (_noTaskLog.end(now)) {
        qInfo().noquote()
            << QString::fromUtf8(PlayLog::kTaskAppliesAgain).arg(_noTaskLog.heldSecs()).arg(_noTaskLog.heldTicks());
    }
    if (!_currentTask) {
        setPlayTask(task);
    } else if (_currentTask->id != task->id) {
        setPlayTask(task);
        if (task->playEffect == 0)
            stopCurrent();
    }
    return true;
}

void PlayContorller::armEndTimer()
{
    if (!_endTimer || !_player)
        return;
    const int msecs = _player->msecsToEnd();
    if (msecs < 0)
        return;
    _endTimer->start(std::max(msecs, kEndRecheckMs));
}

void PlayContorller::prepareNext(const NextSong &next, const QString &path, const NextSong &plain)
{
    dropPrepared();
    _preparedGeneration = _taskGeneration;
    const QSharedPointer<stru_Task> task = _currentTask;
    if (!task || !_player || !_player->canPlayAfterCurrent() || next.row < 0)
        return;
    // An insert task's pass ends with its last song: what follows is the
    // schedule or the next insert task, not this task's first song.
    if (task == activeInsertTask() && _index == 0)
        return;
    QSharedPointer<Player> player = makeSongPlayer();
    QString error;
    // A song that does not open is left to its turn, which reports it.
    if (!player->open(path, error))
        return;
    player->setVolume(_volume.load());
    if (!player->playAfterCurrent())
        return;
    _prepared = Prepared { _taskGeneration, next, path, -1, QString() };
    // The song in turn was passed over (its file not whole yet): once it is,
    // it comes next and the prepared one does not.
    if (plain.row >= 0 && (plain.isInsert != next.isInsert || plain.row != next.row)) {
        const QSharedPointer<stru_Resources> entry
            = plain.isInsert ? task->loopResources.value(plain.row) : task->resources.value(plain.row);
        if (entry) {
            _prepared.passedOverId = entry->id;
            _prepared.passedOverPath = songPath(_settings.getDownloadFilePath(), entry->id);
        }
    }
    std::lock_guard<std::mutex> lock(_playerMutex);
    _nextPlayer = player;
}

void PlayContorller::checkPrepared()
{
    if (_nextPlayer
        && (_prepared.generation != _taskGeneration
            || (_prepared.passedOverId >= 0 && fileWhole(_prepared.passedOverId, _prepared.passedOverPath))))
        dropPrepared();
    if (_nextPlayer) {
        // Another task due by the time the song ends (a time slot that ends
        // meanwhile) takes over then; the prepared song must not start
        // first.
        const int msecs = _player->msecsToEnd();
        if (msecs >= 0 && msecs < kTaskChangeMarginMs && _currentTask != activeInsertTask()) {
            const QSharedPointer<stru_Task> due = matchingTask(Clock::now().addMSecs(msecs + kTaskChangeMarginMs));
            if (!due || !_currentTask || due->id != _currentTask->id)
                dropPrepared();
        }
        return;
    }
    // The task changed under the song playing (it plays to its end): the
    // new task's first song is prepared to follow it.
    if (_preparedGeneration != _taskGeneration && _player && _player->canPlayAfterCurrent()) {
        QString path;
        bool whole = false;
        NextSong plain;
        const NextSong next = peekNextWhole(&path, &whole, &plain);
        if (whole)
            prepareNext(next, path, plain);
        else
            _preparedGeneration = _taskGeneration;
    }
}

void PlayContorller::dropPrepared()
{
    QSharedPointer<Player> player;
    {
        std::lock_guard<std::mutex> lock(_playerMutex);
        player.swap(_nextPlayer);
    }
    if (player)
        player->withdraw();
    // Destroyed here, off the chain before the song it followed goes.
    player.reset();
}

bool PlayContorller::insertDue(const stru_Task &task) const
{
    // A negative cycle counts as 0: no insert-play (N + 1 would be zero or
    // negative).
    const int cycle = task.loopCycle;
    return task.isLoop && cycle > 0 && !task.loopResources.isEmpty() && (_slotCount + 1) % (cycle + 1) == 0;
}

void PlayContorller::drawOrder(std::vector<int> &order, int count)
{
    order.resize(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    std::random_device seed;
    std::mt19937 generator(seed());
    std::shuffle(order.begin(), order.end(), generator);
}

void PlayContorller::startNextSong()
{
    _adopted = false;
    const QSharedPointer<stru_Task> task = _currentTask;
    if (!task)
        return;
    // One report per pass through an insert task, so an error noted for one
    // of its songs is still in the report at its end.
    if (activeInsertTask() && !_msgCallback && _playReportFactory)
        _msgCallback = _playReportFactory();

    const int n = task->resources.size();
    if (n > 0 && (_index < 0 || _index >= n))
        _index = ((_index % n) + n) % n;

    NextSong song;
    QString path;
    const Pick pick = n == 0 ? Pick::PassEnded : pickSong(*task, _settings.getDownloadFilePath(), song, path);
    if (pick == Pick::Wait) {
        dropPrepared();
        waitForFiles(task);
        return;
    }
    if (_waitLog.end(Clock::now())) {
        qInfo().nospace() << "song file complete, play goes on,taskId:" << task->id
                          << ",waited s:" << _waitLog.heldSecs();
    }

    // The song prepared to follow the last one is this one: it is already
    // playing (queued behind the last one, it started as that one ended).
    QSharedPointer<Player> player;
    if (pick == Pick::Song && _nextPlayer && _prepared.generation == _taskGeneration
        && _prepared.song.isInsert == song.isInsert && _prepared.song.row == song.row && _prepared.path == path) {
        std::lock_guard<std::mutex> lock(_playerMutex);
        player.swap(_nextPlayer);
        _adopted = true;
    } else {
        dropPrepared();
        player = makeSongPlayer();
    }
    const bool adopted = _adopted;
    {
        std::lock_guard<std::mutex> lock(_playerMutex);
        _player = player;
    }
    // Never opened: the tick finishes it as an ended song of no length, so
    // an insert task without songs, or whose last songs were passed over,
    // counts as played through.
    if (pick == Pick::PassEnded)
        return;

    const bool isInsert = song.isInsert;
    const int i = isInsert ? -1 : song.row;
    const int k = isInsert ? song.row : -1;
    const QSharedPointer<stru_Resources> entry = isInsert ? task->loopResources.value(k) : task->resources.value(i);
    const int resourceId = entry ? entry->id : 0;
    const QString name = entry ? entry->name : QString();
    QString error;
    bool started = false;
    if (adopted || player->open(path, error)) {
        if (!adopted)
            player->setVolume(_volume.load());
        if (!adopted && !player->play()) {
            stopCurrent();
        } else {
            started = true;
            setCurrentMusicName(name);
            if (isInsert) {
                selectPeriodRow(-1);
                selectInsertRow(k);
                markPlaying(-1, k);
            } else {
                selectInsertRow(-1);
                selectPeriodRow(i);
                markPlaying(i, -1);
                ++_slotCount;
            }
            _currentResourceId = resourceId;
            // Passed over again later, it is logged at once.
            _passedOverLog.remove(resourceId);
            emit sendTaskInfo(task->name, name, task->isNewTask, task->taskTypeId, task->taskTypeName);
            qDebug() << PlayLog::kCurrentPlay << name << ",id:" << resourceId << ",taskId:" << task->id;
            emit playMusicChange(name);
        }
    } else {
        const ToolTipStatus::Status status = QFile::exists(path) ? ToolTipStatus::Fail : ToolTipStatus::Notice;
        emit _messages.message(tr("%1 播放失败\n%2").arg(name, error), status);
        if (_msgCallback)
            _msgCallback->setErrorResult(QStringLiteral("打开歌曲文件失败"));
    }

    ++_index;
    if (_index >= n)
        _index %= n;

    QString nextPath;
    bool nextWhole = false;
    NextSong plainNext;
    const NextSong next = peekNextWhole(&nextPath, &nextWhole, &plainNext);
    if (next.isInsert)
        markNext(-1, next.row);
    else
        markNext(next.row, -1);
    if (started && nextWhole)
        prepareNext(next, nextPath, plainNext);
    else
        _preparedGeneration = _taskGeneration;
}

PlayContorller::Pick PlayContorller::pickSong(stru_Task &task, const QString &folder, NextSong &song, QString &path)
{
    const int n = task.resources.size();
    const bool isInsertTask = activeInsertTask().data() == &task;
    // An insert task waits only when none of its songs is whole: once one
    // is, the pass goes on past the others and may end on them.
    if (isInsertTask && !anySongComplete(task, folder))
        return Pick::Wait;

    const Position saved { _index, _slotCount, _insertCount, _playOrder, _nextOrder };
    // A scheduled task waits when no song is whole within a whole pass: the
    // rest of this one and, in random order, all of the next. Songs passed
    // over count toward no insertion, so at most one insertion lies on the
    // way; the cap only guards against a rule that never ends one.
    const int periodLimit = task.isRandom ? 2 * n : n;
    const qint64 insertionLimit
        = qMax<qint64>(1, static_cast<qint64>(task.loopPlayNumber)) * qMax(1, task.loopResources.size());
    const qint64 cap = periodLimit + insertionLimit + 2;
    int periodPassed = 0;
    for (qint64 tries = 0; tries < cap; ++tries) {
        beginPassIfDue(task);
        song = songAt(task, _index, _playOrder);
        if (song.isInsert) {
            // The period song at this position is not consumed.
            --_index;
            countInsertSong(task);
        }
        const QSharedPointer<stru_Resources> entry
            = song.isInsert ? task.loopResources.value(song.row) : task.resources.value(song.row);
        path = songPath(folder, entry ? entry->id : 0);
        if (songComplete(task, entry.data(), path))
            return Pick::Song;

        ++_index;
        if (_index >= n)
            _index %= n;
        if (isInsertTask && _index == 0)
            return Pick::PassEnded;
        if (!song.isInsert && ++periodPassed >= periodLimit)
            break;
    }
    _index = saved.index;
    _slotCount = saved.slotCount;
    _insertCount = saved.insertCount;
    _playOrder = saved.playOrder;
    _nextOrder = saved.nextOrder;
    return Pick::Wait;
}

void PlayContorller::beginPassIfDue(const stru_Task &task)
{
    const int n = task.resources.size();
    if (!task.isRandom || (_index != 0 && static_cast<int>(_playOrder.size()) == n))
        return;
    // A new pass plays in the order the "next" marker was drawn from.
    if (static_cast<int>(_nextOrder.size()) == n) {
        _playOrder = _nextOrder;
    } else {
        drawOrder(_playOrder, n);
        _nextOrder = _playOrder;
    }
}

bool PlayContorller::fileWhole(int resourceId, const QString &path) const
{
    if (_fileCompleteCheck)
        return _fileCompleteCheck(resourceId, path);
    const QFileInfo file(path);
    return file.isFile() && file.size() > 0;
}

bool PlayContorller::songComplete(const stru_Task &task, const stru_Resources *entry, const QString &path)
{
    const int resourceId = entry ? entry->id : 0;
    if (fileWhole(resourceId, path))
        return true;
    auto log = _passedOverLog.find(resourceId);
    if (log == _passedOverLog.end())
        log = _passedOverLog.insert(resourceId, LogThrottle(3600));
    if (log->hold(Clock::now())) {
        qInfo().nospace().noquote() << PlayLog::kPassedOver << Util::logSafe(entry ? entry->name : QString())
                                    << ",id:" << resourceId << ",taskId:" << task.id;
    }
    return false;
}

bool PlayContorller::anySongComplete(const stru_Task &task, const QString &folder)
{
    for (const auto &list : { task.resources, task.loopResources }) {
        for (const QSharedPointer<stru_Resources> &entry : list) {
            if (songComplete(task, entry.data(), songPath(folder, entry ? entry->id : 0)))
                return true;
        }
    }
    return false;
}

void PlayContorller::waitForFiles(const QSharedPointer<stru_Task> &task)
{
    const bool started = !_waitLog.holding();
    if (_waitLog.hold(Clock::now())) {
        qInfo().nospace().noquote() << PlayLog::kWaitingForFiles << ",taskId:" << task->id
                                    << ",taskName:" << Util::logSafe(task->name);
    }
    if (!started)
        return;
    // Nothing plays: the status says so at once, not at the next status tick.
    emit sendTaskInfo(task->name, QString(), task->isNewTask, task->taskTypeId, task->taskTypeName);
}

void PlayContorller::finishSong()
{
    const float duration = _player->duration();
    const float ratio = duration > 0 ? _player->position() / duration : 0.0f;
    stopCurrent(true);

    const QSharedPointer<stru_Task> insert = activeInsertTask();
    if (!insert || _currentTask != insert)
        return;
    float progress;
    {
        std::lock_guard<std::mutex> lock(_insertMutex);
        _insertProgress += ratio;
        progress = _insertProgress;
    }
    if (_index != 0)
        return;

    // The insert task has been played through once.
    if (_msgCallback) {
        const int n = insert->resources.size();
        if (n > 0 && progress / n < 0.9f)
            _msgCallback->setErrorResult(QStringLiteral("播放进度不完整，小于90%"));
        _msgCallback.release()->post();
    }
    handOverInsertTask();
}

void PlayContorller::handOverInsertTask()
{
    std::lock_guard<std::mutex> lock(_insertMutex);
    if (_insertTaskQueue.isEmpty()) {
        // Back to the schedule at the next tick; the models keep their
        // content until the next task is set.
        _insertTask.reset();
        setCurrentTaskLocked(QSharedPointer<stru_Task>());
        setTickInterval(1000);
        return;
    }
    const QSharedPointer<stru_Task> next = _insertTaskQueue.takeFirst();
    _insertTask = next;
    setCurrentTaskLocked(next);
    _waitLog.end(Clock::now());
    _insertProgress = 0;
    QStringList names;
    for (const auto &resource : qAsConst(next->resources))
        names << (resource ? resource->name : QString());
    qDebug() << "change insertTask:" << names;
    showTaskFromStart(next);
    postToGui([this] { emit playTaskChange(); });
}

void PlayContorller::stopCurrent(bool keepPrepared)
{
    // The prepared song first: it would start as the song it follows goes.
    if (!keepPrepared)
        dropPrepared();
    if (_endTimer)
        _endTimer->stop();
    setCurrentMusicName(QString());
    QSharedPointer<Player> player;
    {
        std::lock_guard<std::mutex> lock(_playerMutex);
        player.swap(_player);
    }
    // Destroying the player stops its output; no progress is reported after.
    player.reset();
    clearPeriodSelection();
    _progress.store(0);
    _lastProgress = 0;
    emit playProgress(0, 0);
}

PlayContorller::NextSong PlayContorller::peekNext()
{
    const QSharedPointer<stru_Task> task = _currentTask;
    if (!task || task->resources.isEmpty())
        return {};
    const int n = task->resources.size();
    const int position = ((_index % n) + n) % n;
    if (!task->isRandom)
        return songAt(*task, position, {});
    const bool newPass = position == 0 || static_cast<int>(_playOrder.size()) != n;
    if (newPass || static_cast<int>(_nextOrder.size()) != n)
        drawOrder(_nextOrder, n);
    // Within a pass the song comes from the pass's own order (which a resumed
    // task brings back); a new pass starts from the order drawn here.
    return songAt(*task, position, newPass ? _nextOrder : _playOrder);
}

PlayContorller::NextSong PlayContorller::peekNextWhole(QString *path, bool *whole, NextSong *plain)
{
    const NextSong next = peekNext();
    if (plain)
        *plain = next;
    if (whole)
        *whole = false;
    const QSharedPointer<stru_Task> task = _currentTask;
    if (!task || task->resources.isEmpty())
        return next;
    // The search the next tick makes, on the order peekNext has drawn, and
    // then undone: only the files may differ by then.
    const Position saved { _index, _slotCount, _insertCount, _playOrder, _nextOrder };
    NextSong found;
    QString foundPath;
    const Pick pick = pickSong(*task, _settings.getDownloadFilePath(), found, foundPath);
    _index = saved.index;
    _slotCount = saved.slotCount;
    _insertCount = saved.insertCount;
    _playOrder = saved.playOrder;
    _nextOrder = saved.nextOrder;
    if (pick != Pick::Song)
        return next;
    if (path)
        *path = foundPath;
    if (whole)
        *whole = true;
    return found;
}

PlayContorller::NextSong PlayContorller::songAt(stru_Task &task, int position, const std::vector<int> &order) const
{
    NextSong song;
    if (insertDue(task)) {
        const int m = task.loopResources.size();
        song.isInsert = true;
        if (task.loopPlayWay == 1) {
            // Single insert: the cycle's own song, in turn.
            song.row = ((_slotCount + 1) / (task.loopCycle + 1) - 1) % m;
        } else {
            // List insert (any way other than 1 counts as 2 from now on).
            task.loopPlayWay = 2;
            song.row = _insertCount % m;
        }
        return song;
    }
    song.row = task.isRandom ? order[static_cast<size_t>(position)] : position;
    return song;
}

void PlayContorller::countInsertSong(const stru_Task &task)
{
    // The counter carries over from earlier tasks and loopPlayNumber may be 0
    // or less: an insertion ends when the counter reaches or passes its
    // length, so it always ends.
    const int times = task.loopPlayNumber;
    if (task.loopPlayWay == 1) {
        if (++_insertCount >= times) {
            _insertCount = 0;
            ++_slotCount;
        }
    } else if (++_insertCount >= times * task.loopResources.size()) {
        _insertCount = 1;
        ++_slotCount;
    }
}
