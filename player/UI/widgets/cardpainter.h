#pragma once

#include <QRect>

class QWidget;

namespace TonvaleUI {

// Paints the floating cards of the notification and unbind dialogs: a soft
// shadow (a translucent black rounded rectangle at shadowRect, blurred with
// radius 16 the way Qt's drop shadow blurs) under a rounded card at cardRect
// in the widget's window colour.
void paintShadowedCard(QWidget *widget, const QRect &shadowRect, const QRect &cardRect);

} // namespace TonvaleUI
