#pragma once

#include <QTableView>

// The class of the play page's insert-play table.
class PlayPageTableViewHelper final : public QTableView
{
    Q_OBJECT
    Q_DISABLE_COPY(PlayPageTableViewHelper)

public:
    explicit PlayPageTableViewHelper(QWidget *parent = nullptr);
};
