/*
 * Shows the rows of a model owned elsewhere in a table without headers, with a line below it for
 * play records waiting to be reported. The constructor binds the model and sets the column widths,
 * which are set again whenever the model rebuilds its columns. The line stays hidden until
 * setPendingReports gets a count above zero.
 */
#include "downloadpageui.h"
#include "ui_downloadpageui.h"

#include "downloadtabledelegate.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QSpacerItem>

DownloadPageUI::DownloadPageUI(QWidget *parent, QAbstractItemModel &model)
    : QWidget(parent)
    , _ui(new Ui::DownloadPageUI)
{
    _ui->setupUi(this);

    QTableView *view = _ui->tableView;
    QAbstractItemModel *rows = &model;
    view->setModel(rows);
    // The view does not take ownership of a delegate, so the page is its parent and deletes it.
    view->setItemDelegate(new DownloadTableDelegate(this));
    view->setShowGrid(false);
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(44);
    view->horizontalHeader()->setMinimumSectionSize(0);
    setColumnWidths();
    // A model reset rebuilds the header's sections with default sizes.
    connect(rows, &QAbstractItemModel::modelReset, this, &DownloadPageUI::setColumnWidths);
    // Slots run in connection order: connecting after setModel lets the header create its sections
    // before they are sized.
    connect(rows, &QAbstractItemModel::columnsInserted, this, &DownloadPageUI::setColumnWidths);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::NoSelection);
    view->horizontalHeader()->hide();
    view->verticalHeader()->hide();

    // The bar floats over the right edge of the rows and shows only when
    // there is something to scroll.
    auto *overlay = new QHBoxLayout(view);
    overlay->setContentsMargins(0, 0, 0, 0);
    overlay->setSpacing(0);
    overlay->addSpacerItem(new QSpacerItem(30, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    QScrollBar *bar = view->verticalScrollBar();
    overlay->addWidget(bar);
    bar->hide();
    connect(bar, &QScrollBar::rangeChanged, bar, [bar](int, int maximum) { bar->setVisible(maximum != 0); });

    _pendingReports = new QLabel(this);
    _pendingReports->setObjectName(QStringLiteral("pendingReports"));
    _pendingReports->setStyleSheet(QStringLiteral("color: #8a8a8a; padding: 6px 12px;"));
    _pendingReports->hide();
    _ui->verticalLayout->addWidget(_pendingReports);
}

void DownloadPageUI::setPendingReports(int count)
{
    _pendingReports->setText(tr("%1 条播放记录等待上报").arg(count));
    _pendingReports->setVisible(count > 0);
}

QString DownloadPageUI::pendingReportsText() const
{
    // isVisibleTo ignores whether the page itself is on screen, so the text is also returned while
    // the page is hidden.
    return _pendingReports->isVisibleTo(this) ? _pendingReports->text() : QString();
}

DownloadPageUI::~DownloadPageUI() = default;

void DownloadPageUI::setColumnWidths()
{
    QHeaderView *header = _ui->tableView->horizontalHeader();
    // The sections exist only once the model has columns; with fewer than four, the indexes below
    // would be out of range.
    if (header->count() < 4)
        return;
    // Column 0 takes what the 430 fixed pixels leave: 370 in a viewport 800 wide.
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column <= 3; ++column)
        header->setSectionResizeMode(column, QHeaderView::Fixed);
    header->resizeSection(1, 130);
    header->resizeSection(2, 200);
    header->resizeSection(3, 100);
}
