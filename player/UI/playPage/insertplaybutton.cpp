/*
 * Paints a list header with two faces: checked, it draws its text() and whatsThis() strings;
 * unchecked, it redraws one row of the bound view from that view's model, column widths and
 * delegate. setView connects the delegate's animation frames to a repaint and the model's
 * dataChanged to findSummaryRow, which leaves its result in _summaryRow for paintEvent. The view
 * needs its model and delegate before setView is called, because the connections go to those it
 * has at that moment.
 */
#include "insertplaybutton.h"

#include "playtabledelegate.h"
#include "playtasktablemodel.h"

#include <QPainter>
#include <QTableView>

namespace {
QFont pixelFont(int pixels, bool bold = false)
{
    QFont font(QStringLiteral("Microsoft YaHei UI"));
    font.setPixelSize(pixels);
    if (bold)
        font.setWeight(75);
    return font;
}
} // namespace

InsertPlayButton::InsertPlayButton(QWidget *parent)
    : QPushButton(parent)
{
}

void InsertPlayButton::setView(QAbstractItemView *view)
{
    _view = view;
    if (!view)
        return;
    if (auto *delegate = qobject_cast<PlayTableDelegate *>(view->itemDelegate()))
        connect(delegate, &PlayTableDelegate::movieNeedUpdate, this, QOverload<>::of(&QWidget::update));
    if (QAbstractItemModel *model = view->model())
        connect(model, &QAbstractItemModel::dataChanged, this, &InsertPlayButton::findSummaryRow);
}

// Looks only at the changed rows, so the latest change decides and a range without a marked row
// gives -1. When the playing marker moves from row 2 to row 5, the model reports row 2 first,
// which normally yields -1, and then row 5, which becomes the summary.
void InsertPlayButton::findSummaryRow(const QModelIndex &topLeft, const QModelIndex &bottomRight)
{
    _summaryRow = -1;
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row) {
        const QModelIndex index = topLeft.sibling(row, 0);
        if (index.data(PlayTaskTableModel::PlayingRole).toBool() || index.data(PlayTaskTableModel::NextRole).toBool()) {
            _summaryRow = row;
            break;
        }
    }
    // The open button draws no row, so a new summary row needs no repaint there.
    if (!isChecked())
        update();
}

void InsertPlayButton::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    QPainter painter(this);
    painter.setFont(pixelFont(14));
    painter.fillRect(rect(), Qt::white);
    painter.setPen(QColor(255, 153, 0));
    painter.drawLine(0, 0, width() - 1, 0);

    const QPixmap arrow = isChecked() ? icon().pixmap(QSize(16, 16), QIcon::Active, QIcon::On)
                                      : icon().pixmap(QSize(16, 16), QIcon::Normal, QIcon::Off);
    painter.drawPixmap(QRect(width() - 24, 8, 16, 16), arrow);

    if (isChecked()) {
        painter.setFont(pixelFont(12));
        painter.setPen(QColor(127, 127, 127));
        // The 32 pixels on the right keep the text 8 pixels clear of the arrow, which starts at
        // width() - 24.
        painter.drawText(rect().adjusted(0, 0, -32, 0), Qt::AlignRight | Qt::AlignVCenter, text());
        painter.setFont(pixelFont(14, true));
        painter.setPen(QColor(0x33, 0x33, 0x33));
        painter.drawText(rect().adjusted(16, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, whatsThis());
        return;
    }

    auto *table = qobject_cast<QTableView *>(_view.data());
    QAbstractItemModel *model = _view ? _view->model() : nullptr;
    // A model reset does not touch _summaryRow, so the row is checked against the present row
    // count before it is used.
    if (!table || !model || _summaryRow < 0 || _summaryRow >= model->rowCount())
        return;

    const QModelIndex first = model->index(_summaryRow, 0);
    const bool playing = first.data(PlayTaskTableModel::PlayingRole).toBool();
    const bool next = first.data(PlayTaskTableModel::NextRole).toBool();
    QFont font = pixelFont(14, playing);
    painter.setFont(font);
    painter.setPen(playing ? QColor(Qt::black) : QColor(0x33, 0x33, 0x33));

    // The table's columns: 0, 1 and 3 at their widths, 2 takes the rest.
    const int width0 = table->columnWidth(0);
    const int width1 = table->columnWidth(1);
    const int width3 = table->columnWidth(3);
    const QRect cell0(0, 0, width0, height());
    const QRect cell1(width0, 0, width1, height());
    // With columns of 52, 97 and 69 pixels in a button 600 wide, this cell gets 382; qMax keeps it
    // from going negative in a narrow button.
    const QRect cell2(width0 + width1, 0, qMax(0, width() - width0 - width1 - width3), height());

    auto *delegate = qobject_cast<PlayTableDelegate *>(table->itemDelegate());
    if (playing && delegate) {
        const QPixmap frame = delegate->currentMoviePixmap();
        const QRect target(QPoint(0, 0), frame.size());
        painter.drawPixmap(target.translated(cell0.center() - target.center()), frame);
    }
    painter.drawText(cell1.adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
        model->index(_summaryRow, 1).data(Qt::DisplayRole).toString());
    if ((playing || next) && delegate) {
        const QModelIndex name = model->index(_summaryRow, 2);
        // The name takes the font and pen set above. The last argument selects the insert list's
        // wording for the next tag.
        delegate->paintMarkedName(&painter, cell2, name.data(Qt::DecorationRole).value<QPixmap>(),
            name.data(Qt::DisplayRole).toString(), playing, next, true);
    }
}
