/*
 * Draws a window without a system frame in two layers, first the outlines while the window is
 * active and then the filled body, over a background the constructor makes translucent so that the
 * margin shows what lies behind.
 */
#include "framelesswidget.h"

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
    Q_UNUSED(event)
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    if (isActiveWindow()) {
        // Ten outlines fading outwards: alpha 120 - 40 * sqrt(k), the
        // innermost (k = 0) lying 10 pixels inside the widget's edge.
        painter.setBrush(Qt::NoBrush);
        // k = 0 gives inset 10 and alpha 120, k = 9 gives inset 1 and alpha 120 - 40 * 3 = 0. An
        // eleventh step would make the alpha negative.
        for (int k = 0; k < 10; ++k) {
            const int inset = 10 - k;
            QColor colour(100, 100, 100);
            colour.setAlpha(int(120 - 40 * qSqrt(k)));
            painter.setPen(colour);
            painter.drawRoundedRect(rect().adjusted(inset, inset, -inset, -inset), 8, 8);
        }
    }

    const QColor body = palette().color(QPalette::Current, QPalette::Window);
    painter.setPen(body);
    painter.setBrush(body);
    painter.drawRoundedRect(QRect(10, 10, width() - 20, height() - 20), 8, 8);
}

} // namespace TonvaleUI
