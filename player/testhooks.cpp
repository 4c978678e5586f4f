#include "testhooks.h"

#include "HttpInterface/networkthread.h"

#include "UI/mainwindow/mainwindow.h"
#include "UI/offlineDlg/offlinedlg.h"

#include <QAbstractButton>
#include <QDebug>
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

bool TestHooks::enabled()
{
    return qEnvironmentVariable("TONVALE_TEST_HOOKS") == QLatin1String("1");
}

void TestHooks::apply()
{
    if (!enabled())
        return;
    qWarning() << "test hooks enabled";
    bool ok = false;
    const double scale = qEnvironmentVariable("TONVALE_TEST_WAIT_SCALE").toDouble(&ok);
    if (ok && scale >= 0)
        NetworkThread::instance()->setWaitScale(scale);
}

int TestHooks::statusIntervalMs(int programValue)
{
    if (!enabled())
        return programValue;
    bool ok = false;
    const int interval = qEnvironmentVariable("TONVALE_TEST_STATUS_TICK_MS").toInt(&ok);
    return ok && interval > 0 ? interval : programValue;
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
