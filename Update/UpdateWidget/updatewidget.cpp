#include "updatewidget.h"

UpdateWidget::UpdateWidget(QWidget *parent)
    : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Update"));
    resize(480, 200);
}

UpdateWidget::~UpdateWidget() = default;
