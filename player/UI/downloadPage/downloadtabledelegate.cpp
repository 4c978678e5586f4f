/*
 * Paints each cell straight from its model index: the row decides the stripe, the column what goes
 * on top of it. Column 2 is read as a percentage and ends as a bar; the other columns end as text,
 * which may wrap in column 1 and turns grey in column 3 while the download waits. Nothing is kept
 * between calls, so changed model data shows at the next repaint.
 */
#include "downloadtabledelegate.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>

DownloadTableDelegate::DownloadTableDelegate(QObject *parent)
    : QStyledItemDelegate(parent)
{
}

void DownloadTableDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    if (!index.isValid()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }

    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    opt.state &= ~QStyle::State_Selected;
    const QRect cell = option.rect;
    // Only the text is inset; cell keeps the full rectangle, so stripe and bar reach the column's
    // edges.
    opt.rect.setLeft(opt.rect.left() + 16);

    painter->save();
    if (index.row() % 2 == 1)
        painter->fillRect(cell, QColor(0, 0, 0, 7));

    if (index.column() == 2) {
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        const QRect track(cell.left(), cell.top() + (cell.height() - 4) / 2, cell.width(), 4);
        painter->setBrush(QColor(0, 0, 0, 40));
        painter->drawRoundedRect(track, 2, 2);
        const double percent = index.data(Qt::DisplayRole).toDouble();
        // 45 percent of a 200 pixel track gives 90; the fraction is cut off, so less than one
        // pixel draws no bar.
        const int filled = int(track.width() * percent / 100.0);
        if (filled > 0) {
            painter->setBrush(QColor(255, 153, 0));
            painter->drawRoundedRect(QRect(track.left(), track.top(), filled, track.height()), 2, 2);
        }
        painter->restore();
        return;
    }

    const QString text = index.data(Qt::DisplayRole).toString();
    QColor colour = opt.palette.color(QPalette::Text);
    if (index.column() == 3) {
        // The model gives "等待" translated; the English interface shows
        // its translation, which must be grey as well.
        const QString waiting = QCoreApplication::translate("DownloadModel", "等待");
        // The isEmpty test keeps an empty translation from matching an empty cell.
        if (text.contains(QStringLiteral("等待")) || (!waiting.isEmpty() && text == waiting))
            colour = QColor(51, 51, 51, 76);
    }
    painter->setPen(colour);
    painter->setFont(opt.font);
    int flags = Qt::AlignLeft | Qt::AlignVCenter;
    if (index.column() == 1)
        flags |= Qt::TextWordWrap;
    painter->drawText(opt.rect, flags, text);
    painter->restore();
}
