/*
 * Paints a push button in layers: the style draws the bare panel, then icon, badge, text and
 * checked bar go on top at fixed offsets. setCount stores the number and schedules a repaint, and
 * paintEvent asks badgeRect where the badge goes. An empty rectangle both suppresses the badge and
 * lets the text run to the right edge. Nothing of the layout is cached, so a new size or font
 * takes effect with the next paint.
 */
#include "navigationbutton.h"

#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace TonvaleUI {

namespace {
constexpr int BadgeHeight = 20;
constexpr int BadgeMinWidth = 20;
constexpr int BadgeRightMargin = 14;
constexpr int IconX = 20;
} // namespace

NavigationButton::NavigationButton(QWidget *parent)
    : QPushButton(parent)
{
}

void NavigationButton::setCount(int count)
{
    _count = count;
    update();
}

QRect NavigationButton::badgeRect() const
{
    if (_count == 0)
        return QRect();
    const int textWidth = fontMetrics().horizontalAdvance(QString::number(_count));
    // Six pixels on each side of the digits, but never narrower than the badge is high: a 7-pixel
    // digit gives max(20, 19) = 20, a circle with the radius of 10 used in paintEvent, while 21
    // pixels of text give 33.
    const int badgeWidth = qMax(BadgeMinWidth, textWidth + 12);
    return QRect(width() - badgeWidth - BadgeRightMargin, (height() - BadgeHeight) / 2, badgeWidth, BadgeHeight);
}

void NavigationButton::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);

    // The panel only: icon and text are placed by hand below.
    QStyleOptionButton panel = option;
    panel.icon = QIcon();
    panel.text.clear();
    painter.drawControl(QStyle::CE_PushButton, panel);

    const QSize iconSize = option.iconSize;
    const QPixmap pixmap = option.icon.pixmap(iconSize, QIcon::Normal, QIcon::Off);
    style()->drawItemPixmap(
        &painter, QRect(QPoint(IconX, (height() - iconSize.height()) / 2), iconSize), Qt::AlignCenter, pixmap);

    const QRect badge = badgeRect();
    if (!badge.isEmpty()) {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 17, 17));
        painter.drawRoundedRect(badge, 10, 10);
        painter.setPen(Qt::white);
        painter.drawText(badge, Qt::AlignCenter, QString::number(_count));
        painter.restore();
    }

    // The text starts 8 pixels after the icon, whose right edge is at IconX (20) plus its width.
    const QRect textRect = rect().adjusted(iconSize.width() + 28, 0, -badge.width(), 0);
    style()->drawItemText(&painter, textRect, Qt::AlignLeft | Qt::AlignVCenter, option.palette, isEnabled(),
        option.text, QPalette::ButtonText);

    if (isChecked()) {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        painter.drawRoundedRect(QRect(0, (height() - 16) / 2, 4, 16), 2, 2);
        painter.restore();
    }
}

} // namespace TonvaleUI
