#pragma once

#include "HttpInterface/clientDeleteTonvale/retcode.h"

#include <QScopedPointer>
#include <QString>
#include <QWidget>

#include <functional>

namespace Ui {
class OfflineDlg;
}

class ClientDeleteTonvale;
class MessageSingalSender;
class NetworkThread;
class QEventLoop;
class Settings;

// Releases the device from its store: asks for the platform account and
// password, sends them with the device identifier to the unbinding interface
// and shows the outcome. After a successful unbinding the program ends one
// second later with exit code -1, so that the launcher starts it again and it
// comes up unregistered. A floating card inside the top-level widget, not a
// window of its own; the opener runs a local event loop until it is cancelled.
class OfflineDlg final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(OfflineDlg)

public:
    // The services must outlive the dialog: settings (server address,
    // identifier), the network thread the request runs on and the
    // notification hub that tells the outcome.
    OfflineDlg(
        QEventLoop *loop, QWidget *parent, Settings &settings, NetworkThread &network, MessageSingalSender &messages);
    ~OfflineDlg() override;

    // Test seam: how the program is ended after a successful unbinding
    // (QCoreApplication::exit by default). An empty function restores it.
    using ExitHandler = std::function<void(int)>;
    static void setExitHandler(ExitHandler handler);

protected:
    void paintEvent(QPaintEvent *event) override;

private slots:
    void on_btn_offline_clicked();
    void on_btn_cancel_clicked();
    void on_le_pwd_textChanged(const QString &text);
    void on_le_user_textChanged(const QString &text);
    void showResult(RETCODE retCode);

private:
    void inputChanged(QWidget *field, const QString &text, const QString &other);
    void setSending(bool sending);

    QScopedPointer<Ui::OfflineDlg> _ui;
    QEventLoop *_loop;
    Settings *_settings;
    MessageSingalSender &_messages;
    QScopedPointer<ClientDeleteTonvale> _clientDeleteTonvale;
};
