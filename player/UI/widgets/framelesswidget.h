#pragma once

#include <QColor>
#include <QPixmap>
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

private:
    void drawFrame(QPainter &painter, bool active, const QColor &body) const;

    // The frame as last drawn, and what it was drawn for.
    QPixmap _frame;
    bool _frameActive = false;
    QColor _frameBody;
};

} // namespace TonvaleUI
