#pragma once

#include "PlayContorller/playcontorller.h"
#include "Util/tsanannotations.h"

#include <functional>

// Reaches the controller's internal state for the tests: the scheduling
// operations that run only with _mutex held, and the counters the play loop
// keeps.
class PlayContorllerTestAccess
{
public:
    explicit PlayContorllerTestAccess(PlayContorller *controller)
        : _c(controller)
    {
    }

    // Runs fn with _mutex held, as the tick does.
    void locked(const std::function<void(PlayContorller &)> &fn)
    {
        AnnotatedMutexLocker locker(&_c->_mutex);
        fn(*_c);
    }
    // Posts fn to the play thread, where it runs with _mutex held.
    void postToPlayThread(std::function<void(PlayContorller &)> fn)
    {
        PlayContorller *c = _c;
        _c->postToPlayThread([c, fn] {
            AnnotatedMutexLocker locker(&c->_mutex);
            fn(*c);
        });
    }

    QSharedPointer<stru_Task> matchingTask()
    {
        AnnotatedMutexLocker locker(&_c->_mutex);
        return _c->matchingTask();
    }
    void setPlayTask(const QSharedPointer<stru_Task> &task)
    {
        AnnotatedMutexLocker locker(&_c->_mutex);
        _c->setPlayTask(task);
    }

    // Operations for code that already holds the lock (inside locked()).
    static QSharedPointer<stru_Task> matchingTaskHeld(PlayContorller &c) { return c.matchingTask(); }
    static void setPlayTaskHeld(PlayContorller &c, const QSharedPointer<stru_Task> &task) { c.setPlayTask(task); }
    static void selectPeriodRow(PlayContorller &c, int row) { c.selectPeriodRow(row); }
    static void selectInsertRow(PlayContorller &c, int row) { c.selectInsertRow(row); }
    static void markPlaying(PlayContorller &c, int period, int insert) { c.markPlaying(period, insert); }
    static void markNext(PlayContorller &c, int period, int insert) { c.markNext(period, insert); }
    static void setCurrentMusicName(PlayContorller &c, const QString &name) { c.setCurrentMusicName(name); }
    static void setCurrentResourceId(PlayContorller &c, int id) { c._currentResourceId = id; }
    static void setPosition(PlayContorller &c, int index, int slotCount, std::vector<int> order)
    {
        c._index = index;
        c._slotCount = slotCount;
        c._playOrder = std::move(order);
    }
    static void setComboCurrent(PlayContorller &c, const QSharedPointer<stru_Task> &task)
    {
        auto model = c._taskComboModel;
        c.postToGui([model, task] { model->setCurrentTask(task); });
    }
    // What the end of an insert task does when nothing is queued: back to
    // the schedule.
    static void finishInsertTask(PlayContorller &c)
    {
        std::lock_guard<std::mutex> lock(c._insertMutex);
        if (c._insertTaskQueue.isEmpty()) {
            c._insertTask.reset();
            c.setCurrentTaskLocked(QSharedPointer<stru_Task>());
        } else {
            c._insertTask = c._insertTaskQueue.takeFirst();
            c._insertProgress = 0;
        }
    }

    int index() const { return _c->_index; }
    int slotCount() const { return _c->_slotCount; }
    std::vector<int> playOrder() const { return _c->_playOrder; }
    QSharedPointer<TaskFrag> taskFrag() const { return _c->_taskFrag; }
    QList<QSharedPointer<stru_Task>> taskList() const { return _c->_taskList; }
    QSharedPointer<stru_Task> defaultTask() const { return _c->_defaultTask; }
    int tickInterval() const { return _c->_tickTimer->interval(); }
    bool tickActive() const { return _c->_tickTimer->isActive(); }

    QSharedPointer<stru_Task> insertTask() const
    {
        std::lock_guard<std::mutex> lock(_c->_insertMutex);
        return _c->_insertTask;
    }
    int insertQueueSize() const
    {
        std::lock_guard<std::mutex> lock(_c->_insertMutex);
        return _c->_insertTaskQueue.size();
    }
    float insertProgress() const
    {
        std::lock_guard<std::mutex> lock(_c->_insertMutex);
        return _c->_insertProgress;
    }
    void setInsertProgress(float progress)
    {
        std::lock_guard<std::mutex> lock(_c->_insertMutex);
        _c->_insertProgress = progress;
    }

private:
    PlayContorller *_c;
};
