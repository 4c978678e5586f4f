// The window side of the application controller, on the real controller:
// closing hides, the top strip drags, the main window's buttons, and the
// single-instance "show" message. The program folder of this test has its own
// system.ini that points the platform queries at a port nobody listens on.
#include "UI/mainwindow/mainwindow.h"
#include "tonvale.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

class TestTonvaleWindow : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    Tonvale *_window = nullptr;
    MainWindow *_main = nullptr;

    void mouse(QEvent::Type type, QPoint pos)
    {
        QMouseEvent event(type, pos, _main->mapToGlobal(pos),
            type == QEvent::MouseButtonRelease ? Qt::LeftButton : Qt::LeftButton,
            type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(_main, &event);
    }

private slots:
    void initTestCase()
    {
        qputenv("TONVALE_DEVICE_STORE", _dir.filePath("device.ini").toUtf8());
        qunsetenv("TONVALE_TEST_HOOKS");
        _window = Tonvale::instance().data();
        _main = _window->findChild<MainWindow *>();
        QVERIFY(_main);
        QCOMPARE(_window->size(), QSize(916, 616));
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window));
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
        QTest::newRow("exit without test hooks") << "{\"message\":\"tray-exit\"}";
        QTest::newRow("broken") << "{\"message\":";
    }

    void otherMessagesAreIgnored()
    {
        QFETCH(QString, message);
        _window->hide();
        if (message.endsWith(':'))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^json catch:"));
        _window->handleMessage(message);
        QVERIFY(!_window->isVisible());
        _window->handleMessage(QStringLiteral("{\"message\":\"show\"}"));
        QVERIFY(_window->isVisible());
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
};

QTEST_MAIN(TestTonvaleWindow)
#include "tst_tonvalewindow.moc"
