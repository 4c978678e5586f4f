/*
 * Each progress report shows the card and moves the bar, and a report of 1 or more also starts a
 * single-shot timer that hides the card and empties the bar for the next run.
 */
#include "progressdlg.h"
#include "ui_progressdlg.h"

#include "PlayContorller/messagesingalsender.h"
#include "UI/widgets/cardpainter.h"

#include <QDebug>

ProgressDlg::ProgressDlg(QWidget *parent, MessageSingalSender &messages)
    : QWidget(parent)
    , _ui(new Ui::ProgressDlg)
{
    _ui->setupUi(this);
    _hideTimer.setSingleShot(true);
    _hideTimer.setInterval(1000);
    connect(&_hideTimer, &QTimer::timeout, this, [this]() {
        hide();
        _ui->progressBar->setValue(0);
    });
    connect(&messages, &MessageSingalSender::progress, this, &ProgressDlg::showProgress);
}

ProgressDlg::~ProgressDlg() = default;

QProgressBar *ProgressDlg::progressBar() const
{
    return _ui->progressBar;
}

void ProgressDlg::showProgress(float progress)
{
    qDebug() << "MessageSingalSender::progress:" << progress;
    // A report that arrives while the timer runs belongs to new work; without this stop the old
    // timeout would hide the card in the middle of it.
    _hideTimer.stop();
    show();
    // A negative value only brings up the card.
    if (progress >= 0) {
        const int value = int(progress * 100);
        // Values beyond 100 % leave the bar where it was.
        if (value <= _ui->progressBar->maximum())
            _ui->progressBar->setValue(value);
    }
    if (progress >= 1)
        _hideTimer.start();
}

void ProgressDlg::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    TonvaleUI::paintShadowedCard(
        this, QRect(6, 0, width() - 12, height() - 6), QRect(8, 0, width() - 16, height() - 8));
}
