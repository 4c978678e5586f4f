#pragma once

#include <QScopedPointer>
#include <QWidget>

namespace Ui {
class PlayPageUI;
}

class PlayViewModels;
class QAbstractItemModel;
class QBoxLayout;
class QItemSelectionModel;
class QTableView;

// What the play controller is doing: the current task's playlist and its
// collapsible insert-play list, the playing row animated and bold, the next
// row tagged. Display only: rows cannot be clicked, selected or dragged.
// The models and selection models belong to PlayViewModels.
class PlayPageUI final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(PlayPageUI)

public:
    // Shows what models show; they outlive the page.
    explicit PlayPageUI(PlayViewModels &models, QWidget *parent = nullptr);
    ~PlayPageUI() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setUpTable(QTableView *view, QAbstractItemModel *model, QItemSelectionModel *selection);
    void placePlaylistScrollBar();
    void updateInsertButton();
    void showInsertTable();
    // Runs each table's animation only while something that shows it is
    // seen: the playlist's its rows, the insert list's its rows or the
    // header button's summary.
    void updateAnimations();

    QScopedPointer<Ui::PlayPageUI> _ui;
    PlayViewModels &_models;
    QBoxLayout *_playlistOverlay = nullptr;
    // Whether each is shown, as its show and hide events say (a minimised
    // window hides its widgets that way, without clearing their visibility).
    bool _playlistSeen = false;
    bool _insertListSeen = false;
    bool _insertButtonSeen = false;
};
