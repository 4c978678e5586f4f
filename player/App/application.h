#pragma once

#include "TaskDocuments/deviceservices.h"
#include "TaskDocuments/insertservices.h"
#include "TaskDocuments/playtaskservices.h"
#include "TaskDocuments/taskqueryservices.h"
#include "TaskDocuments/upkeepservices.h"

#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <functional>
#include <memory>

class DownloadContorller;
class GetTaskTimeList;
class LoudnessMeter;
class SongLevels;
class NetworkThread;
class MessageSingalSender;
class PlayContorller;
class PlayReportOutbox;
class PushDispatcher;
class QTimer;
class QueryTonValeTaskInfoNew;
class Querytonvaleconfig;
class Settings;
class TaskFlow;
class WebSocketCheckPermission;
class WebSocketContorller;

// The owner of the player's services. It creates them in the order of its
// members below (settings first, the status tick last), gives each its
// thread, wires them, and on destruction stops them in reverse order, each
// quitting and waiting for its own thread. Windows and pages are handed the
// services they use; nothing reaches a service through a global accessor.
//
// It is the one implementation of the services interfaces (the task queries,
// the play tasks, the insert material, the device and its binding, the
// upkeep): the task flow, the task document parser and the push dispatcher
// reach the services through them. A pushed message goes from its channel to
// the dispatcher, and from there to the task flow or, through one of the
// interfaces, to the service that carries it out.
//
// It has no widgets: the window connects to its signals, taskFlow()'s and the
// services' own, and forwards what staff do. Lives on the GUI thread.
class Application final : public QObject,
                          private TaskQueryServices,
                          private PlayTaskServices,
                          private InsertServices,
                          private DeviceServices,
                          private UpkeepServices
{
    Q_OBJECT
    Q_DISABLE_COPY(Application)

public:
    struct Options
    {
        // Where system.ini, music.ini, the cached task documents, the logs
        // and the outbox live, and where the updater is taken from; when
        // empty, the state folder of the program's own folder (see
        // stateFolderOf) and the program's own folder.
        QString programDir;
        // How often the play status is sent and the date checked.
        int statusIntervalMs = 20000;
        // Factor for the platform queries' waits (retry pauses, request
        // delays); only the player's test build changes it.
        double httpWaitScale = 1.0;
        // How long apart the documents of the days ahead are asked for.
        int weekAheadSpacingMs = 30000;
        // The push and binding channels' tick (ping, reconnection); 0 keeps
        // the channels' own.
        int channelTickMs = 0;
        // Called when a play report's file is written and not yet renamed
        // into place; only the player's test build sets it.
        std::function<void()> playReportBeforeRename;
        // The platform addresses used when system.ini names none; the
        // built-in ones when empty. Only the player's test build sets them,
        // so that a test never reaches the real platform.
        QString defaultHttpServer;
        QString defaultWebSocketServer;
    };

    explicit Application(const Options &options, QObject *parent = nullptr);
    ~Application() override;

    // The first task query, the play tick, the download pump and the status
    // tick. Connect the window before, so that it sees the first results.
    void start();

    Settings &settings() const { return *_settings; }
    NetworkThread &network() const { return *_network; }
    MessageSingalSender &messages() const { return *_messages; }
    PlayContorller &play() const { return *_play; }
    DownloadContorller &download() const { return *_download; }
    WebSocketContorller &pushChannel() const { return *_pushChannel; }
    TaskFlow &taskFlow() const { return *_taskFlow; }
    // The play reports not yet answered by the platform.
    PlayReportOutbox &playReports() const { return *_playReports; }

    // The folder a program in programFolder keeps its state in. An install
    // runs its programs from a folder no store account can write and keeps
    // the state of every account elsewhere: a package's programs in
    // <root>/usr/lib/tonvale keep it in <root>/var/lib/tonvale; on Windows
    // those in %ProgramFiles%\Tonvale keep it in %ProgramData%\Tonvale.
    // Anywhere else (a build folder) the state lives beside the programs.
    // One implementation per OS (statefolder_*.cpp).
    // Whether a new version of the programs in installFolder is installed by
    // a service of the system instead of the updater the player stages: on
    // Linux where the programs are not this account's to replace (not
    // writable, or the state lives elsewhere: a package install, whose root
    // update service installs the package); never on Windows, where the
    // updater runs elevated, as the player does, and runs the installer.
    static bool programsUpdatedByService(const QString &installFolder, const QString &stateFolder);
    static QString stateFolderOf(const QString &programFolder);

signals:
    // The player does its job: the register page shows, a song has started,
    // or the task document on disk is in force. What the launcher waits for
    // after an update. Emitted on the GUI thread, possibly more than once.
    void startedWell();
    // What the task document in force says of the store, for the window.
    void storeNameChanged(const QString &name);
    void deviceNameChanged(const QString &name);

private:
    void wire();
    // The platform answered a task query for this device / does not know it.
    void bindingConfirmed();
    void deviceUnknown();

    // TaskQueryServices
    void postTaskQuery(const QDate &date) override;
    void restoreTaskQuery(const QDate &date) override;
    void fetchDay(const QDate &date) override;
    void startLegacyQuery() override;
    void postLegacyQuery() override;
    void restoreLegacyQuery() override;
    void releaseLegacyQuery() override;
    // PlayTaskServices
    void updateTask(const QList<QSharedPointer<stru_Task>> &tasks, bool replacesDefaultTask) override;
    void removeTask(int taskId) override;
    QSharedPointer<stru_Task> currentTask() const override;
    QString currentMusicName() const override;
    void appendDownload(const QSharedPointer<stru_Task> &task) override;
    void runAfterDownloadScans(std::function<void()> fn) override;
    QSet<int> resourceIdsInUse() const override;
    QSet<int> keepDownloadsOf(const QSet<int> &named) override;
    void runFileWork(std::function<void()> fn) override;
    QString musicFolder() const override;
    // InsertServices
    void insertResource(const QSharedPointer<stru_Resources> &resource) override;
    void insertTask(const QSharedPointer<stru_Task> &task) override;
    void addInsertTask(const QSharedPointer<stru_Task> &task) override;
    // DeviceServices
    void startPushChannel() override;
    void startBindingChannel() override;
    void stopBindingChannel() override;
    void sendTaskInfo(const QString &task, const QString &playing, bool isNewTask, int taskTypeId,
        const QString &taskTypeName) override;
    void queryConfiguration() override;
    void setStoreName(const QString &name) override;
    void setDeviceName(const QString &name) override;
    void setDepId(int id) override;
    void setEnterpriseId(int id) override;
    // UpkeepServices
    QString installedVersion() const override;
    void startUpdate(const QString &url, const QString &version) override;
    void clearCacheAtNextStart() override;
    void notify(const QString &message, ToolTipStatus::Status status) override;
    // Loudness: marks the announcements and ads among the tasks' resources
    // and has their files measured.
    void measureSongs(const QList<QSharedPointer<stru_Task>> &tasks, bool insertMaterial);
    // Marks an insert task's files as announcements and ads; their ids.
    QList<int> markInsertMaterial(const QSharedPointer<stru_Task> &task);
    // A package install: asks the package's root update service, through
    // updates/request.json in the state folder, to install the offered package.
    void requestPackageUpdate(const QString &url, const QString &version);

    const QString _programDir;
    // Where the programs are (the updater is copied from there).
    const QString _installDir;
    const Options _options;
    // In order of creation. Members are destroyed in reverse, which is the
    // order the services must stop in: keep it so when adding one.
    std::unique_ptr<Settings> _settings;
    std::unique_ptr<NetworkThread> _network;
    std::unique_ptr<MessageSingalSender> _messages;
    std::unique_ptr<PlayReportOutbox> _playReports;
    std::shared_ptr<SongLevels> _songLevels;
    std::unique_ptr<PlayContorller> _play;
    std::unique_ptr<DownloadContorller> _download;
    std::unique_ptr<LoudnessMeter> _loudnessMeter;
    std::unique_ptr<WebSocketContorller> _pushChannel;
    std::unique_ptr<WebSocketCheckPermission> _bindingChannel;
    QSharedPointer<GetTaskTimeList> _taskQuery;
    QSharedPointer<Querytonvaleconfig> _configQuery;
    QSharedPointer<QueryTonValeTaskInfoNew> _legacyQuery;
    std::unique_ptr<TaskFlow> _taskFlow;
    std::unique_ptr<PushDispatcher> _pushDispatcher;
    std::unique_ptr<QTimer> _statusTimer;
};
