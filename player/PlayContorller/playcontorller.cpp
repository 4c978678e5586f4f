#include "playcontorller.h"

#include "Util/clock.h"
#include "Util/tsanannotations.h"

#include <QDebug>
#include <QItemSelection>
#include <QMetaObject>
#include <algorithm>
#include <limits>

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

} // namespace

PlayContorller *PlayContorller::instance()
{
    static PlayContorller controller;
    return &controller;
}

PlayContorller::PlayContorller()
    : _playThread(new QThread)
    , _tickTimer(new QTimer)
    , _playModel(new PlayTaskTableModel)
    , _insertModel(new PlayTaskTableModel)
    , _taskComboModel(new TaskComboBoxViewModel)
    , _guiHandOver(new ThreadHandOver)
    , _playHandOver(new ThreadHandOver)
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

    _playThread->setObjectName(QStringLiteral("PlayContorller"));
    // Everything the play thread did happens before the destructor's clean-up
    // (QThread::wait's own synchronisation is invisible to sanitizers).
    QThread *playThread = _playThread.data();
    connect(
        playThread, &QThread::finished, playThread, [playThread] { TsanAnnotations::release(playThread); },
        Qt::DirectConnection);
    moveToThread(_playThread.data());
    _playHandOver->moveToThread(_playThread.data());
    _playThread->start(QThread::InheritPriority);
}

PlayContorller::~PlayContorller()
{
    _tickTimer->stop();
    _playThread->quit();
    _playThread->wait();
    TsanAnnotations::acquire(_playThread.data());
}

void PlayContorller::start()
{
    QTimer *timer = _tickTimer.data();
    postToGui([timer] {
        if (!timer->isActive())
            timer->start();
    });
}

void PlayContorller::updateTask(QList<QSharedPointer<stru_Task>> tasks)
{
    AnnotatedMutexLocker locker(&_mutex);
    qDebug().nospace() << "updateTask,taskCount:" << tasks.size();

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
        if (_currentTask && _currentTask->id == task->id)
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

    if (!foundDefault || !tasks.isEmpty()) {
        _taskList = tasks;
        postToGui([this, tasks] { _taskComboModel->setTasks(tasks); });
    }
}

void PlayContorller::addInsertTask(QSharedPointer<stru_Task> task)
{
    if (!task)
        return;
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

QSharedPointer<stru_Task> PlayContorller::matchingTask()
{
    if (const QSharedPointer<stru_Task> insert = activeInsertTask())
        return insert;

    const QDateTime now = Clock::now();
    const QDate today = now.date();
    const qint64 todayNumber = dayNumber(today);
    const int nowMsecs = msecsOfDay(now.time());
    const int weekday = weekdayIndex(today);
    if (_taskList.isEmpty())
        qDebug() << "taskList is empty";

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

    if (!insert && _taskFrag)
        recoverTask();

    if (task && task == insert)
        setTickInterval(100);

    if (task)
        qDebug().nospace() << "channge PlayerTask:" << task->name << ",id:" << task->id
                           << ",resources count:" << task->resources.size();
    else
        qDebug() << "channge PlayerTask is Null";

    postToGui([this] { emit playTaskChange(); });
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
    _guiHandOver->post(std::move(fn));
}

void PlayContorller::postToPlayThread(std::function<void()> fn) const
{
    _playHandOver->post(std::move(fn));
}
