/*
 * Gives the combo box a popup list with its own look: the view fixes the size and restyles the
 * popup's frame at each show, and the delegate paints the rows from the model's text, count, mode
 * and current flag. badges computes the rectangles at the right and paint gives the text what is
 * left, so the widths used in both must change together.
 */
#include "taskcomboboxview.h"

#include <QPainter>
#include <QShowEvent>

namespace {
constexpr int BadgeHeight = 22;

QFont pixelFont(const QFont &base, int pixels)
{
    QFont font(base);
    font.setPixelSize(pixels);
    return font;
}
} // namespace

TaskComboBoxView::TaskComboBoxView(QWidget *parent)
    : QListView(parent)
{
    setFixedWidth(400);
    setMaximumHeight(240);
    setItemDelegate(new TaskComboBoxViewDelegate(this));
    // The task playing is marked by the delegate's colour and weight, not by a selection.
    setSelectionMode(QAbstractItemView::NoSelection);
}

void TaskComboBoxView::showEvent(QShowEvent *event)
{
    // The combo box's popup frame: no margins, plain white. The list keeps
    // a faint outline: without a system drop shadow (X11) a borderless white
    // list would melt into the white page below it.
    if (QWidget *container = parentWidget()) {
        container->setContentsMargins(0, 0, 0, 0);
        container->setStyleSheet(QStringLiteral("QWidget{margin:0;padding:0;background-color:#ffffff;border:none;}"
                                                "QListView{border:1px solid rgba(51,51,51,0.10);}"));
    }
    QListView::showEvent(event);
}

TaskComboBoxViewDelegate::TaskComboBoxViewDelegate(QObject *parent)
    : QAbstractItemDelegate(parent)
{
}

QSize TaskComboBoxViewDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    Q_UNUSED(option)
    Q_UNUSED(index)
    return QSize(0, 32);
}

TaskComboBoxViewDelegate::Badges TaskComboBoxViewDelegate::badges(
    const QStyleOptionViewItem &option, const QModelIndex &index)
{
    Badges result;
    result.countText = tr("素材 · %1").arg(index.data(Qt::UserRole).toInt());
    // This must be the 12 pixel font paint uses for the badges, or the measured width won't fit
    // the text.
    const QFontMetrics metrics(pixelFont(option.font, 12));
    const int countWidth = metrics.horizontalAdvance(result.countText);
    const QRect &row = option.rect;
    const int top = row.top() + (row.height() - BadgeHeight) / 2;
    const int right = row.right();
    result.mode = QRect(right - 40, top, 36, BadgeHeight);
    // With a right edge of 399 and a 60 pixel text, the count badge covers 287 to 354 and the mode
    // badge starts at 359, a gap of 4.
    result.count = QRect(right - countWidth - 52, top, countWidth + 8, BadgeHeight);
    return result;
}

void TaskComboBoxViewDelegate::paint(
    QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QString modeText = index.data(Qt::UserRole + 1).toString();
    const Badges parts = badges(option, index);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(247, 247, 247));
    // drawRoundRect's roundness is in percent of the half side.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    painter->drawRoundRect(parts.mode, 6, 6);
    painter->drawRoundRect(parts.count, 6, 6);
    QT_WARNING_POP

    painter->setFont(pixelFont(option.font, 12));
    painter->setPen(QColor(127, 127, 127));
    painter->drawText(parts.mode, Qt::AlignCenter, modeText);
    painter->drawText(parts.count, Qt::AlignCenter, parts.countText);

    const bool current = index.data(Qt::UserRole + 2).toBool();
    QFont rowFont = pixelFont(option.font, 14);
    if (current)
        rowFont.setWeight(75);
    // The font is set before the text is elided, because the bold one is wider and must be
    // measured as such.
    painter->setFont(rowFont);
    painter->setPen(current ? QColor(255, 153, 0) : QColor(0x33, 0x33, 0x33));
    // Takes off the 8 pixels of padding badges added; the text then ends where the count badge
    // begins.
    const int countWidth = parts.count.width() - 8;
    const QRect textRect = option.rect.adjusted(8, 0, -(countWidth + 52), 0);
    painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
        painter->fontMetrics().elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, textRect.width()));
    painter->restore();
}
