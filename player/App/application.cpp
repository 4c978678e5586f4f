#include "application.h"

#include "DownloadContorller/downloadcontorller.h"
#include "DownloadContorller/downloadmodel.h"
#include "HttpInterface/getTaskTimeList/gettasktimelist.h"
#include "HttpInterface/networkthread.h"
#include "HttpInterface/queryTonValeTaskInfoNew/querytonvaletaskinfonew.h"
#include "HttpInterface/querytonvaleconfig/querytonvaleconfig.h"
#include "HttpInterface/sendMsgCallback/playreportoutbox.h"
#include "PlayContorller/Loudness/loudnessmeter.h"
#include "PlayContorller/Loudness/songlevels.h"
#include "PlayContorller/messagesingalsender.h"
#include "PlayContorller/playcontorller.h"
#include "PlayContorller/playreport.h"
#include "Settings/devicestore.h"
#include "Settings/settings.h"
#include "Util/clock.h"
#include "Util/durablefile.h"
#include "Util/postto.h"
#include "Util/runtimedir.h"
#include "Util/updatestager.h"
#include "Util/util.h"
#include "WebSocketContorller/websocketcheckpermission.h"
#include "WebSocketContorller/websocketcontorller.h"
#include "downloadfoldermove.h"
#include "pushdispatcher.h"
#include "taskflow.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

namespace {
// The report of one pass through an insert task: its time is the moment the
// pass began. Posted, it goes into the outbox, which keeps it on disk until
// the platform has answered it.
class OutboxPlayReport final : public PlayReport
{
public:
    explicit OutboxPlayReport(PlayReportOutbox &outbox)
        : _outbox(outbox)
        , _pushTime(Clock::now())
    {
    }
    void setErrorResult(const QString &error) override { _errorResult = error; }
    void post() override
    {
        _outbox.add(_pushTime, _errorResult);
        delete this;
    }

private:
    PlayReportOutbox &_outbox;
    const QDateTime _pushTime;
    QString _errorResult;
};

QString programDirOf(const Application::Options &options)
{
    return options.programDir.isEmpty() ? Application::stateFolderOf(QCoreApplication::applicationDirPath())
                                        : options.programDir;
}

QString installDirOf(const Application::Options &options)
{
    return options.programDir.isEmpty() ? QCoreApplication::applicationDirPath() : options.programDir;
}
} // namespace

