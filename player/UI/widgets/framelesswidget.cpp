#include "framelesswidget.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace TonvaleUI {

FrameLessWidget::FrameLessWidget(QWidget *parent)
    : QWidget(parent)
{
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
        | Qt::WindowMaximizeButtonHint);
    setAttribute(Qt::WA_TranslucentBackground);
}

void FrameLessWidget::paintEvent(QPaintEvent *event)
{
    // The outlines and the body span the whole window, and antialiased
    // rounded outlines are dear to draw even when clipped to a small area.
    // Every child's repaint passes through here (the window is translucent),
    // among them the playing row's animation ten times a second, so the
    // frame is drawn once per size, state and colour and then only copied.
    const bool active = isActiveWindow();
    const QColor body = palette().color(QPalette::Current, QPalette::Window);
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = size() * ratio;
    if (_frame.isNull() || _frame.size() != pixels || _frameActive != active || _frameBody != body) {
        _frame = QPixmap(pixels);
        _frame.setDevicePixelRatio(ratio);
        _frame.fill(Qt::transparent);
        QPainter painter(&_frame);
        drawFrame(painter, active, body);
        _frameActive = active;
        _frameBody = body;
    }
    QPainter painter(this);
    for (const QRect &area : event->region()) {
        const QRectF source(QPointF(area.topLeft()) * ratio, QSizeF(area.size()) * ratio);
        painter.drawPixmap(QRectF(area), _frame, source);
    }
}

void FrameLessWidget::drawFrame(QPainter &painter, bool active, const QColor &body) const
{
    painter.setRenderHint(QPainter::Antialiasing);

    if (active) {
        // Ten outlines fading outwards: alpha 120 - 40 * sqrt(k), the
        // innermost (k = 0) lying 10 pixels inside the widget's edge.
        painter.setBrush(Qt::NoBrush);
        for (int k = 0; k < 10; ++k) {
            const int inset = 10 - k;
            QColor colour(100, 100, 100);
            colour.setAlpha(int(120 - 40 * qSqrt(k)));
            painter.setPen(colour);
            painter.drawRoundedRect(rect().adjusted(inset, inset, -inset, -inset), 8, 8);
        }
    }

    painter.setPen(body);
    painter.setBrush(body);
    painter.drawRoundedRect(QRect(10, 10, width() - 20, height() - 20), 8, 8);
}

} // namespace TonvaleUI
