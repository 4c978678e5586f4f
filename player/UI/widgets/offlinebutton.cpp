/*
 * Switches a tool button between its normal look and a spinner. setLoading sets the flag
 * paintEvent branches on and starts or stops the timer; each tick makes turn advance the angle and
 * request a repaint, which draws the pixmap at that angle. The angle is kept when loading stops,
 * so the next spin continues from there.
 */
#include "offlinebutton.h"

#include <QPainter>
#include <QStyleOptionToolButton>
#include <QStylePainter>

namespace TonvaleUI {

OfflineButton::OfflineButton(QWidget *parent)
    : QToolButton(parent)
    , _spinner(QStringLiteral(":/Tonvale/res/loadding.png"))
{
    _timer.setInterval(50);
    connect(&_timer, &QTimer::timeout, this, &OfflineButton::turn, Qt::DirectConnection);
}

void OfflineButton::setLoading(bool loading)
{
    _loading = loading;
    if (loading)
        _timer.start();
    else
        _timer.stop();
    update();
}

void OfflineButton::turn()
{
    // 10 degrees per 50 ms tick.
    _angle = (_angle + _timer.interval() / 5) % 360;
    update();
}

void OfflineButton::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    const QIcon icon = option.icon;
    // Taken out of the option so that the style does not draw the icon as well.
    option.icon = QIcon();

    if (_loading) {
        option.text.clear();
        painter.drawComplexControl(QStyle::CC_ToolButton, option);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setRenderHint(QPainter::Antialiasing);
        // With the origin at the button's centre and the pixmap drawn from minus half its size,
        // the rotation turns it about its own middle.
        painter.translate(QRectF(rect()).center());
        painter.rotate(_angle);
        painter.drawPixmap(QPointF(-_spinner.width() / 2.0, -_spinner.height() / 2.0), _spinner);
        return;
    }

    // Five blanks in front of the text leave room for the icon.
    option.text = QStringLiteral("     ") + option.text;
    option.toolButtonStyle = Qt::ToolButtonTextOnly;
    painter.drawComplexControl(QStyle::CC_ToolButton, option);
    painter.drawPixmap(QPoint(16, 12), icon.pixmap(option.iconSize, QIcon::Normal, QIcon::Off));
}

} // namespace TonvaleUI
