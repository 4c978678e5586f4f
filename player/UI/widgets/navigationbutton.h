#pragma once

#include <QPushButton>

namespace TonvaleUI {

// A page button of the main window's navigation column: icon at the left,
// text beside it, an optional red count badge at the right and a black bar at
// the left edge while checked.
class NavigationButton final : public QPushButton
{
    Q_OBJECT
    Q_DISABLE_COPY(NavigationButton)

public:
    explicit NavigationButton(QWidget *parent = nullptr);

    int count() const { return _count; }
    void setCount(int count);

    // Where the badge is drawn; empty while the count is 0.
    QRect badgeRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int _count = 0;
};

} // namespace TonvaleUI
