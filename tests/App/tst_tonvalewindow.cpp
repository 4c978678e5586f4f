// The window side of the application controller, on the real controller:
// closing hides, the top strip drags, the main window's buttons, and the
// single-instance "show" message. The services live in a temporary program
// folder whose system.ini points the platform at a port nobody listens on;
// they are not started, so nothing is asked of it.
#include "App/application.h"
#include "UI/mainwindow/mainwindow.h"
#include "UI/offlineDlg/offlinedlg.h"
#include "testhooks.h"
#include "tonvale.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QFile>
#include <QLineEdit>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

class TestTonvaleWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    std::unique_ptr<Application> _app;
    QSharedPointer<Tonvale> _windowOwner;
    Tonvale *_window = nullptr;
    MainWindow *_main = nullptr;

    void mouse(QEvent::Type type, QPoint pos)
    {
        QMouseEvent event(type, pos, _main->mapToGlobal(pos),
            type == QEvent::MouseButtonRelease ? Qt::LeftButton : Qt::LeftButton,
            type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(_main, &event);
    }

    OfflineDlg *openUnbindDialog() const
    {
        for (OfflineDlg *dialog : _window->findChildren<OfflineDlg *>()) {
            if (!dialog->isHidden())
                return dialog;
        }
        return nullptr;
    }

    // Sends message; after waitMs, inside the dialog's local event loop if one
    // runs, calls look with the open unbind dialog (or nullptr), then cancels
    // the dialog so that the loop ends.
    void sendAndLook(const QString &message, int waitMs, const std::function<void(OfflineDlg *)> &look)
    {
        sendAndLook([&] { _window->handleMessage(message); }, waitMs, look);
    }

    void sendAndLook(const std::function<void()> &send, int waitMs, const std::function<void(OfflineDlg *)> &look)
    {
        bool done = false;
        QTimer::singleShot(waitMs, this, [&] {
            OfflineDlg *dialog = openUnbindDialog();
            look(dialog);
            if (dialog)
                dialog->findChild<QAbstractButton *>("btn_cancel")->click();
            done = true;
        });
        send();
        QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
    }

private slots:
    void initTestCase()
    {
        qputenv("TONVALE_DEVICE_STORE", _dir.filePath("device.ini").toUtf8());
        QFile ini(_dir.filePath("system.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[System]\nHttpServer=http://127.0.0.1:9\nWebSocketServer=ws://127.0.0.1:9\n"
                  "HttpRetryCount=1\nHttpRetryTime=1\nDownloadFilePath="
            + _dir.filePath("music").toUtf8() + "\n");
        ini.close();
        Application::Options options;
        options.programDir = _dir.path();
        _app = std::make_unique<Application>(options);
        _windowOwner = Tonvale::create(*_app);
        _window = _windowOwner.data();
        _main = _window->findChild<MainWindow *>();
        QVERIFY(_main);
        QCOMPARE(_window->size(), QSize(916, 616));
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window));
        // As a registered device: the settings page can be reached, so only
        // the program ignoring it keeps the unbind message from acting.
        _main->leaveRegisterPage();
    }

    void closeOnlyHides()
    {
        _window->showNormal();
        QVERIFY(_window->isVisible());
        QVERIFY(!_window->close()); // the close event is refused
        QVERIFY(!_window->isVisible());
        // "show" from a second instance brings it back.
        _window->handleMessage(QStringLiteral("{\"message\":\"show\"}"));
        QVERIFY(_window->isVisible());
        QVERIFY(!_window->isMinimized());
    }

    void otherMessagesAreIgnored_data()
    {
        QTest::addColumn<QString>("message");
        QTest::newRow("other value") << "{\"message\":\"hide\"}";
        // The test build's controls do nothing in the program. Without a
        // password: should the dialog open, nothing is sent.
        QTest::newRow("tray-exit") << "{\"message\":\"tray-exit\"}";
        QTest::newRow("unbind") << "{\"message\":\"unbind\",\"user\":\"u\",\"password\":\"\"}";
        QTest::newRow("broken") << "{\"message\":";
    }

    void otherMessagesAreIgnored()
    {
        QFETCH(QString, message);
        _window->hide();
        if (message.endsWith(':'))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^json catch:"));
        bool dialogOpened = false;
        sendAndLook(message, 200, [&](OfflineDlg *dialog) { dialogOpened = dialog != nullptr; });
        QVERIFY(!dialogOpened);
        QVERIFY(!_window->isVisible());
        _window->handleMessage(QStringLiteral("{\"message\":\"show\"}"));
        QVERIFY(_window->isVisible());
    }

    // The test build's unbind control goes through the settings page's row
    // into the real dialog; a second one types into the dialog already open.
    // No password: the confirm button stays disabled, nothing is sent.
    void unbindHookTypesIntoTheDialog()
    {
        _window->showNormal();
        QWidget *settingPage = _main->page(MainWindow::Page::Setting);
        QVERIFY(!settingPage->isVisible());
        const auto fields = [](OfflineDlg *dialog) {
            return dialog->findChild<QLineEdit *>("le_user")->text() + "/"
                + dialog->findChild<QLineEdit *>("le_pwd")->text();
        };
        bool mainDisabled = false;
        bool onSettings = false;
        bool confirmEnabled = true;
        QString first;
        QString second;
        OfflineDlg *secondDialog = nullptr;
        const auto unbindAsDemo = [this] { TestHooks::unbindThroughDialog(_window, "demo", ""); };
        sendAndLook(unbindAsDemo, 300, [&](OfflineDlg *dialog) {
            if (!dialog)
                return;
            first = fields(dialog);
            mainDisabled = !_main->isEnabled();
            onSettings = settingPage->isVisible();
            confirmEnabled = dialog->findChild<QAbstractButton *>("btn_offline")->isEnabled();
            // Again, while the dialog is open: the same dialog, new text.
            bool again = false;
            QTimer::singleShot(200, this, [&] {
                secondDialog = openUnbindDialog();
                if (secondDialog)
                    second = fields(secondDialog);
                again = true;
            });
            TestHooks::unbindThroughDialog(_window, "other", "");
            QTRY_VERIFY_WITH_TIMEOUT(again, 5000);
            if (secondDialog != dialog)
                second = QStringLiteral("another dialog");
        });
        QCOMPARE(first, QStringLiteral("demo/"));
        QVERIFY(onSettings);
        QVERIFY(mainDisabled);
        QVERIFY(!confirmEnabled);
        QCOMPARE(second, QStringLiteral("other/"));
        // Cancelled: the window is usable again.
        QVERIFY(_main->isEnabled());
        QTRY_VERIFY(_window->findChildren<OfflineDlg *>().isEmpty());
    }

    void mainWindowButtons()
    {
        _window->showNormal();
        emit _main->sigClose();
        QVERIFY(!_window->isVisible());
        _window->handleMessage(QStringLiteral("{\"message\":\"show\"}"));
        QVERIFY(_window->isVisible());
        emit _main->sigMinimize();
        QVERIFY(_window->isMinimized());
        _window->handleMessage(QStringLiteral("{\"message\":\"show\"}"));
        QVERIFY(!_window->isMinimized());
    }

    void dragging_data()
    {
        QTest::addColumn<QList<QPoint>>("moves"); // pointer positions after a press at (100, 30)
        QTest::addColumn<QPoint>("offset");
        QTest::newRow("in the strip") << QList<QPoint> { { 140, 40 } } << QPoint(40, 10);
        QTest::newRow("y = 59") << QList<QPoint> { { 90, 59 } } << QPoint(-10, 29);
        QTest::newRow("y = 60") << QList<QPoint> { { 140, 60 } } << QPoint(0, 0);
        QTest::newRow("y = 0") << QList<QPoint> { { 140, 0 } } << QPoint(0, 0);
        // Out of the strip and back: still measured from the first press.
        QTest::newRow("out and back") << QList<QPoint> { { 120, 200 }, { 150, 20 } } << QPoint(50, -10);
    }

    void dragging()
    {
        QFETCH(QList<QPoint>, moves);
        QFETCH(QPoint, offset);
        _window->showNormal();
        _window->move(200, 200);
        const QPoint start = _window->pos();
        mouse(QEvent::MouseButtonPress, QPoint(100, 30));
        // The pointer is given in main-window coordinates; the window moves
        // under it, so only the first move of a real drag has this offset.
        for (const QPoint &p : moves)
            mouse(QEvent::MouseMove, p);
        mouse(QEvent::MouseButtonRelease, moves.last());
        QCOMPARE(_window->pos() - start, offset);
        // After the release nothing moves.
        const QPoint after = _window->pos();
        mouse(QEvent::MouseMove, QPoint(300, 30));
        QCOMPARE(_window->pos(), after);
    }

    void cleanupTestCase()
    {
        // The window before the services it shows.
        _windowOwner.reset();
        _app.reset();
    }
};

QTEST_MAIN(TestTonvaleWindow)
#include "tst_tonvalewindow.moc"
