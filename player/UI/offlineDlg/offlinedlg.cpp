/*
 * Once both fields are filled, the form sends them with the device identifier and locks itself
 * until showResult gets the answer. Success gives a message and, a second later, the end of the
 * program; any other result gives a notice and unlocks the form, with both fields marked after an
 * account error. Editing a field clears its own mark. Cancelling closes the card and ends the
 * opener's event loop.
 */
#include "offlinedlg.h"
#include "ui_offlinedlg.h"

#include "HttpInterface/clientDeleteTonvale/clientdeletetonvale.h"
#include "HttpInterface/networkthread.h"
#include "PlayContorller/messagesingalsender.h"
#include "Settings/settings.h"
#include "UI/widgets/cardpainter.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QLabel>
#include <QStyle>
#include <QTimer>

namespace {
OfflineDlg::ExitHandler &exitHandler()
{
    // Being local to the function, the handler is built at first use, whatever the order of static
    // initialisation. All dialogs share it.
    static OfflineDlg::ExitHandler handler;
    return handler;
}

void repolish(QWidget *widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

void addFieldIcon(QWidget *field, const QString &image)
{
    auto *icon = new QLabel(field);
    icon->setFixedSize(16, 16);
    icon->setScaledContents(true);
    icon->setPixmap(QPixmap(image).scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    icon->move(16, 12);
    // Clicks on the icon pass through to the field beneath, so they still set the cursor there.
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
}
} // namespace

OfflineDlg::OfflineDlg(
    QEventLoop *loop, QWidget *parent, Settings &settings, NetworkThread &network, MessageSingalSender &messages)
    : QWidget(parent)
    , _ui(new Ui::OfflineDlg)
    , _loop(loop)
    , _settings(&settings)
    , _messages(messages)
    , _clientDeleteTonvale(new ClientDeleteTonvale(settings, network))
{
    _ui->setupUi(this);
    // textChanged comes only with an edit, so the button's first state has to be set by hand.
    _ui->btn_offline->setEnabled(false);
    // The interface emits on this (the GUI) thread after its worker has the
    // answer; a blocking queued connection to the same thread would deadlock.
    connect(_clientDeleteTonvale.data(), &ClientDeleteTonvale::sigDeleteTonvaleRet, this, &OfflineDlg::showResult);
    addFieldIcon(_ui->le_user, QStringLiteral(":/Tonvale/res/user.png"));
    addFieldIcon(_ui->le_pwd, QStringLiteral(":/Tonvale/res/pwd.png"));
}

// Defined here because QScopedPointer needs the complete types to delete them, and the header only
// declares them.
OfflineDlg::~OfflineDlg() = default;

void OfflineDlg::setExitHandler(ExitHandler handler)
{
    exitHandler() = std::move(handler);
}

void OfflineDlg::inputChanged(QWidget *field, const QString &text, const QString &other)
{
    // other is the text of the field not being edited: an account without a password keeps the
    // button disabled.
    _ui->btn_offline->setEnabled(!text.isEmpty() && !other.isEmpty());
    // Restyling is done only when the mark was set, not at each keystroke.
    if (field->property("err").toBool()) {
        field->setProperty("err", false);
        repolish(field);
    }
}

void OfflineDlg::on_le_user_textChanged(const QString &text)
{
    inputChanged(_ui->le_user, text, _ui->le_pwd->text());
}

void OfflineDlg::on_le_pwd_textChanged(const QString &text)
{
    inputChanged(_ui->le_pwd, text, _ui->le_user->text());
}

void OfflineDlg::setSending(bool sending)
{
    _ui->btn_offline->setEnabled(!sending);
    _ui->btn_offline->setLoading(sending);
    _ui->le_user->setEnabled(!sending);
    _ui->le_pwd->setEnabled(!sending);
}

void OfflineDlg::on_btn_offline_clicked()
{
    _clientDeleteTonvale->post(_ui->le_user->text(), _ui->le_pwd->text(), _settings->getMac());
    // Locks the button as well as the fields, so no second request can start before the first is
    // answered.
    setSending(true);
}

void OfflineDlg::showResult(RETCODE retCode)
{
    qInfo() << "unbind result:" << int(retCode);
    if (retCode == RETCODE::RET_SUCCESS) {
        emit _messages.message(tr("设备解绑成功，即将重启。"), ToolTipStatus::Succeed);
        // The launcher starts the player again; it then comes up unregistered.
        QTimer::singleShot(1000, this, [] {
            // The dialog is the timer's context object, so destroying it within that second
            // cancels the exit. The handler is looked up when the timer fires, not when the answer
            // arrives.
            if (exitHandler())
                exitHandler()(-1);
            else
                QCoreApplication::exit(-1);
        });
        // Returning here skips setSending(false), so the form stays locked until the program ends.
        return;
    }
    if (retCode == RETCODE::RET_ACCOUNT_ERROR) {
        for (QWidget *field : { static_cast<QWidget *>(_ui->le_pwd), static_cast<QWidget *>(_ui->le_user) }) {
            field->setProperty("err", true);
            repolish(field);
        }
    }
    emit _messages.message(ClientDeleteTonvale::retCodeMessage(retCode), ToolTipStatus::Notice);
    setSending(false);
}

void OfflineDlg::on_btn_cancel_clicked()
{
    close();
    // Closing the card does not end the opener's local loop, so it is told to exit as well. The
    // loop may be null, and then closing is all that happens.
    if (_loop)
        _loop->exit(0);
}

void OfflineDlg::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    TonvaleUI::paintShadowedCard(
        this, QRect(6, 2, width() - 12, height() - 8), QRect(8, 0, width() - 16, height() - 8));
}
