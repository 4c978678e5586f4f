/*
 * Presents a list of tasks as one-column rows and marks the row of the current task. Replacing the
 * list resets the model, while changing the current task looks up its row and signals the change.
 * That lookup happens only when the task object changes, so a new list should be in place before
 * its task is set.
 */
#include "taskcomboboxviewmodel.h"

#include <QVector>

TaskComboBoxViewModel::TaskComboBoxViewModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int TaskComboBoxViewModel::rowCount(const QModelIndex &parent) const
{
    // A list: items have no children.
    return parent.isValid() ? 0 : _tasks.size();
}

int TaskComboBoxViewModel::columnCount(const QModelIndex &) const
{
    return 1;
}

QVariant TaskComboBoxViewModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= _tasks.size())
        return QVariant();
    const QSharedPointer<stru_Task> &task = _tasks.at(index.row());
    // A null entry still counts as a row but shows nothing.
    if (!task)
        return QVariant();

    switch (role) {
    case Qt::DisplayRole: {
        // A task without a time list has no slot to show.
        QString start = QStringLiteral("--:--");
        QString end = start;
        if (!task->timeSlots.isEmpty() && task->timeSlots.first()) {
            start = task->timeSlots.first()->start.toString(QStringLiteral("hh:mm"));
            end = task->timeSlots.first()->end.toString(QStringLiteral("hh:mm"));
        }
        // The row number counts from 1: row 0 with a slot from 08:00 to 09:30 reads "时段1 08:00 -
        // 09:30", followed by the marker if current.
        return tr("时段%1 %2 - %3 %4")
            .arg(QString::number(index.row() + 1), start, end, isCurrent(task) ? tr("(当前)") : QString());
    }
    case CountRole:
        return task->resources.size() + task->loopResources.size();
    case ModeRole:
        return task->isRandom ? tr("随机") : tr("循环");
    case CurrentRole:
        return isCurrent(task);
    default:
        return QVariant();
    }
}

void TaskComboBoxViewModel::setTasks(const QList<QSharedPointer<stru_Task>> &tasks)
{
    beginResetModel();
    _tasks = tasks;
    endResetModel();
}

void TaskComboBoxViewModel::setCurrentTask(const QSharedPointer<stru_Task> &task)
{
    // Called at every scheduling tick: the same task (or no task again) must
    // not repaint the list each second.
    if (task == _currentTask)
        return;
    _currentTask = task;
    _currentRow = -1;
    if (task) {
        for (int row = 0; row < _tasks.size(); ++row) {
            // Matches by id, so another object for the same task is found; the first match wins
            // and no match leaves -1.
            if (_tasks.at(row) && _tasks.at(row)->id == task->id) {
                _currentRow = row;
                break;
            }
        }
    }
    // Covers all rows because the marker leaves one row and may appear on another; an empty list
    // has no valid range to report.
    if (!_tasks.isEmpty())
        emit dataChanged(index(0, 0), index(_tasks.size() - 1, 0), QVector<int> { CurrentRole });
    emit currentIndexChanged(_currentRow);
}

bool TaskComboBoxViewModel::isCurrent(const QSharedPointer<stru_Task> &task) const
{
    return _currentTask && task && task->id == _currentTask->id;
}
