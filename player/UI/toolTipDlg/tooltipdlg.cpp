#include "tooltipdlg.h"
#include "ui_tooltipdlg.h"

#include "PlayContorller/messagesingalsender.h"
#include "UI/widgets/cardpainter.h"

#include <QStyle>

namespace {
void registerStatusType()
{
    // The status travels in queued signals under all the names it is
    // declared with.
    static const bool registered = [] {
        qRegisterMetaType<ToolTipStatus::Status>("ToolTipStatus::Status");
        qRegisterMetaType<ToolTipStatus::Status>("ToolTipDlg::Status");
        qRegisterMetaType<ToolTipStatus::Status>("Status");
        return true;
    }();
    Q_UNUSED(registered)
}
} // namespace

ToolTipDlg::ToolTipDlg(QWidget *parent, MessageSingalSender &messages)
    : QWidget(parent)
    , _ui(new Ui::ToolTipDlg)
{
    registerStatusType();
    _ui->setupUi(this);
    _hideTimer.setSingleShot(true);
    _hideTimer.setInterval(2000);
    connect(&_hideTimer, &QTimer::timeout, this, &QWidget::hide);
    // Any thread may emit; the dialog as context queues the call to the GUI
    // thread.
    connect(&messages, &MessageSingalSender::message, this, &ToolTipDlg::showMessage);
}

ToolTipDlg::~ToolTipDlg() = default;

void ToolTipDlg::showMessage(const QString &message, ToolTipStatus::Status status)
{
    raise();
    _hideTimer.stop();

    bool err = false;
    switch (status) {
    case Succeed:
        _ui->icon->setPixmap(QPixmap(QStringLiteral(":/Tonvale/res/succeed.png")));
        break;
    case Notice:
        _ui->icon->setPixmap(QPixmap(QStringLiteral(":/Tonvale/res/notice.png")));
        break;
    default:
        _ui->icon->setPixmap(QPixmap(QStringLiteral(":/Tonvale/res/fail.png")));
        err = true;
        break;
    }
    _ui->text->setProperty("err", err);

    _ui->text->setText(message);
    _ui->icon->adjustSize();
    _ui->text->adjustSize();
    adjustSize();

    // The colour follows the err property only after a re-polish.
    _ui->text->style()->unpolish(_ui->text);
    _ui->text->style()->polish(_ui->text);

    show();
    _hideTimer.start();
}

void ToolTipDlg::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    TonvaleUI::paintShadowedCard(
        this, QRect(6, 2, width() - 12, height() - 8), QRect(8, 0, width() - 16, height() - 8));
}
