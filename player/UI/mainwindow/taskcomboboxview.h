#pragma once

#include <QAbstractItemDelegate>
#include <QListView>

// The popup list of the main window's current-task drop-down.
class TaskComboBoxView final : public QListView
{
    Q_OBJECT
    Q_DISABLE_COPY(TaskComboBoxView)

public:
    explicit TaskComboBoxView(QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *event) override;
};

// One task row of the drop-down: the slot text at the left (orange and bold
// for the task playing) and two grey badges at the right, the resource count
// and the play mode.
class TaskComboBoxViewDelegate final : public QAbstractItemDelegate
{
    Q_OBJECT
    Q_DISABLE_COPY(TaskComboBoxViewDelegate)

public:
    explicit TaskComboBoxViewDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // Where paint puts the two badges in a row's rectangle.
    struct Badges
    {
        QRect mode;
        QRect count;
        QString countText;
    };
    static Badges badges(const QStyleOptionViewItem &option, const QModelIndex &index);
};
