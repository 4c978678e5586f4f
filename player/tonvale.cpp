#include "tonvale.h"

#include "DownloadContorller/downloadcontorller.h"
#include "HttpInterface/getTaskTimeList/gettasktimelist.h"
#include "HttpInterface/queryTonValeTaskInfoNew/querytonvaletaskinfonew.h"
#include "HttpInterface/querytonvaleconfig/querytonvaleconfig.h"
#include "HttpInterface/sendMsgCallback/sendmsgcallback.h"
#include "PlayContorller/messagesingalsender.h"
#include "PlayContorller/playcontorller.h"
#include "PlayContorller/playreport.h"
#include "Settings/settings.h"
#include "TaskDocuments/taskcachefile.h"
#include "TaskDocuments/taskdocumentparser.h"
#include "UI/mainwindow/mainwindow.h"
#include "Util/clock.h"
#include "Util/updatestager.h"
#include "WebSocketContorller/websocketcheckpermission.h"
#include "WebSocketContorller/websocketcontorller.h"
#include "nativeclose.h"
#include "testhooks.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

namespace {
// The play report of an insert task, sent through the platform's report
// interface. The interface object lives on the thread that made it (the
// play thread) and deletes itself once the report is handed to its worker.
class HttpPlayReport final : public PlayReport
{
public:
    HttpPlayReport()
        : _report(new sendMsgCallback())
    {
    }
    ~HttpPlayReport() override
    {
        // Never posted: nothing is sent.
        delete _report.data();
    }
    void setErrorResult(const QString &error) override
    {
        if (_report)
            _report->setErrorResult(error);
    }
    void post() override
    {
        if (_report)
            _report->_post();
        _report.clear(); // it disposes of itself from here on
        delete this;
    }

private:
    QPointer<sendMsgCallback> _report;
};
} // namespace

QSharedPointer<Tonvale> Tonvale::instance()
{
    static QSharedPointer<Tonvale> controller;
    static std::once_flag once;
    // Widgets must not outlive the application object; when the static is
    // released after it (at process exit) the window is left to the system.
    std::call_once(once, []() {
        controller.reset(new Tonvale(), [](Tonvale *window) {
            if (QCoreApplication::instance())
                delete window;
        });
    });
    return controller;
}

Tonvale::Tonvale(QWidget *parent)
    : TonvaleUI::FrameLessWidget(parent)
{
    clearCache();
    initUi();
    initTray();
    initParser();
    initNewCheckPermission();
    initWebSocket();
    _pQueryConfig = QSharedPointer<Querytonvaleconfig>::create();
    wirePlayback();
    // The first query always asks for a new task document.
    _pGetTaskTimeList->post(Clock::today());
    PlayContorller::instance()->start();
    DownloadContorller::instance()->start();

    statusTimer = QSharedPointer<QTimer>::create();
    statusTimer->setInterval(TestHooks::statusIntervalMs(kStatusIntervalMs));
    connect(statusTimer.data(), &QTimer::timeout, this, &Tonvale::statusTick);
    statusTimer->start();

    DownloadContorller *download = DownloadContorller::instance();
    connect(download, &DownloadContorller::sigInsertResource, this, &Tonvale::onInsertResource);
    // Direct: runs on the download controller's thread; addInsertTask takes
    // the play controller's insert lock.
    connect(download, &DownloadContorller::sigInsertTask, PlayContorller::instance(), &PlayContorller::addInsertTask,
        Qt::DirectConnection);
    connect(WebSocketCheckPermission::instance(), &WebSocketChannel::textMessageReceived, this,
        [this](const QString &text) { _dispatcher->dispatchBinding(text); });
}

Tonvale::~Tonvale() = default;

void Tonvale::initUi()
{
    _layout = new QVBoxLayout(this);
    // The frameless base draws its border and shadow in this margin.
    _layout->setContentsMargins(8, 8, 8, 8);
    _mainWindow = new MainWindow(this);
    _layout->addWidget(_mainWindow);
    setLayout(_layout);
    connect(_mainWindow, &MainWindow::sigRestoreRegister, this, &Tonvale::restoreTasks);
    _mainWindow->installEventFilter(this);
    setFixedSize(916, 616);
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
    std::fflush(nullptr);
    // At once and with code 0, so the launcher stops too; the worker threads
    // are not wound down.
    std::_Exit(0);
}

