#pragma once

#include <QWidget>

// The updater's window.
class UpdateWidget final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(UpdateWidget)

public:
    explicit UpdateWidget(QWidget *parent = nullptr);
    ~UpdateWidget() override;
};
