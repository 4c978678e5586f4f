#pragma once

#include "PlayContorller/playcontorller.h"
#include "Util/postto.h"
#include "Util/tsanannotations.h"

#include <functional>
#include <future>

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
        postTo(c, [c, fn] {
            AnnotatedMutexLocker locker(&c->_mutex);
            fn(*c);
        });
    }

    // One tick of the play loop, on the play thread; returns when it is done.
    // The tick never waits for the calling (GUI) thread: what it hands over
    // to the models is queued there.
    void tick()
    {
        PlayContorller *c = _c;
        runOnPlayThread([c] { c->timeOut(); });
    }
    // One pass of the progress timer, on the play thread; returns when it is
    // done.
    void emitProgress()
    {
        PlayContorller *c = _c;
        runOnPlayThread([c] { c->emitProgress(); });
    }
    int insertCount() const { return _c->_insertCount; }
    void setInsertCount(int count) { _c->_insertCount = count; }
    std::vector<int> nextOrder() const { return _c->_nextOrder; }
    bool hasPlayer() const
    {
        std::lock_guard<std::mutex> lock(_c->_playerMutex);
        return !_c->_player.isNull();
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
    void runOnPlayThread(std::function<void()> fn)
    {
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        postTo(_c, [&done, fn] {
            fn();
            done.set_value();
        });
        finished.wait();
    }

    PlayContorller *_c;
};
