#pragma once

#include <QPixmap>
#include <QPushButton>
#include <QRect>
#include <QString>

namespace TonvaleUI {

// A row of the settings page: icon in a 68-pixel column, an optional small
// title above the value (the button's text), and at the right either a
// drop-down arrow (with a menu) or a hint with an arrow.
class TitileButton final : public QPushButton
{
    Q_OBJECT
    Q_DISABLE_COPY(TitileButton)

public:
    explicit TitileButton(QWidget *parent = nullptr);

    QString title() const { return _title; }
    void setTitle(const QString &title);
    QString hint() const { return _hint; }
    void setHint(const QString &hint);

    // Where paintEvent puts each part; empty rectangles for parts not drawn.
    struct Geometry
    {
        QRect icon;
        QRect title;
        QRect value;
        QRect hint;
        QRect arrow;
        int arrowRotation = 0;
    };
    Geometry geometryOfParts() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _title;
    QString _hint;
    QPixmap _arrow;
};

} // namespace TonvaleUI
