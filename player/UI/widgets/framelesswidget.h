#pragma once

#include <QWidget>

namespace TonvaleUI {

// A frameless, translucent top-level window that draws its own rounded body
// and, while it is the active window, a soft shadow in the 10-pixel margin
// around it. The application controller derives from it.
class FrameLessWidget : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(FrameLessWidget)

public:
    explicit FrameLessWidget(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace TonvaleUI
