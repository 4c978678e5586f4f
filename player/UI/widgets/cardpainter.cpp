#include "cardpainter.h"

#include <QImage>
#include <QPainter>
#include <QWidget>

QT_BEGIN_NAMESPACE
// Qt's own shadow blur (exported by QtWidgets, used by its drop-shadow
// effect). With radius >= 4 it halves the image first and blurs at half the
// radius; with a painter it draws the result scaled back up.
extern Q_WIDGETS_EXPORT void qt_blurImage(
    QPainter *p, QImage &blurImage, qreal radius, bool quality, bool alphaOnly, int transposed = 0);
QT_END_NAMESPACE

namespace TonvaleUI {

void paintShadowedCard(QWidget *widget, const QRect &shadowRect, const QRect &cardRect)
{
    QImage shadow(widget->size(), QImage::Format_ARGB32_Premultiplied);
    shadow.fill(Qt::transparent);
    {
        QPainter shadowPainter(&shadow);
        shadowPainter.setRenderHint(QPainter::Antialiasing);
        shadowPainter.setPen(Qt::NoPen);
        shadowPainter.setBrush(QColor(0, 0, 0, 51));
        shadowPainter.drawRoundedRect(shadowRect, 8, 8);
    }

    QPainter painter(widget);
    painter.save();
    qt_blurImage(&painter, shadow, 16, false, false);
    painter.restore();

    painter.setRenderHint(QPainter::Antialiasing);
    const QColor card = widget->palette().color(QPalette::Current, QPalette::Window);
    painter.setPen(card);
    painter.setBrush(card);
    painter.drawRoundedRect(cardRect, 8, 8);
}

} // namespace TonvaleUI