void Tonvale::initParser()
{
    TaskDocumentParser::Hooks hooks;
    hooks.setStoreName = [this](const QString &name) { _mainWindow->setStoreName(name); };
    hooks.setDeviceName = [this](const QString &name) { _mainWindow->setDeviceName(name); };
    hooks.setDepId = [](int id) { Settings::instance()->setDepId(id); };
    hooks.setEnterpriseId = [](int id) { Settings::instance()->setEnterpriseId(id); };
    hooks.updateTask = [](QList<QSharedPointer<stru_Task>> tasks) { PlayContorller::instance()->updateTask(tasks); };
    hooks.appendDownload = [](QSharedPointer<stru_Task> task) { DownloadContorller::instance()->append(task); };
    hooks.downloadQueueEmpty = [] { return DownloadContorller::instance()->model()->rowCount() == 0; };
    hooks.musicFolder = [] { return Settings::instance()->getDownloadFilePath(); };
    // The scans append() started are queued calls on the download
    // controller; a call queued after them runs after them.
    hooks.runAfterDownloadScans = [](std::function<void()> fn) {
        QMetaObject::invokeMethod(DownloadContorller::instance(), std::move(fn), Qt::QueuedConnection);
    };
    // A document held back to its midnight comes back as a fresh result.
    hooks.redeliver = [this](const QString &text) { onRegister(text); };
    _parser = new TaskDocumentParser(std::move(hooks), this);

    PushDispatcher::Hooks push;
    push.newTaskInForce = [this] { return _parser->newTaskInForce(); };
    push.legacyFlowInUse = [this] { return _parser->currentDate().isNull(); };
    push.parseLegacyDocument = [this](const QString &text) { return parsePlayTask(text); };
    push.parseNewDocument = [this](const QString &text) { return parseNewPlayTask(text); };
    push.buildInsertTask = [this](const QString &element) {
        return _parser->pushedInsertTask(nlohmann::json::parse(element.toStdString()));
    };
    push.returnToNewFlow = [this] { returnToNewFlow(); };
    push.switchToLegacyFlow = [this] { switchToLegacyFlow(); };
    push.removeTask = [](int id) { PlayContorller::instance()->removeTask(id); };
    push.clearAtNextStart = [] {
        Settings::instance()->setNeedClear(true);
        emit MessageSingalSender::instance()->message(tr("下次重启后清除缓存"), ToolTipStatus::Succeed);
    };
    push.ourVersion = [] { return Settings::instance()->getVersion(); };
    push.startUpdate = [this](const QString &url) { UpdateVersion(url); };
    push.queryConfiguration = [this] { _pQueryConfig->post(); };
    push.insertResource
        = [](QSharedPointer<stru_Resources> resource) { DownloadContorller::instance()->insertResource(resource); };
    push.insertTask = [](QSharedPointer<stru_Task> task) { DownloadContorller::instance()->insertTask(task); };
    push.bound = [this] {
        restoreTasks();
        WebSocketCheckPermission::instance()->stop();
    };
    _dispatcher = std::make_unique<PushDispatcher>(std::move(push));
}

void Tonvale::wirePlayback()
{
    PlayContorller *play = PlayContorller::instance();
    DownloadContorller::setInstanceCurrentTaskId([play] { return play->currentTaskId(); });
    play->setPlayReportFactory([]() -> std::unique_ptr<PlayReport> { return std::make_unique<HttpPlayReport>(); });
    WebSocketContorller *push = WebSocketContorller::instance();
    // The play thread reports each song as it starts; the push channel takes
    // the text over to its own thread.
    connect(play, &PlayContorller::sendTaskInfo, push, &WebSocketContorller::sendTaskInfo, Qt::DirectConnection);
    connect(play, &PlayContorller::playProgress, _mainWindow, &MainWindow::playProgress);
    connect(play, &PlayContorller::playMusicChange, _mainWindow, &MainWindow::playMusicChange);
    connect(push, &WebSocketChannel::connected, _mainWindow, [this]() { _mainWindow->setOnline(true); });
    connect(push, &WebSocketChannel::disconnected, _mainWindow, [this]() { _mainWindow->setOnline(false); });
    DownloadModel *model = DownloadContorller::instance()->model().data();
    const auto showCount = [this, model]() { _mainWindow->setDownloadCount(model->rowCount()); };
    connect(model, &QAbstractItemModel::modelReset, this, showCount);
    connect(model, &QAbstractItemModel::rowsInserted, this, showCount);
    connect(model, &QAbstractItemModel::rowsRemoved, this, showCount);
}

