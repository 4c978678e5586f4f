#include "taskflow.h"

#include "Settings/settings.h"
#include "TaskDocuments/taskcachefile.h"
#include "TaskDocuments/taskdocumentparser.h"
#include "Util/clock.h"
#include "taskflowports.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <nlohmann/json.hpp>

TaskFlow::TaskFlow(Settings &settings, TaskFlowPorts &ports, const QString &cacheDir, QObject *parent)
    : QObject(parent)
    , _settings(settings)
    , _ports(ports)
    , _cacheDir(cacheDir)
{
    initParser();
}

TaskFlow::~TaskFlow() = default;

void TaskFlow::initParser()
{
    TaskDocumentParser::Hooks hooks;
    hooks.setStoreName = [this](const QString &name) { emit storeNameChanged(name); };
    hooks.setDeviceName = [this](const QString &name) { emit deviceNameChanged(name); };
    hooks.setDepId = [this](int id) { _settings.setDepId(id); };
    hooks.setEnterpriseId = [this](int id) { _settings.setEnterpriseId(id); };
    hooks.updateTask = [this](QList<QSharedPointer<stru_Task>> tasks) { _ports.updateTask(tasks); };
    hooks.appendDownload = [this](QSharedPointer<stru_Task> task) { _ports.appendDownload(task); };
    hooks.downloadQueueEmpty = [this] { return _ports.downloadQueueEmpty(); };
    hooks.musicFolder = [this] { return _settings.getDownloadFilePath(); };
    hooks.runAfterDownloadScans = [this](std::function<void()> fn) { _ports.runAfterDownloadScans(std::move(fn)); };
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
    push.removeTask = [this](int id) { _ports.removeTask(id); };
    push.clearAtNextStart = [this] {
        _settings.setNeedClear(true);
        _ports.notify(tr("下次重启后清除缓存"), ToolTipStatus::Succeed);
    };
    push.ourVersion = [this] { return _settings.getVersion(); };
    push.startUpdate = [this](const QString &url) { _ports.startUpdate(url); };
    push.queryConfiguration = [this] { _ports.queryConfiguration(); };
    push.insertResource = [this](QSharedPointer<stru_Resources> resource) { _ports.insertResource(resource); };
    push.insertTask = [this](QSharedPointer<stru_Task> task) { _ports.insertTask(task); };
    push.bound = [this] {
        restoreTasks();
        _ports.stopBindingChannel();
    };
    _dispatcher = std::make_unique<PushDispatcher>(std::move(push));
}

void TaskFlow::start()
{
    _ports.postTaskQuery(Clock::today());
}

bool TaskFlow::parsePlayTask(const QString &taskJson)
{
    return _parser->parsePlayTask(taskJson.toUtf8().constData());
}

int TaskFlow::parseNewPlayTask(const QString &taskJson)
{
    return _parser->parseNewPlayTask(taskJson.toUtf8().constData());
}

QDate TaskFlow::currentDate() const
{
    return _parser->currentDate();
}

bool TaskFlow::newTaskInForce() const
{
    return _parser->newTaskInForce();
}

int TaskFlow::pendingDeferrals() const
{
    return _parser->pendingDeferrals();
}

void TaskFlow::onNoRegister()
{
    qInfo() << "device not registered, register page shown";
    _settings.setRegistered(false);
    emit showRegisterPage();
    _ports.startBindingChannel();
    clearOfflineTask();
}

void TaskFlow::registered()
{
    emit leaveRegisterPage();
    _ports.queryConfiguration();
    _settings.setRegistered(true);
    _ports.startPushChannel();
}

void TaskFlow::onRegister(const QString &taskJson)
{
    registered();
    const int result = parseNewPlayTask(taskJson);
    if (result == TaskDocumentParser::kApplied)
        TaskCacheFile::write(TaskCacheFile::newPath(_cacheDir), taskJson);
    else if (result == TaskDocumentParser::kNoTask)
        switchToLegacyFlow();
}