Application::Application(const Options &options, QObject *parent)
    : QObject(parent)
    , _programDir(programDirOf(options))
    , _installDir(installDirOf(options))
    , _options(options)
{
    // The device store's second copy lives beside the programs, in a file of
    // its own (on Windows outside the registry), so that what damages the
    // store leaves the copy.
    _settings = std::make_unique<Settings>(_programDir + QStringLiteral("/system.ini"), openDeviceStore(),
        _programDir + QStringLiteral("/device_copy.json"));
    if (!_options.defaultHttpServer.isEmpty() || !_options.defaultWebSocketServer.isEmpty())
        _settings->setDefaultServers(_options.defaultHttpServer, _options.defaultWebSocketServer);
    // A music folder chosen in the settings moves now, before anything uses it.
    DownloadFolderMove::applyPending(*_settings);
    _network = std::make_unique<NetworkThread>();
    if (_options.httpWaitScale != 1.0)
        _network->setWaitScale(_options.httpWaitScale);
    _messages = std::make_unique<MessageSingalSender>();
    PlayReportOutbox::Options outbox;
    outbox.retryFirstMs = std::max(1, static_cast<int>(outbox.retryFirstMs * _options.httpWaitScale));
    outbox.retryMaxMs = std::max(1, static_cast<int>(outbox.retryMaxMs * _options.httpWaitScale));
    _playReports = std::make_unique<PlayReportOutbox>(
        *_settings, *_network, _programDir + QStringLiteral("/play_reports"), outbox);
    if (_options.playReportBeforeRename)
        _playReports->setBeforeRenameHook(_options.playReportBeforeRename);
    // Nothing goes out before the platform has confirmed the binding in this
    // run: reports of a device unbound meanwhile are dropped instead.
    _playReports->setHeld(true);
    Settings *settings = _settings.get();
    // The levels are read from system.ini at each song, so a changed setting
    // counts from the next song on.
    _songLevels = std::make_shared<SongLevels>(_programDir + QStringLiteral("/loudness.json"), [settings] {
        LevelPolicy policy;
        policy.normalise = settings->getLoudnessNormalisation();
        policy.targetLufs = settings->getLoudnessTarget();
        policy.announcementOffsetLu = settings->getAnnouncementOffset();
        policy.fadeOutMs = settings->getFadeOutMs();
        policy.deadAirSeconds = settings->getDeadAirSeconds();
        return policy;
    });
    _songLevels->load();
    _play = std::make_unique<PlayContorller>(*_settings, *_messages);
    _play->setSongLevels(_songLevels);
    PlayContorller *play = _play.get();
    // The files of the task playing now are fetched first.
    _download = std::make_unique<DownloadContorller>(
        _programDir + QStringLiteral("/music.ini"), [settings] { return settings->getDownloadFilePath(); },
        [play] { return play->currentTaskId(); });
    DownloadContorller *downloads = _download.get();
    _loudnessMeter = std::make_unique<LoudnessMeter>(
        _songLevels, [settings] { return settings->getDownloadFilePath(); },
        [downloads](int id) { return downloads->isPlayable(id); });
    _pushChannel = std::make_unique<WebSocketContorller>(settings, [play] { return play->hasResourceNames(); });
    _bindingChannel = std::make_unique<WebSocketCheckPermission>(settings);
    if (_options.channelTickMs > 0) {
        _pushChannel->setTickInterval(_options.channelTickMs);
        _bindingChannel->setTickInterval(_options.channelTickMs);
    }

    _taskQuery = QSharedPointer<GetTaskTimeList>::create(*_settings, *_network);
    _configQuery = QSharedPointer<Querytonvaleconfig>::create(*_settings, *_network);
    TaskQueryServices &queries = *this;
    PlayTaskServices &tasks = *this;
    InsertServices &inserts = *this;
    DeviceServices &device = *this;
    UpkeepServices &upkeep = *this;
    _taskFlow = std::make_unique<TaskFlow>(*_settings, queries, tasks, inserts, device, _programDir);
    _pushDispatcher = std::make_unique<PushDispatcher>(*_taskFlow, tasks, inserts, device, upkeep);
    _taskFlow->setWeekAheadSpacing(_options.weekAheadSpacingMs);
    // A music folder emptied on request happens before anything uses it.
    _taskFlow->clearCache();

    _statusTimer = std::make_unique<QTimer>();
    _statusTimer->setInterval(_options.statusIntervalMs);
    wire();
}

Application::~Application()
{
    // The tick first, so that nothing new starts while the services stop.
    // The members then go in the reverse order of their creation (the
    // network thread after every interface object, settings last); each
    // controller quits and waits for its own thread.
    _statusTimer->stop();
}