void Tonvale::initNewCheckPermission()
{
    _pGetTaskTimeList = QSharedPointer<GetTaskTimeList>::create();
    connect(_pGetTaskTimeList.data(), &GetTaskTimeList::noRegister, this, &Tonvale::onNoRegister);
    connect(_pGetTaskTimeList.data(), &GetTaskTimeList::Register, this, &Tonvale::onRegister);
    connect(_pGetTaskTimeList.data(), &GetTaskTimeList::RegisterErr, this, &Tonvale::onRegisterErr);
}

void Tonvale::initCheckPermission()
{
    _pQueryTaskInfo = QSharedPointer<QueryTonValeTaskInfoNew>::create();
    connect(_pQueryTaskInfo.data(), &QueryTonValeTaskInfoNew::noRegister, this, &Tonvale::onNoRegister);
    connect(_pQueryTaskInfo.data(), &QueryTonValeTaskInfoNew::Register, this, &Tonvale::onLegacyRegister);
    connect(_pQueryTaskInfo.data(), &QueryTonValeTaskInfoNew::RegisterErr, this, &Tonvale::onLegacyRegisterErr);
}

void Tonvale::initWebSocket()
{
    connect(WebSocketContorller::instance(), &WebSocketChannel::textMessageReceived, this,
        [this](const QString &text) { _dispatcher->dispatch(text); });
}

bool Tonvale::parsePlayTask(const QString &taskJson)
{
    return _parser->parsePlayTask(taskJson.toUtf8().constData());
}

int Tonvale::parseNewPlayTask(const QString &taskJson)
{
    return _parser->parseNewPlayTask(taskJson.toUtf8().constData());
}

void Tonvale::onNoRegister()
{
    qInfo() << "device not registered, register page shown";
    Settings::instance()->setRegistered(false);
    _mainWindow->showRegisterPage();
    WebSocketCheckPermission::instance()->start();
    clearOfflineTask();
}

void Tonvale::registered()
{
    _mainWindow->leaveRegisterPage();
    _pQueryConfig->post();
    Settings::instance()->setRegistered(true);
    WebSocketContorller::instance()->start();
}

void Tonvale::onRegister(const QString &taskJson)
{
    registered();
    const int result = parseNewPlayTask(taskJson);
    if (result == TaskDocumentParser::kApplied)
        TaskCacheFile::write(TaskCacheFile::newPath(), taskJson);
    else if (result == TaskDocumentParser::kNoTask)
        switchToLegacyFlow();
}

void Tonvale::onRegisterErr()
{
    if (Settings::instance()->getRegistered() && !_offlineRestored) {
        _offlineRestored = true;
        const QString path
            = QFileInfo::exists(TaskCacheFile::newPath()) ? TaskCacheFile::newPath() : TaskCacheFile::legacyPath();
        restoreOfflineTasks(path);
    }
    _pGetTaskTimeList->post(Clock::today());
}

void Tonvale::onLegacyRegister(const QString &taskJson)
{
    registered();
    if (parsePlayTask(taskJson))
        TaskCacheFile::write(TaskCacheFile::legacyPath(), taskJson);
}

void Tonvale::onLegacyRegisterErr()
{
    if (Settings::instance()->getRegistered())
        restoreOfflineTasks(TaskCacheFile::legacyPath());
    // A result of a legacy query released meanwhile has nobody to ask again.
    if (_pQueryTaskInfo)
        _pQueryTaskInfo->post();
}

void Tonvale::restoreOfflineTasks(const QString &path)
{
    const std::optional<QString> text = TaskCacheFile::read(path);
    if (!text)
        return;
    _mainWindow->leaveRegisterPage();
    _parser->parseCachedDocument(path, *text);
}

void Tonvale::switchToLegacyFlow()
{
    initCheckPermission();
    _parser->setCurrentDate(QDate());
    _pQueryTaskInfo->post();
}

void Tonvale::returnToNewFlow()
{
    _pQueryTaskInfo.reset();
    _pGetTaskTimeList->post(Clock::today());
}

void Tonvale::restoreTasks()
{
    if (_pQueryTaskInfo)
        _pQueryTaskInfo->restore();
    _pGetTaskTimeList->restore(Clock::today());
}

void Tonvale::onInsertResource(int id, const QString &name)
{
    auto resource = QSharedPointer<stru_Resources>::create();
    resource->id = id;
    resource->name = name;
    auto task = QSharedPointer<stru_Task>::create();
    task->name = QStringLiteral("插播");
    task->id = -1;
    task->resources.append(resource);
    PlayContorller::instance()->addInsertTask(task);
}

