#include "testhooks.h"

#include <algorithm>
#include <csignal>

#include "UI/mainwindow/mainwindow.h"
#include "UI/offlineDlg/offlinedlg.h"
#include "singleapplication.h"
#include "tonvale.h"

#include <QAbstractButton>
#include <QAction>
#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QtGlobal>

namespace {
OfflineDlg *openUnbindDialog(QWidget *window)
{
    for (OfflineDlg *dialog : window->findChildren<OfflineDlg *>()) {
        if (!dialog->isHidden())
            return dialog;
    }
    return nullptr;
}

void typeAndConfirm(QWidget *window, const QString &user, const QString &password)
{
    OfflineDlg *dialog = openUnbindDialog(window);
    if (!dialog) {
        qWarning() << "test hook: no unbind dialog open";
        return;
    }
    auto *userField = dialog->findChild<QLineEdit *>(QStringLiteral("le_user"));
    auto *passwordField = dialog->findChild<QLineEdit *>(QStringLiteral("le_pwd"));
    auto *confirm = dialog->findChild<QAbstractButton *>(QStringLiteral("btn_offline"));
    if (!userField || !passwordField || !confirm)
        return;
    // setText emits textChanged as typing does: the dialog's own rules
    // enable the button and clear red borders.
    userField->setText(user);
    passwordField->setText(password);
    // Like a mouse click, this does nothing while the button is disabled.
    confirm->click();
}
} // namespace

PlayerExtensions TestHooks::extensions()
{
    PlayerExtensions extensions;
    extensions.adjustOptions = [](Application::Options &options) {
        bool ok = false;
        const double scale = qEnvironmentVariable("TONVALE_TEST_WAIT_SCALE").toDouble(&ok);
        if (ok && scale >= 0) {
            options.httpWaitScale = scale;
            options.weekAheadSpacingMs = std::max(1, static_cast<int>(options.weekAheadSpacingMs * scale));
        }
        const int interval = qEnvironmentVariable("TONVALE_TEST_STATUS_TICK_MS").toInt(&ok);
        if (ok && interval > 0)
            options.statusIntervalMs = interval;
        const int channelTick = qEnvironmentVariable("TONVALE_TEST_CHANNEL_TICK_MS").toInt(&ok);
        if (ok && channelTick > 0)
            options.channelTickMs = channelTick;
        // The built-in platform addresses, for a system.ini that names none.
        options.defaultHttpServer = qEnvironmentVariable("TONVALE_TEST_DEFAULT_HTTP_SERVER");
        options.defaultWebSocketServer = qEnvironmentVariable("TONVALE_TEST_DEFAULT_WS_SERVER");
        const QString killFile = qEnvironmentVariable("TONVALE_TEST_OUTBOX_KILL_FILE");
        if (!killFile.isEmpty()) {
            // A power cut in the middle of writing a report, once per file
            // the test puts there.
            options.playReportBeforeRename = [killFile] {
                if (QFile::exists(killFile) && QFile::remove(killFile))
                    ::raise(SIGKILL);
            };
        }
    };
    extensions.attach = [](SingleApplication &app, Tonvale &window) {
        qWarning() << "test hooks enabled";
        QObject::connect(&app, &SingleApplication::messageReceived, &window, [&window](const QString &text) {
            const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
            const QString message = object.value(QStringLiteral("message")).toString();
            // Tests cannot click a tray menu; they ask for its action this way.
            if (message == QLatin1String("tray-exit"))
                window.exitAction()->trigger();
            // Likewise for the unbind dialog: the hook types into the real one.
            else if (message == QLatin1String("unbind"))
                unbindThroughDialog(&window, object.value(QStringLiteral("user")).toString(),
                    object.value(QStringLiteral("password")).toString());
        });
    };
    return extensions;
}

void TestHooks::unbindThroughDialog(QWidget *window, const QString &user, const QString &password)
{
    const QPointer<QWidget> guard(window);
    QTimer::singleShot(0, window, [guard, user, password] {
        if (openUnbindDialog(guard)) {
            typeAndConfirm(guard, user, password);
            return;
        }
        auto *mainWindow = guard->findChild<MainWindow *>();
        QWidget *page = mainWindow ? mainWindow->page(MainWindow::Page::Setting) : nullptr;
        auto *navigation
            = mainWindow ? mainWindow->findChild<QAbstractButton *>(QStringLiteral("btn_setting")) : nullptr;
        auto *row = page ? page->findChild<QAbstractButton *>(QStringLiteral("btn_offline")) : nullptr;
        if (!navigation || !row) {
            qWarning() << "test hook: no settings page";
            return;
        }
        navigation->click();
        if (!page->isVisibleTo(mainWindow)) {
            // Navigation is disabled on the register page; staff cannot get here either.
            qWarning() << "test hook: settings page not reachable";
            return;
        }
        // Runs inside the dialog's local event loop, which the row's click
        // starts below and which lasts until the dialog is cancelled.
        QTimer::singleShot(0, guard, [guard, user, password] { typeAndConfirm(guard, user, password); });
        row->click();
    });
}
