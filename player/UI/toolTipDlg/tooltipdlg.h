#pragma once

#include "Util/tooltipstatus.h"

#include <QScopedPointer>
#include <QTimer>
#include <QWidget>

namespace Ui {
class ToolTipDlg;
}

class MessageSingalSender;

// The message card that floats near the top of the main window: an icon by
// status and one line of text, shown for two seconds. A new message replaces
// the one showing and restarts the two seconds. Lives on the GUI thread;
// messages from other threads arrive through queued signals.
class ToolTipDlg final : public QWidget, public ToolTipStatus
{
    Q_OBJECT
    Q_DISABLE_COPY(ToolTipDlg)

public:
    // Shows what messages announces; messages must outlive the dialog.
    ToolTipDlg(QWidget *parent, MessageSingalSender &messages);
    ~ToolTipDlg() override;

    // How long a message stays.
    const QTimer &hideTimer() const { return _hideTimer; }

public slots:
    // Any status other than Succeed and Notice is shown as a failure.
    void showMessage(const QString &message, ToolTipStatus::Status status);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QScopedPointer<Ui::ToolTipDlg> _ui;
    QTimer _hideTimer;
};
