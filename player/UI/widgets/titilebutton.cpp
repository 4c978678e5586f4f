/*
 * Lays out a row by hand and paints it over a panel drawn by the style. geometryOfParts decides
 * from the current size, fonts, menu, title and hint which parts exist and where; paintEvent
 * follows it and skips arrow, hint and title when their rectangle is empty. A menu takes
 * precedence over a hint, which then stays stored but is not drawn. The setters only store their
 * text and request a repaint, which computes the layout afresh.
 */
#include "titilebutton.h"

#include <QMenu>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace TonvaleUI {

namespace {
constexpr int IconColumn = 68;
constexpr int RightMargin = 16;
constexpr int TitleBand = 22;

QFont pixelFont(const QFont &base, int pixels)
{
    QFont font(base);
    font.setPixelSize(pixels);
    return font;
}
} // namespace

TitileButton::TitileButton(QWidget *parent)
    : QPushButton(parent)
    , _arrow(QStringLiteral(":/Tonvale/res/arrow_right.png"))
{
}

void TitileButton::setTitle(const QString &title)
{
    _title = title;
    update();
}

void TitileButton::setHint(const QString &hint)
{
    _hint = hint;
    update();
}

TitileButton::Geometry TitileButton::geometryOfParts() const
{
    Geometry parts;
    const QSize icon = iconSize();
    parts.icon = QRect((IconColumn - icon.width()) / 2, (height() - icon.height()) / 2, icon.width(), icon.height());

    int valueRight = width();
    const QSize arrow = _arrow.size();
    if (menu()) {
        // Centred on (width - arrow width / 2 - 16, height / 2).
        const QPoint centre(width() - arrow.width() / 2 - RightMargin, height() / 2);
        // Ends 16 pixels before the right edge, as in the hint case: width 300 and a 10-pixel
        // arrow give centre 279 and a left edge of 274.
        parts.arrow = QRect(centre - QPoint(arrow.width() / 2, arrow.height() / 2), arrow);
        // A quarter turn clockwise at rest, and one the other way while the button is pressed.
        parts.arrowRotation = isDown() ? -90 : 90;
    } else if (!_hint.isEmpty()) {
        parts.arrow = QRect(QPoint(width() - arrow.width() - RightMargin, (height() - arrow.height()) / 2), arrow);
        parts.hint = QRect(IconColumn, 0, width() - arrow.width() - RightMargin - IconColumn, height());
        // Measured in the same 14-pixel font paintEvent draws the hint with; if the two differed,
        // the value could run into the hint. With width 300, a 10-pixel arrow and a 60-pixel hint,
        // the value ends at 300 - 60 - 10 - 16 = 214, where the right-aligned hint begins.
        const int hintWidth = QFontMetrics(pixelFont(font(), 14)).horizontalAdvance(_hint);
        valueRight -= hintWidth + arrow.width() + RightMargin;
    }

    const int valueHeight = fontMetrics().height();
    if (!_title.isEmpty()) {
        // Title and value are centred as one block: height 70 and a value height of 18 give top
        // (70 - 18 - 22) / 2 = 15, so the title starts at 15 and the value at 37.
        const int top = (height() - valueHeight - TitleBand) / 2;
        parts.title = QRect(IconColumn, top, width() - IconColumn, TitleBand);
        parts.value = QRect(IconColumn, top + TitleBand, valueRight - IconColumn, valueHeight);
    } else {
        parts.value = QRect(IconColumn, 0, valueRight - IconColumn, height());
    }
    return parts;
}

void TitileButton::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);

    QStyleOptionButton panel = option;
    panel.icon = QIcon();
    panel.text.clear();
    // With this feature left set, the style could add its own menu indicator to the arrow drawn
    // below.
    panel.features &= ~QStyleOptionButton::HasMenu;
    painter.drawControl(QStyle::CE_PushButton, panel);

    const Geometry parts = geometryOfParts();
    style()->drawItemPixmap(
        &painter, parts.icon, Qt::AlignCenter, option.icon.pixmap(option.iconSize, QIcon::Normal, QIcon::Off));

    if (!parts.arrow.isEmpty()) {
        painter.save();
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.translate(parts.arrow.center() + QPointF(0.5, 0.5));
        painter.rotate(parts.arrowRotation);
        painter.drawPixmap(QPointF(-_arrow.width() / 2.0, -_arrow.height() / 2.0), _arrow);
        painter.restore();
    }

    if (!parts.hint.isEmpty()) {
        painter.save();
        painter.setFont(pixelFont(font(), 14));
        painter.setPen(QColor(51, 51, 51, 127));
        painter.drawText(parts.hint, Qt::AlignRight | Qt::AlignVCenter, _hint);
        painter.restore();
    }

    if (!parts.title.isEmpty()) {
        painter.save();
        painter.setFont(pixelFont(font(), 14));
        painter.setPen(QColor(51, 51, 51, 178));
        painter.drawText(parts.title, Qt::AlignLeft | Qt::AlignBottom, _title);
        painter.restore();
    }

    style()->drawItemText(&painter, parts.value, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, option.palette,
        isEnabled(), option.text, QPalette::ButtonText);
}

} // namespace TonvaleUI