void Application::wire()
{
    TaskFlow *flow = _taskFlow.get();
    connect(_taskQuery.data(), &GetTaskTimeList::noRegister, flow, &TaskFlow::onNoRegister);
    connect(_taskQuery.data(), &GetTaskTimeList::Register, flow, &TaskFlow::onRegister);
    connect(_taskQuery.data(), &GetTaskTimeList::RegisterErr, flow, &TaskFlow::onRegisterErr);
    connect(_taskQuery.data(), &GetTaskTimeList::dayFetched, flow, &TaskFlow::onDayFetched);
    connect(_taskQuery.data(), &GetTaskTimeList::dayFetchFailed, flow, &TaskFlow::onDayFetchFailed);
    connect(_pushChannel.get(), &WebSocketChannel::connected, flow, &TaskFlow::onPushChannelConnected);
    connect(_pushChannel.get(), &WebSocketChannel::disconnected, flow, &TaskFlow::onPushChannelDisconnected);
    // Queued from the channels' threads onto the GUI thread, where the
    // dispatcher lives.
    PushDispatcher *dispatcher = _pushDispatcher.get();
    connect(_pushChannel.get(), &WebSocketChannel::textMessageReceived, dispatcher, &PushDispatcher::dispatch);
    connect(
        _bindingChannel.get(), &WebSocketChannel::textMessageReceived, dispatcher, &PushDispatcher::dispatchBinding);
    connect(_download.get(), &DownloadContorller::sigInsertResource, flow, &TaskFlow::onInsertResource);
    // Measured first (a few tenths of a second for an announcement), so
    // that pushed insert material plays at its level the first time too;
    // then queued onto the play thread, where addInsertTask takes the play
    // controller's insert lock.
    connect(_download.get(), &DownloadContorller::sigInsertTask, this, [this](const QSharedPointer<stru_Task> &task) {
        PlayContorller *play = _play.get();
        _loudnessMeter->measureFirst(
            markInsertMaterial(task), [play, task] { postTo(play, [play, task] { play->addInsertTask(task); }); });
    });
    // The play thread reports each song as it starts; the text goes over to
    // the push channel's thread.
    connect(_play.get(), &PlayContorller::sendTaskInfo, _pushChannel.get(), &WebSocketContorller::sendTaskInfo);
    connect(_statusTimer.get(), &QTimer::timeout, flow, &TaskFlow::statusTick);
    connect(flow, &TaskFlow::showRegisterPage, this, &Application::startedWell);
    connect(flow, &TaskFlow::cachedDocumentInForce, this, &Application::startedWell);
    // Queued from the play thread.
    connect(_play.get(), &PlayContorller::playMusicChange, this, [this] { emit startedWell(); });

    PlayReportOutbox *reports = _playReports.get();
    _play->setPlayReportFactory(
        [reports]() -> std::unique_ptr<PlayReport> { return std::make_unique<OutboxPlayReport>(*reports); });
    // An insert task whose files never arrived is reported as the play loop
    // reports a song it cannot open, so the platform hears of it.
    connect(_download.get(), &DownloadContorller::sigInsertTaskFailed, this,
        [reports](const QSharedPointer<stru_Task> &, const QString &errorResult) {
            reports->add(Clock::now(), errorResult);
        });
    // The waiting reports go out whenever the platform is heard from: a task
    // document (the binding confirmed), the push channel open.
    connect(_taskQuery.data(), &GetTaskTimeList::Register, this, &Application::bindingConfirmed);
    connect(_taskQuery.data(), &GetTaskTimeList::noRegister, this, &Application::deviceUnknown);
    connect(_pushChannel.get(), &WebSocketChannel::connected, reports, [reports] { reports->deliver(); });
    connect(_download.get(), &DownloadContorller::sigMessage, _messages.get(), &MessageSingalSender::message);
    // A song plays only once its file is whole: the size the server gave,
    // recorded in music.ini (or, with the record lost, any file there is).
    // The download controller answers from any thread.
    // A file that played dead air rests for an hour.
    DownloadContorller *download = _download.get();
    std::shared_ptr<SongLevels> levels = _songLevels;
    _play->setFileCompleteCheck([download, levels](int resourceId, const QString &) {
        return download->isPlayable(resourceId) && !levels->isResting(resourceId);
    });
    // Each file is measured once it is whole: downloaded now, or found whole
    // as its task comes (measureSongs).
    LoudnessMeter *meter = _loudnessMeter.get();
    connect(_download.get(), &DownloadContorller::sigFileComplete, meter, [meter](int id) { meter->measure({ id }); });
    connect(_download.get(), &DownloadContorller::sigInsertResource, this, [this](int id, const QString &) {
        _songLevels->markAnnouncements({ id });
        _loudnessMeter->measure({ id });
    });
}

QList<int> Application::markInsertMaterial(const QSharedPointer<stru_Task> &task)
{
    QList<int> ids;
    if (!task)
        return ids;
    for (const auto &list : { task->resources, task->loopResources }) {
        for (const QSharedPointer<stru_Resources> &resource : list) {
            if (resource)
                ids << resource->id;
        }
    }
    _songLevels->markAnnouncements(QSet<int>(ids.cbegin(), ids.cend()));
    return ids;
}

