/*
 * Turns the controller's signals into changes of three models and two selection models, which the
 * views then follow on their own. The constructor first connects the signals, queued, and then
 * applies the controller's present state through the same show methods, so both paths behave
 * alike. The order matters within a song change: showTask resets the lists and so drops the
 * current rows, and showPlaying can select a row only once its list is in place.
 */
#include "playviewmodels.h"

#include "PlayContorller/playcontorller.h"
#include "PlayContorller/taskcomboboxviewmodel.h"
#include "playtasktablemodel.h"

#include <QItemSelection>
#include <QItemSelectionModel>

namespace {

// Row -1 gives an invalid index, which leaves the table without a current row.
void selectRow(QItemSelectionModel *selection, int row)
{
    selection->setCurrentIndex(selection->model()->index(row, 0), QItemSelectionModel::SelectCurrent);
}

} // namespace

PlayViewModels::PlayViewModels(PlayContorller *controller, QObject *parent)
    : QObject(parent)
    , _playModel(new PlayTaskTableModel(this))
    , _playSelection(new QItemSelectionModel(_playModel, this))
    , _insertModel(new PlayTaskTableModel(this))
    , _insertSelection(new QItemSelectionModel(_insertModel, this))
    , _taskComboModel(new TaskComboBoxViewModel(this))
{
    qRegisterMetaType<QItemSelection>("QItemSelection");
    // Set before a view is attached, because setInsert announces no change.
    _insertModel->setInsert(true);
    if (!controller)
        return;
    // Queued also when the controller emits on this thread (updateTask,
    // removeTask): everything arrives in the order it was emitted.
    connect(controller, &PlayContorller::taskShown, this, &PlayViewModels::showTask, Qt::QueuedConnection);
    connect(controller, &PlayContorller::playingRowsChanged, this, &PlayViewModels::showPlaying, Qt::QueuedConnection);
    connect(controller, &PlayContorller::songStoppedShown, this, &PlayViewModels::showStopped, Qt::QueuedConnection);
    connect(controller, &PlayContorller::nextRowsChanged, this, &PlayViewModels::showNext, Qt::QueuedConnection);
    connect(controller, &PlayContorller::scheduledTasksChanged, this, &PlayViewModels::showScheduledTasks,
        Qt::QueuedConnection);
    connect(
        controller, &PlayContorller::chosenTaskChanged, this, &PlayViewModels::showChosenTask, Qt::QueuedConnection);
    // What the signals said before they were connected. Those still on their
    // way arrive after this, in order, and end where the controller is.
    const PlayContorller::ShownView shown = controller->shownView();
    // The task comes first, so that the rows selected and marked next exist in the lists.
    showTask(shown.task);
    showPlaying(shown.playingPeriod, shown.playingInterlude);
    // Undoes the playlist selection showPlaying has just made, but leaves its playing marker.
    if (!shown.periodSelected)
        showStopped();
    showNext(shown.nextPeriod, shown.nextInterlude);
    showScheduledTasks(shown.scheduled);
    showChosenTask(shown.chosen);
}

PlayViewModels::~PlayViewModels() = default;

void PlayViewModels::showTask(const QSharedPointer<stru_Task> &task)
{
    // Stored before the models are reset, because PlayPageUI reads shownTask() while handling the
    // insert model's reset.
    _shownTask = task;
    // A null task empties both lists.
    _playModel->setResources(task ? task->resources : QList<QSharedPointer<stru_Resources>>());
    _insertModel->setResources(task ? task->loopResources : QList<QSharedPointer<stru_Resources>>());
    emit taskShown();
}

void PlayViewModels::showPlaying(int periodRow, int interludeRow)
{
    selectRow(_playSelection, periodRow);
    selectRow(_insertSelection, interludeRow);
    _playModel->setPlaying(periodRow);
    _insertModel->setPlaying(interludeRow);
}

void PlayViewModels::showStopped()
{
    // Drops the current index along with the selection, which ends the table's frame repaints. The
    // playing marker stays, so the row remains bold, and the insert list is not touched.
    _playSelection->clear();
}

void PlayViewModels::showNext(int periodRow, int interludeRow)
{
    _playModel->setNext(periodRow);
    _insertModel->setNext(interludeRow);
}

// This and showChosenTask feed only the drop-down's model; the two song lists keep showing the
// task from showTask.
void PlayViewModels::showScheduledTasks(const QList<QSharedPointer<stru_Task>> &tasks)
{
    _taskComboModel->setTasks(tasks);
}

void PlayViewModels::showChosenTask(const QSharedPointer<stru_Task> &task)
{
    _taskComboModel->setCurrentTask(task);
}
