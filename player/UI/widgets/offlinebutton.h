#pragma once

#include <QPixmap>
#include <QTimer>
#include <QToolButton>

namespace TonvaleUI {

// The unbind button: icon and text, or, while a request runs, only a
// spinner turning once every 1.8 seconds.
class OfflineButton final : public QToolButton
{
    Q_OBJECT
    Q_DISABLE_COPY(OfflineButton)

public:
    explicit OfflineButton(QWidget *parent = nullptr);

    bool isLoading() const { return _loading; }
    void setLoading(bool loading);
    // The spinner's current rotation in degrees.
    int angle() const { return _angle; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void turn();

    QPixmap _spinner;
    bool _loading = false;
    QTimer _timer;
    int _angle = 0;
};

} // namespace TonvaleUI