bool Tonvale::rolloverDue(const QDateTime &now)
{
    return now.time().hour() == 23 && now.time().minute() >= 55;
}

QDate Tonvale::rolloverQueryDate(bool haveQuery, const QDate &currentDate)
{
    const QDateTime now = Clock::now();
    qInfo() << "TaskTimeList time:" << now;
    if (!rolloverDue(now))
        return QDate();
    const QDate tomorrow = now.date().addDays(1);
    const bool isToday = currentDate == now.date();
    qInfo() << "_pGetTaskTimeList.isNull():" << !haveQuery << "_currentDate == QDate::currentDate():" << isToday
            << "restore date:" << tomorrow;
    // The answer is held back to midnight and moves the document date to
    // tomorrow, which ends these queries for the evening.
    return haveQuery && isToday ? tomorrow : QDate();
}

void Tonvale::statusTick()
{
    PlayContorller *play = PlayContorller::instance();
    const QSharedPointer<stru_Task> task = play->currentTask();
    WebSocketContorller::instance()->sendTaskInfo(task ? task->name : QString(), play->currentMusicName(),
        task ? task->isNewTask : false, task ? task->taskTypeId : 0, task ? task->taskTypeName : QString());

    const QDate date = rolloverQueryDate(!_pGetTaskTimeList.isNull(), _parser->currentDate());
    if (date.isValid())
        _pGetTaskTimeList->restore(date);
}

void Tonvale::handleMessage(const QString &msg)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(msg.toUtf8(), &error);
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
    const QString message = object.value(QStringLiteral("message")).toString();
    if (message == QLatin1String("show")) {
        if (isMinimized())
            showNormal();
        show();
        raise();
        activateWindow();
    } else if (TestHooks::enabled() && message == QLatin1String("tray-exit")) {
        // Tests cannot click a tray menu; they ask for its action this way.
        _exitAction->trigger();
    } else if (TestHooks::enabled() && message == QLatin1String("unbind")) {
        // Likewise for the unbind dialog: the hook types into the real one.
        TestHooks::unbindThroughDialog(this, object.value(QStringLiteral("user")).toString(),
            document.object().value(QStringLiteral("password")).toString());
    }
}

void Tonvale::clearCache()
{
    Settings *settings = Settings::instance();
    const bool needClear = settings->getNeedClear();
    settings->setNeedClear(false);
    const QString folder = settings->getDownloadFilePath();
    if (needClear && QDir(folder).exists()) {
        qInfo() << "remove dir " << folder;
        QDir(folder).removeRecursively();
    }
}

void Tonvale::clearOfflineTask()
{
    QFile newCache(TaskCacheFile::newPath());
    if (newCache.exists() && !newCache.remove())
        qWarning() << "remove task_new.json failed,err:" << newCache.errorString();
    QFile legacyCache(TaskCacheFile::legacyPath());
    if (legacyCache.exists() && !legacyCache.remove())
        qWarning() << "remove task.json failed,err:" << legacyCache.errorString();
}

void Tonvale::UpdateVersion(const QString url)
{
    UpdateStager stager(QCoreApplication::applicationDirPath(), QDir::tempPath() + QStringLiteral("/TonvaleUpdate"));
    stager.stageAndStart(url);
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
        const QPoint pos = static_cast<QMouseEvent *>(event)->pos();
        // Only the top strip drags the window.
        if (_dragX != -1 && _dragY != -1 && pos.y() >= 1 && pos.y() <= 59)
            move(this->pos() + pos - QPoint(_dragX, _dragY));
        break;
    }
    case QEvent::MouseButtonRelease:
        _dragX = -1;
        _dragY = -1;
        break;
    default:
        break;
    }
    return false;
}

bool Tonvale::nativeEvent(const QByteArray &eventType, void *message, long *result)
{
    if (isNativeCloseRequest(eventType.constData(), message)) {
        hide();
        return true;
    }
    return TonvaleUI::FrameLessWidget::nativeEvent(eventType, message, result);
}

void Tonvale::closeEvent(QCloseEvent *event)
{
    if (!closeEventIsSystemClose()) {
        TonvaleUI::FrameLessWidget::closeEvent(event);
        return;
    }
    // Closing only hides the window; the tray's exit action ends the program.
    event->ignore();
    hide();
}
