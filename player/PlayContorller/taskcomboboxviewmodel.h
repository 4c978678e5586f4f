#pragma once

#include "stru_task.h"

#include <QAbstractListModel>
#include <QList>
#include <QSharedPointer>

// The scheduled tasks behind the main window's current-task drop-down: one
// row per task with its first time slot, its resource count and play mode,
// and a marker for the task playing.
//
// Lives on the GUI thread and is changed only there; the play controller
// hands its changes over by queued invocation.
class TaskComboBoxViewModel final : public QAbstractListModel
{
    Q_OBJECT
    Q_DISABLE_COPY(TaskComboBoxViewModel)

public:
    enum Role {
        CountRole = Qt::UserRole, // 256: resources + insert-play resources
        ModeRole, // 257: "随机" or "循环"
        CurrentRole, // 258: bool, the row's task is the current task
    };

    explicit TaskComboBoxViewModel(QObject *parent = nullptr);

    Q_INVOKABLE int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    Q_INVOKABLE int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    Q_INVOKABLE QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // A model reset; the current task and row stay as they are.
    void setTasks(const QList<QSharedPointer<stru_Task>> &tasks);
    // The task the scheduler chose, possibly null. The same object again
    // changes nothing and emits nothing.
    void setCurrentTask(const QSharedPointer<stru_Task> &task);

    QList<QSharedPointer<stru_Task>> tasks() const { return _tasks; }
    QSharedPointer<stru_Task> currentTask() const { return _currentTask; }
    int currentRow() const { return _currentRow; }

signals:
    // The row of the current task, -1 when it is not in the list.
    void currentIndexChanged(int index);

private:
    bool isCurrent(const QSharedPointer<stru_Task> &task) const;

    QList<QSharedPointer<stru_Task>> _tasks;
    QSharedPointer<stru_Task> _currentTask;
    int _currentRow = -1;
};
