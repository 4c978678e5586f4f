#pragma once

#include "PlayContorller/stru_task.h"

#include <QList>
#include <QObject>
#include <QSharedPointer>

class PlayContorller;
class PlayTaskTableModel;
class QItemSelectionModel;
class TaskComboBoxViewModel;

// What the play page and the task drop-down show of the play loop: the
// current task's playlist and insert-play list with their selections and
// markers, and the scheduled tasks with the one chosen. Owns the models; all
// of it lives on the GUI thread and changes only there, as the controller's
// view signals arrive (queued, in the order the loop made them).
class PlayViewModels final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(PlayViewModels)

public:
    // Construct on the GUI thread; starts from what the controller shows
    // now. Without a controller the models only change through the methods
    // below.
    explicit PlayViewModels(PlayContorller *controller, QObject *parent = nullptr);
    ~PlayViewModels() override;

    PlayTaskTableModel *playModel() const { return _playModel; }
    QItemSelectionModel *playSelectionModel() const { return _playSelection; }
    PlayTaskTableModel *insertModel() const { return _insertModel; }
    QItemSelectionModel *insertSelectionModel() const { return _insertSelection; }
    TaskComboBoxViewModel *taskComboModel() const { return _taskComboModel; }
    // The task whose lists are shown; null when none.
    QSharedPointer<stru_Task> shownTask() const { return _shownTask; }

    // Shows the task's playlist and insert-play list from the top (the
    // selections go; the markers stay until set again).
    void showTask(const QSharedPointer<stru_Task> &task);
    // Selects and marks the rows of the song that plays (-1 for none).
    void showPlaying(int periodRow, int interludeRow);
    // The song has stopped: the playlist's row is no longer current.
    void showStopped();
    // Marks the rows of the song that comes next (-1 for none).
    void showNext(int periodRow, int interludeRow);
    void showScheduledTasks(const QList<QSharedPointer<stru_Task>> &tasks);
    void showChosenTask(const QSharedPointer<stru_Task> &task);

signals:
    // The lists of another task are shown.
    void taskShown();

private:
    PlayTaskTableModel *_playModel;
    QItemSelectionModel *_playSelection;
    PlayTaskTableModel *_insertModel;
    QItemSelectionModel *_insertSelection;
    TaskComboBoxViewModel *_taskComboModel;
    QSharedPointer<stru_Task> _shownTask;
};