void Application::measureSongs(const QList<QSharedPointer<stru_Task>> &tasks, bool insertMaterial)
{
    QList<int> ids;
    QSet<int> announcements;
    for (const QSharedPointer<stru_Task> &task : tasks) {
        if (!task)
            continue;
        // Insert-play songs and pushed insert material are announcements
        // and ads; the playlist of a scheduled task is music.
        for (const QSharedPointer<stru_Resources> &resource : qAsConst(task->resources)) {
            if (!resource)
                continue;
            ids << resource->id;
            if (insertMaterial)
                announcements << resource->id;
        }
        for (const QSharedPointer<stru_Resources> &resource : qAsConst(task->loopResources)) {
            if (!resource)
                continue;
            ids << resource->id;
            announcements << resource->id;
        }
    }
    _songLevels->markAnnouncements(announcements);
    _loudnessMeter->measure(ids);
}

void Application::start()
{
    _taskFlow->start();
    _play->start();
    _download->start();
    _statusTimer->start();
}

void Application::postTaskQuery(const QDate &date)
{
    _taskQuery->post(date);
}

void Application::restoreTaskQuery(const QDate &date)
{
    _taskQuery->restore(date);
}

void Application::fetchDay(const QDate &date)
{
    _taskQuery->fetchDay(date);
}

void Application::startLegacyQuery()
{
    _legacyQuery = QSharedPointer<QueryTonValeTaskInfoNew>::create(*_settings, *_network);
    TaskFlow *flow = _taskFlow.get();
    connect(_legacyQuery.data(), &QueryTonValeTaskInfoNew::noRegister, flow, &TaskFlow::onNoRegister);
    connect(_legacyQuery.data(), &QueryTonValeTaskInfoNew::Register, flow, &TaskFlow::onLegacyRegister);
    connect(_legacyQuery.data(), &QueryTonValeTaskInfoNew::RegisterErr, flow, &TaskFlow::onLegacyRegisterErr);
    connect(_legacyQuery.data(), &QueryTonValeTaskInfoNew::Register, this, &Application::bindingConfirmed);
    connect(_legacyQuery.data(), &QueryTonValeTaskInfoNew::noRegister, this, &Application::deviceUnknown);
    _legacyQuery->post();
}

void Application::bindingConfirmed()
{
    _playReports->setHeld(false);
    _playReports->deliver();
}

void Application::deviceUnknown()
{
    // The reports waiting belong to a binding that is gone.
    _playReports->setHeld(true);
    _playReports->clear(QStringLiteral("device not registered"));
}

void Application::releaseLegacyQuery()
{
    _legacyQuery.reset();
}

void Application::postLegacyQuery()
{
    if (_legacyQuery)
        _legacyQuery->post();
}

void Application::restoreLegacyQuery()
{
    if (_legacyQuery)
        _legacyQuery->restore();
}

void Application::queryConfiguration()
{
    _configQuery->post();
}

void Application::startPushChannel()
{
    _pushChannel->start();
}

void Application::startBindingChannel()
{
    _bindingChannel->start();
}

void Application::stopBindingChannel()
{
    _bindingChannel->stop();
}

void Application::sendTaskInfo(
    const QString &task, const QString &playing, bool isNewTask, int taskTypeId, const QString &taskTypeName)
{
    _pushChannel->sendTaskInfo(task, playing, isNewTask, taskTypeId, taskTypeName);
}

void Application::updateTask(const QList<QSharedPointer<stru_Task>> &tasks, bool replacesDefaultTask)
{
    measureSongs(tasks, false);
    _play->updateTask(tasks,
        replacesDefaultTask ? PlayContorller::DefaultTask::Replace : PlayContorller::DefaultTask::KeepUnlessGiven);
}

void Application::removeTask(int taskId)
{
    _play->removeTask(taskId);
}

void Application::addInsertTask(const QSharedPointer<stru_Task> &task)
{
    measureSongs({ task }, true);
    _play->addInsertTask(task);
}

QSharedPointer<stru_Task> Application::currentTask() const
{
    return _play->currentTask();
}