void TaskFlow::onRegisterErr()
{
    if (_settings.getRegistered() && !_offlineRestored) {
        _offlineRestored = true;
        const QString newCache = TaskCacheFile::newPath(_cacheDir);
        restoreOfflineTasks(QFileInfo::exists(newCache) ? newCache : TaskCacheFile::legacyPath(_cacheDir));
    }
    _ports.postTaskQuery(Clock::today());
}

void TaskFlow::onLegacyRegister(const QString &taskJson)
{
    registered();
    if (parsePlayTask(taskJson))
        TaskCacheFile::write(TaskCacheFile::legacyPath(_cacheDir), taskJson);
}

void TaskFlow::onLegacyRegisterErr()
{
    if (_settings.getRegistered())
        restoreOfflineTasks(TaskCacheFile::legacyPath(_cacheDir));
    // A result of a legacy query released meanwhile has nobody to ask again.
    if (_ports.hasLegacyQuery())
        _ports.postLegacyQuery();
}

void TaskFlow::restoreOfflineTasks(const QString &path)
{
    const std::optional<QString> text = TaskCacheFile::read(path);
    if (!text)
        return;
    emit leaveRegisterPage();
    _parser->parseCachedDocument(path, *text);
}

void TaskFlow::switchToLegacyFlow()
{
    _ports.createLegacyQuery();
    _parser->setCurrentDate(QDate());
    _ports.postLegacyQuery();
}

void TaskFlow::returnToNewFlow()
{
    _ports.releaseLegacyQuery();
    _ports.postTaskQuery(Clock::today());
}

void TaskFlow::restoreTasks()
{
    if (_ports.hasLegacyQuery())
        _ports.restoreLegacyQuery();
    _ports.restoreTaskQuery(Clock::today());
}

void TaskFlow::onPushMessage(const QString &text)
{
    _dispatcher->dispatch(text);
}

void TaskFlow::onBindingMessage(const QString &text)
{
    _dispatcher->dispatchBinding(text);
}

void TaskFlow::onInsertResource(int id, const QString &name)
{
    auto resource = QSharedPointer<stru_Resources>::create();
    resource->id = id;
    resource->name = name;
    auto task = QSharedPointer<stru_Task>::create();
    task->name = QStringLiteral("插播");
    task->id = -1;
    task->resources.append(resource);
    _ports.addInsertTask(task);
}

bool TaskFlow::rolloverDue(const QDateTime &now)
{
    return now.time().hour() == 23 && now.time().minute() >= 55;
}

QDate TaskFlow::rolloverQueryDate(bool haveQuery, const QDate &currentDate)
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

void TaskFlow::statusTick()
{
    const QSharedPointer<stru_Task> task = _ports.currentTask();
    _ports.sendTaskInfo(task ? task->name : QString(), _ports.currentMusicName(), task ? task->isNewTask : false,
        task ? task->taskTypeId : 0, task ? task->taskTypeName : QString());

    // The new-flow query exists for the whole run.
    const QDate date = rolloverQueryDate(true, _parser->currentDate());
    if (date.isValid())
        _ports.restoreTaskQuery(date);
}

void TaskFlow::clearCache()
{
    const bool needClear = _settings.getNeedClear();
    _settings.setNeedClear(false);
    const QString folder = _settings.getDownloadFilePath();
    if (needClear && QDir(folder).exists()) {
        qInfo() << "remove dir " << folder;
        QDir(folder).removeRecursively();
    }
}

void TaskFlow::clearOfflineTask()
{
    QFile newCache(TaskCacheFile::newPath(_cacheDir));
    if (newCache.exists() && !newCache.remove())
        qWarning() << "remove task_new.json failed,err:" << newCache.errorString();
    QFile legacyCache(TaskCacheFile::legacyPath(_cacheDir));
    if (legacyCache.exists() && !legacyCache.remove())
        qWarning() << "remove task.json failed,err:" << legacyCache.errorString();
}
