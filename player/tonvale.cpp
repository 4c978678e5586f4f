#include "tonvale.h"

#include "App/application.h"
#include "App/taskflow.h"
#include "DownloadContorller/downloadcontorller.h"
#include "DownloadContorller/downloadmodel.h"
#include "HttpInterface/sendMsgCallback/playreportoutbox.h"
#include "PlayContorller/playcontorller.h"
#include "UI/mainwindow/mainwindow.h"
#include "WebSocketContorller/websocketcontorller.h"
#include "nativeclose.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMenu>
#include <QMouseEvent>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

QSharedPointer<Tonvale> Tonvale::create(Application &app)
{
    return QSharedPointer<Tonvale>(new Tonvale(app));
}

Tonvale::Tonvale(Application &app, QWidget *parent)
    : TonvaleUI::FrameLessWidget(parent)
    , _app(app)
{
    // The order matters: wireServices connects to _mainWindow and sets its first report count, so
    // initUi must have made it.
    initUi();
    initTray();
    wireServices();
}

Tonvale::~Tonvale() = default;

void Tonvale::initUi()
{
    _layout = new QVBoxLayout(this);
    // The frameless base draws its border and shadow in this margin.
    _layout->setContentsMargins(8, 8, 8, 8);
    _mainWindow = new MainWindow(this, _app);
    _layout->addWidget(_mainWindow);
    setLayout(_layout);
    connect(_mainWindow, &MainWindow::sigRestoreRegister, &_app.taskFlow(), &TaskFlow::restoreTasks);
    _mainWindow->installEventFilter(this);
    // Leaves 900 by 600 for the main window: 916 - 2 * 8 and 616 - 2 * 8.
    setFixedSize(916, 616);
    // The page to begin with; it stays until TaskFlow's leaveRegisterPage, connected in
    // wireServices, or another call changes it.
    _mainWindow->showRegisterPage();
    connect(_mainWindow, &MainWindow::sigMinimize, this, &QWidget::showMinimized);
    connect(_mainWindow, &MainWindow::sigClose, this, &QWidget::hide);
}

void Tonvale::initTray()
{
    _trayIcon = QSharedPointer<QSystemTrayIcon>::create();
    _trayIcon->setIcon(QIcon(QStringLiteral(":/Tonvale/res/icon.png")));
    _trayIcon->setToolTip(QStringLiteral("Tonvale"));
    connect(_trayIcon.data(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::DoubleClick)
            return;
        // Minimise first: showNormal then brings even a hidden window back
        // and to the front.
        showMinimized();
        showNormal();
    });
    // Neither setContextMenu nor addAction takes ownership, so the members must keep the menu and
    // the action alive as long as the icon uses them.
    _trayMenu = QSharedPointer<QMenu>::create();
    _exitAction = QSharedPointer<QAction>::create(QStringLiteral("退出"));
    _trayMenu->addAction(_exitAction.data());
    connect(_exitAction.data(), &QAction::triggered, this, &Tonvale::exitFromTray);
    _trayIcon->setContextMenu(_trayMenu.data());
    _trayIcon->setVisible(true);
}

void Tonvale::exitFromTray()
{
    _trayIcon->hide();
    qInfo() << "exit";
    // Code 0 also ends the launcher. The event loop returns and the services
    // wind down in order.
    QCoreApplication::exit(0);
}

