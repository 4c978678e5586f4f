#pragma once

#include <QScopedPointer>
#include <QTimer>
#include <QWidget>

namespace Ui {
class ProgressDlg;
}

class MessageSingalSender;
class QProgressBar;

// The export progress card: a thin orange bar that disappears one second
// after the work reports completion. Lives on the GUI thread; progress from
// other threads arrives through queued signals.
class ProgressDlg final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(ProgressDlg)

public:
    // Shows what messages announces; messages must outlive the dialog.
    ProgressDlg(QWidget *parent, MessageSingalSender &messages);
    ~ProgressDlg() override;

    QProgressBar *progressBar() const;
    // Hides the card after completion.
    const QTimer &hideTimer() const { return _hideTimer; }

public slots:
    // progress is a fraction: 0.5 is half done, 1 or more is done.
    void showProgress(float progress);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QScopedPointer<Ui::ProgressDlg> _ui;
    QTimer _hideTimer;
};
