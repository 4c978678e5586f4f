/*
 * Binds two tables and a header button to the models of PlayViewModels and keeps their visibility
 * and animation in step. A reset of the insert model leads to updateInsertButton, which rewrites
 * the button and then lets showInsertTable open or close the table below it; a click goes straight
 * to showInsertTable. Show and hide events pass through eventFilter into the three seen flags,
 * from which updateAnimations decides which delegate's movie runs. The same filter keeps mouse
 * input from the rows and the playlist's scroll bar below its header.
 */
#include "playpageui.h"
#include "ui_playpageui.h"

#include "playtabledelegate.h"
#include "playtasktablemodel.h"
#include "playviewmodels.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScrollBar>

PlayPageUI::PlayPageUI(PlayViewModels &models, QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::PlayPageUI)
    , _models(models)
{
    _ui->setupUi(this);

    setUpTable(_ui->tableView, models.playModel(), models.playSelectionModel());
    // setUpTable has just installed this layout on the view, so it can only be fetched after that
    // call.
    _playlistOverlay = qobject_cast<QBoxLayout *>(_ui->tableView->layout());
    // The header gets its final geometry only when the page is laid out, so the scroll bar's top
    // margin is set again on each of its moves and resizes.
    _ui->tableView->horizontalHeader()->installEventFilter(this);
    placePlaylistScrollBar();

    _ui->tableView_2->horizontalHeader()->hide();
    setUpTable(_ui->tableView_2, models.insertModel(), models.insertSelectionModel());
    _ui->tableView_2->hide();

    _ui->pushButton->hide();
    // Comes after setUpTable, since the button connects to the table's present model and delegate.
    _ui->pushButton->setView(_ui->tableView_2);
    // PlayViewModels stores the new task before it resets this model, so the slot already reads
    // the matching task.
    connect(models.insertModel(), &QAbstractItemModel::modelReset, this, &PlayPageUI::updateInsertButton);
    connect(_ui->pushButton, &QPushButton::clicked, this, &PlayPageUI::showInsertTable);
    _ui->pushButton->installEventFilter(this);
    // The models may have been filled before this page existed; their earlier resets were not seen
    // here.
    updateInsertButton();
    // The seen flags are still false, so this pauses both movies, which their delegates started on
    // construction, until a show event arrives.
    updateAnimations();
}

// Defined here, where Ui::PlayPageUI is a complete type, as QScopedPointer needs in order to
// delete it.
PlayPageUI::~PlayPageUI() = default;