void Tonvale::wireServices()
{
    TaskFlow *flow = &_app.taskFlow();
    connect(flow, &TaskFlow::showRegisterPage, _mainWindow, &MainWindow::showRegisterPage);
    connect(flow, &TaskFlow::leaveRegisterPage, _mainWindow, &MainWindow::leaveRegisterPage);
    connect(&_app, &Application::storeNameChanged, _mainWindow, &MainWindow::setStoreName);
    connect(&_app, &Application::deviceNameChanged, _mainWindow, &MainWindow::setDeviceName);

    PlayContorller *play = &_app.play();
    connect(play, &PlayContorller::playProgress, _mainWindow, &MainWindow::playProgress);
    connect(play, &PlayContorller::playMusicChange, _mainWindow, &MainWindow::playMusicChange);
    WebSocketContorller *push = &_app.pushChannel();
    connect(push, &WebSocketChannel::connected, _mainWindow, [this]() { _mainWindow->setOnline(true); });
    connect(push, &WebSocketChannel::disconnected, _mainWindow, [this]() { _mainWindow->setOnline(false); });
    PlayReportOutbox *reports = &_app.playReports();
    connect(reports, &PlayReportOutbox::pendingChanged, _mainWindow, &MainWindow::setPendingReports);
    // pendingChanged tells only of later changes, so reports already waiting are counted once
    // here.
    _mainWindow->setPendingReports(reports->pendingCount());
    DownloadModel *model = _app.download().model().data();
    // Asks the model for its full count instead of adding up inserted and removed rows, so one
    // slot serves all three signals and a reset cannot leave the number out of step.
    const auto showCount = [this, model]() { _mainWindow->setDownloadCount(model->rowCount()); };
    connect(model, &QAbstractItemModel::modelReset, this, showCount);
    connect(model, &QAbstractItemModel::rowsInserted, this, showCount);
    connect(model, &QAbstractItemModel::rowsRemoved, this, showCount);
}

void Tonvale::handleMessage(const QString &msg)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(msg.toUtf8(), &error);
    // Text that does not parse, or whose top level is not an object, gives an empty object, in
    // which the lookups below find nothing.
    QJsonObject object = document.object();
    if (object.contains(QStringLiteral("password"))) {
        // A password never goes into the log.
        object.insert(QStringLiteral("password"), QStringLiteral("***"));
        qInfo() << "SingleApplication msg:" << QJsonDocument(object).toJson(QJsonDocument::Compact);
    } else {
        qInfo() << "SingleApplication msg:" << msg;
    }
    if (error.error != QJsonParseError::NoError) {
        qWarning() << "json catch:" << error.errorString();
        return;
    }
    // Other messages end here after being logged; a further receiver can be connected to the same
    // signal.
    if (object.value(QStringLiteral("message")).toString() == QLatin1String("show")) {
        // show() alone would leave a minimised window minimised.
        if (isMinimized())
            showNormal();
        show();
        raise();
        activateWindow();
    }
}

bool Tonvale::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != _mainWindow)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const QPoint pos = static_cast<QMouseEvent *>(event)->pos();
        _dragX = pos.x();
        _dragY = pos.y();
        break;
    }
    case QEvent::MouseMove: {
        // Positions are relative to the main window, which moves along, so each event yields just
        // the step still missing. Pressed at (100, 30) and now at (110, 35), the window moves by
        // (10, 5) and the pointer is over (100, 30) again. The strip is tested against the current
        // position, not the one where the button went down.
        const QPoint pos = static_cast<QMouseEvent *>(event)->pos();
        // Only the top strip drags the window.
        if (_dragX != -1 && _dragY != -1 && pos.y() >= 1 && pos.y() <= 59)
            move(this->pos() + pos - QPoint(_dragX, _dragY));
        break;
    }
    case QEvent::MouseButtonRelease:
        // -1 marks that no drag is under way, so moves without a pressed button leave the window
        // in place.
        _dragX = -1;
        _dragY = -1;
        break;
    default:
        break;
    }
    // The filter only observes: the main window still gets its mouse events.
    return false;
}

bool Tonvale::nativeEvent(const QByteArray &eventType, void *message, long *result)
{
    // Returning true ends the handling of WM_CLOSE here, before Qt makes a close event of it.
    if (isNativeCloseRequest(eventType.constData(), message)) {
        hide();
        return true;
    }
    return TonvaleUI::FrameLessWidget::nativeEvent(eventType, message, result);
}

void Tonvale::closeEvent(QCloseEvent *event)
{
    // Where nativeEvent already takes the system's request, a close event has another source, such
    // as a call to close(), and the base class handles it.
    if (!closeEventIsSystemClose()) {
        TonvaleUI::FrameLessWidget::closeEvent(event);
        return;
    }
    // Closing only hides the window; the tray's exit action ends the program.
    event->ignore();
    hide();
}