QString Application::currentMusicName() const
{
    return _play->currentMusicName();
}

void Application::appendDownload(const QSharedPointer<stru_Task> &task)
{
    _download->append(task);
}

void Application::runAfterDownloadScans(std::function<void()> fn)
{
    // The scans append() started are queued on the download controller's
    // thread; a call queued after them runs after them. Each scan has posted
    // its rows to the GUI thread by then, so fn, posted there after them,
    // finds them in the queue. The download thread ends before this object
    // does, so posting back to it is safe; fn queued then is dropped with it.
    postTo(_download.get(), [this, fn = std::move(fn)]() mutable { postTo(this, std::move(fn)); });
}

QSet<int> Application::resourceIdsInUse() const
{
    QSet<int> ids = _play->resourceIdsInForce();
    ids.unite(_download->pendingInsertResourceIds());
    return ids;
}

QSet<int> Application::keepDownloadsOf(const QSet<int> &named)
{
    // On the GUI thread, where the queue lives.
    return _download->keepQueuedOf(named);
}

void Application::runFileWork(std::function<void()> fn)
{
    // On the download controller's thread: off the GUI thread, and behind
    // the scans already queued there, which have seen the files.
    postTo(_download.get(), std::move(fn));
}

void Application::insertResource(const QSharedPointer<stru_Resources> &resource)
{
    _download->insertResource(resource);
}

void Application::insertTask(const QSharedPointer<stru_Task> &task)
{
    _download->insertTask(task);
}

void Application::setStoreName(const QString &name)
{
    emit storeNameChanged(name);
}

void Application::setDeviceName(const QString &name)
{
    emit deviceNameChanged(name);
}

void Application::setDepId(int id)
{
    _settings->setDepId(id);
}

void Application::setEnterpriseId(int id)
{
    _settings->setEnterpriseId(id);
}

QString Application::musicFolder() const
{
    return _settings->getDownloadFilePath();
}

QString Application::installedVersion() const
{
    return _settings->getVersion();
}

void Application::clearCacheAtNextStart()
{
    _settings->setNeedClear(true);
}

void Application::notify(const QString &message, ToolTipStatus::Status status)
{
    emit _messages->message(message, status);
}

void Application::requestPackageUpdate(const QString &url, const QString &version)
{
    const QString folder = _programDir + QStringLiteral("/updates");
    const QString path = folder + QStringLiteral("/request.json");
    const QByteArray bytes
        = QJsonDocument(QJsonObject { { QStringLiteral("url"), url }, { QStringLiteral("version"), version } })
              .toJson(QJsonDocument::Compact);
    // Whole or absent for the service, also after a power cut; the rename
    // is also what wakes the service.
    QString error = QStringLiteral("cannot make the folder");
    if (!DurableFile::makeFolder(folder) || !DurableFile::write(path, bytes, &error)) {
        qWarning().noquote() << QStringLiteral("update request %1 cannot be written: %2").arg(path, error);
        return;
    }
    qInfo().noquote() << QStringLiteral("update requested from the package's update service: version %1 from %2 (%3)")
                             .arg(Util::logSafe(version), Util::logSafe(url), path);
}

void Application::startUpdate(const QString &url, const QString &version)
{
    // The updater replaces the programs in their folder (on Windows through
    // the installer, elevated). Where this account cannot write them (a
    // Linux package install: what one store account could write, every
    // other account would run), the package's root update service installs
    // the new package instead: it watches for this request in the state
    // folder and checks the package's signed manifest itself.
    if (programsUpdatedByService(_installDir, _programDir)) {
        requestPackageUpdate(url, version);
        return;
    }
    QString error;
    const QString runtime = RuntimeDir::path(&error);
    if (runtime.isEmpty()) {
        qWarning().noquote() << "update refused: no private run-time folder to stage the updater in:" << error;
        return;
    }
    // Staged where no other account can swap the updater, its settings or
    // the installer between the copy and the start.
    UpdateStager stager(_installDir, runtime + QStringLiteral("/TonvaleUpdate"));
    stager.stageAndStart(url, _settings->getVersion());
}