void PlayPageUI::setUpTable(QTableView *view, QAbstractItemModel *model, QItemSelectionModel *selection)
{
    view->setModel(model);
    auto *delegate = new PlayTableDelegate(view);
    view->setItemDelegate(delegate);
    // Has to follow setModel, which gives the view a fresh selection model of its own. A selection
    // model built on another model is left out, as the view could not use it.
    if (selection && selection->model() == model)
        view->setSelectionModel(selection);

    view->setShowGrid(false);
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(44);
    view->verticalHeader()->hide();
    QHeaderView *header = view->horizontalHeader();
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setHighlightSections(false);
    header->setMinimumSectionSize(0);
    // The per-section calls need sections that exist, so a model with fewer than four columns
    // keeps the default sizing.
    if (model && model->columnCount() >= 4) {
        header->setSectionResizeMode(0, QHeaderView::Fixed);
        header->setSectionResizeMode(1, QHeaderView::Fixed);
        header->setSectionResizeMode(2, QHeaderView::Stretch);
        header->setSectionResizeMode(3, QHeaderView::Fixed);
        view->setColumnWidth(0, 52);
        view->setColumnWidth(1, 97);
        view->setColumnWidth(3, 69);
    }
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    // Mouse events of an item view arrive at its viewport, so the filter goes there and not on the
    // view.
    view->viewport()->installEventFilter(this);

    // The vertical scroll bar floats over the right edge of the rows instead
    // of taking a column of its own, and only shows when there is something
    // to scroll.
    auto *overlay = new QHBoxLayout(view);
    overlay->setSpacing(0);
    overlay->setContentsMargins(0, 0, 0, 0);
    // The expanding spacer takes the free width and so pushes the bar to the right edge.
    overlay->addItem(new QSpacerItem(30, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    QScrollBar *bar = view->verticalScrollBar();
    overlay->addWidget(bar);
    bar->hide();
    connect(bar, &QScrollBar::rangeChanged, bar, [bar](int, int maximum) { bar->setVisible(maximum != 0); });

    connect(delegate, &PlayTableDelegate::movieNeedUpdate, view, [view, delegate]() {
        // The current row follows the playing song through the shared selection model. Once the
        // selection is cleared there is no current row, and frames cause no repaint here.
        const QModelIndex current = view->currentIndex();
        if (!current.isValid())
            return;
        // Only the frame changes, and only on a playing row, which is where
        // the delegate draws it. Every repaint goes through the translucent
        // window beneath, so the area is kept to the frame itself.
        const QModelIndex cell = current.sibling(current.row(), 0);
        if (!cell.data(PlayTaskTableModel::PlayingRole).toBool())
            return;
        const QRect area = view->visualRect(cell);
        const QSize size = delegate->currentMoviePixmap().size();
        if (size.isEmpty()) {
            view->viewport()->update(area);
            return;
        }
        // Centres the frame by the same arithmetic as the delegate's paint(), so both cover the
        // same pixels. A 20 by 20 frame in a 52 by 44 cell at the origin lands at x 16 to 35 and y
        // 12 to 31, and the update adds one pixel on each side.
        QRect frame(QPoint(0, 0), size);
        frame.translate(area.center() - frame.center());
        view->viewport()->update(frame.adjusted(-1, -1, 1, 1).intersected(area));
    });
}

void PlayPageUI::placePlaylistScrollBar()
{
    // Below the header: its bottom edge.
    const QHeaderView *header = _ui->tableView->horizontalHeader();
    if (_playlistOverlay)
        _playlistOverlay->setContentsMargins(0, header->y() + header->height(), 0, 0);
}

bool PlayPageUI::eventFilter(QObject *watched, QEvent *event)
{
    // Hidden to the tray, minimised, another page shown, the insert list
    // closed: each of these hides the widgets below with a hide event.
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide) {
        const bool shown = event->type() == QEvent::Show;
        if (watched == _ui->tableView->viewport())
            _playlistSeen = shown;
        else if (watched == _ui->tableView_2->viewport())
            _insertListSeen = shown;
        else if (watched == _ui->pushButton)
            _insertButtonSeen = shown;
        // Runs after the flags are set, because it reads them.
        updateAnimations();
    }
    if (watched == _ui->tableView->viewport() || watched == _ui->tableView_2->viewport()) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
            // Swallowing these keeps clicks and drags from moving the current row away from the
            // playing one. Wheel events still pass, so the list can be scrolled.
            return true;
        default:
            break;
        }
    } else if (watched == _ui->tableView->horizontalHeader()
        && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
        placePlaylistScrollBar();
    }
    return QWidget::eventFilter(watched, event);
}

void PlayPageUI::updateAnimations()
{
    if (auto *delegate = qobject_cast<PlayTableDelegate *>(_ui->tableView->itemDelegate()))
        delegate->setAnimated(_playlistSeen);
    // The insert table and the closed button draw frames from the same delegate, so either one
    // being seen keeps its movie running.
    if (auto *delegate = qobject_cast<PlayTableDelegate *>(_ui->tableView_2->itemDelegate()))
        delegate->setAnimated(_insertListSeen || _insertButtonSeen);
}

void PlayPageUI::updateInsertButton()
{
    const QSharedPointer<stru_Task> task = _models.shownTask();
    if (!task) {
        _ui->pushButton->hide();
        showInsertTable();
        return;
    }

    QString mode;
    switch (task->loopPlayWay) {
    case 1:
        mode = tr("单曲插播");
        break;
    case 2:
        mode = tr("列表插播");
        break;
    default:
        mode = tr("无效参数：") + QString::number(task->loopPlayWay);
        break;
    }
    // A loopCycle of 3, a loopPlayNumber of 1 and a loopPlayWay of 2 give
    // "每播放3首时段歌曲，插入1次插播歌曲，列表插播".
    _ui->pushButton->setText(tr("每播放%1首时段歌曲，插入%2次插播歌曲，%3")
                                 .arg(QString::number(task->loopCycle), QString::number(task->loopPlayNumber), mode));
    const int rows = _ui->tableView_2->model() ? _ui->tableView_2->model()->rowCount() : 0;
    // The What's This text serves as storage for the title, which InsertPlayButton paints when it
    // is checked.
    _ui->pushButton->setWhatsThis(tr("插播歌单 · %1").arg(rows));
    _ui->pushButton->setVisible(rows > 0);
    // Called last because it reads the visibility the button has just been given.
    showInsertTable();
}

// Asks isHidden(), the button's own state, because isVisible() is also false while the page around
// it is not shown, as during construction.
void PlayPageUI::showInsertTable()
{
    // Open while the header is there and checked; a hidden header takes its
    // empty list with it.
    _ui->tableView_2->setVisible(!_ui->pushButton->isHidden() && _ui->pushButton->isChecked());
}
