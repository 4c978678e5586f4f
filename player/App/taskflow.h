#pragma once

#include "PlayContorller/stru_task.h"

#include <QDate>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <nlohmann/json_fwd.hpp>
#include <optional>

class DeviceServices;
class InsertServices;
class PlayTaskServices;
class Settings;
class TaskDocumentParser;
class TaskQueryServices;

// The player's task flow: which of the two task document formats is in force,
// the last good document kept in a cache file and restored while the platform
// cannot be reached, the documents the platform pushes, pushed insert
// material, and the play status every 20 seconds with the evening query for
// tomorrow. It has no widgets; the register page leaves through the signals below,
// everything else through the services interfaces (TaskQueryServices,
// PlayTaskServices, InsertServices, DeviceServices). The pushed messages reach it through
// the PushDispatcher.
//
// GUI thread only: the query results, pushed messages and insert
// notifications are delivered here queued, one at a time.
class TaskFlow final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(TaskFlow)

public:
    // How long apart the documents of the days ahead are asked for.
    static constexpr int kWeekAheadSpacingMs = 30000;
    // The days ahead kept on disk.
    static constexpr int kDaysAhead = 6;

    // cacheDir: the folder of the cached task documents (the program folder).
    // The settings and the services must outlive the flow.
    TaskFlow(Settings &settings, TaskQueryServices &queries, PlayTaskServices &tasks, InsertServices &inserts,
        DeviceServices &device, const QString &cacheDir, QObject *parent = nullptr);
    ~TaskFlow() override;

    // The spacing of the week-ahead requests (tests shorten it).
    void setWeekAheadSpacing(int milliseconds);

    // The start: damaged cache files are set aside (see
    // TaskCacheFile::checkFolder); a bound device with today's task document on disk applies
    // it at once (as after a failed query, so that a failure does not apply
    // it again that day); then the first query, which always asks for a new
    // task document and whose answer takes over. Also starts watching for
    // the change of day.
    void start();

    // The task document parsers; see TaskDocumentParser.
    bool parsePlayTask(const QString &taskJson);
    int parseNewPlayTask(const QString &taskJson);
    // The date of the new document in force; null while the legacy flow is
    // in use.
    QDate currentDate() const;
    bool newTaskInForce() const;
    // Documents waiting for their midnight.
    int pendingDeferrals() const;
    // The days ahead still to be asked for.
    QList<QDate> weekAheadPending() const { return _weekAheadPending; }

    // Results of the new-flow query.
    void onNoRegister();
    void onRegister(const QString &taskJson);
    void onRegisterErr();
    // Results of the legacy query.
    void onLegacyRegister(const QString &taskJson);
    void onLegacyRegisterErr();
    // Answers about the days ahead (see TaskQueryServices::fetchDay).
    void onDayFetched(const QDate &date, const QString &taskJson);
    void onDayFetchFailed(const QDate &date);
    // The push channel's connection state: after it was lost, the tasks are
    // asked for again on the status tick once it is back, for what was
    // pushed meanwhile.
    void onPushChannelConnected();
    void onPushChannelDisconnected();
    // A new-format document pushed (PushContract::kDayDocument): back to the new flow when the
    // legacy flow is in use, else applied, and the days ahead asked for
    // again; a document without tasks switches to the legacy flow. Returns
    // the parser's result (kApplied after a return to the new flow).
    int pushedDocument(const QString &taskJson);
    // An insert task pushed on its own (PushContract::kInsertTask), dated with the document in
    // force; throws the JSON errors of a malformed element.
    QSharedPointer<stru_Task> pushedInsertTask(const nlohmann::json &element) const;
    // A pushed insert resource is on disk: play it now.
    void onInsertResource(int id, const QString &name);
    // Asks again for the tasks at once (register-page button, binding).
    void restoreTasks();
    // The 20-second tick: play status, then the evening query for tomorrow.
    void statusTick();

    // The change of day: when the new-format document in force is of an
    // earlier day, today's cached document is applied at once and today's
    // document is asked for on every status tick until one is applied.
    // Called at midnight, on every status tick and after a failed query.
    void checkDayChange();

    // Deletes every resource file directly in the music folder when a clear
    // is pending (and clears the flag). Other files, sub-folders and the
    // folder itself stay; an empty music folder setting deletes nothing.
    void clearCache();
    // The ids of the resources still named, whose files the clean-up of
    // expired files must keep and whose rows stay in the download queue:
    // see TaskDocumentParser::protectedResourceIds.
    std::optional<QSet<int>> protectedResourceIds() const;
    // Deletes every cached task document (both formats, the days ahead).
    void clearOfflineTask();

    // The status tick asks for tomorrow's tasks from 23:55:00 to 23:59:59.
    static bool rolloverDue(const QDateTime &now);
    // The status tick's date check at Clock::now(): logs the time and, in
    // the rollover window, the decision; returns tomorrow's date when it is
    // to be asked for (a query object exists and the document in force is
    // today's), else a null date.
    static QDate rolloverQueryDate(bool haveQuery, const QDate &currentDate);

signals:
    // For the window.
    void showRegisterPage();
    void leaveRegisterPage();
    // At the start, the task document on disk was put in force before the
    // platform answered (the cache-first start is done).
    void cachedDocumentInForce();

private:
    void registered();
    void switchToLegacyFlow();
    void returnToNewFlow();
    void restoreOfflineTasks(const QString &path);
    // The document on disk the start plays before the platform answers: the
    // legacy one when the legacy flow was in use last, else today's
    // new-format one; none when only other days' are kept.
    enum class StartDocument { None, Legacy, Today };
    StartDocument startDocument(const QDate &today) const;
    // The day's restore of the cached tasks: today's new-format document (or
    // the nearest other day's), else the legacy one.
    void restoreCachedTasks(const QDate &today);
    // Applies the cached new-format document for day, or the most recent
    // cached one moved to day; false when none is cached.
    bool applyCachedDay(const QDate &day);
    void startWeekAhead(const QDate &today);
    void fetchNextDay();
    void armMidnight();
    void askAfterReconnection();

    Settings &_settings;
    TaskQueryServices &_queries;
    PlayTaskServices &_tasks;
    InsertServices &_inserts;
    DeviceServices &_device;
    // The legacy query exists: the legacy flow is in use.
    bool _legacyQuery = false;
    const QString _cacheDir;
    TaskDocumentParser *_parser = nullptr;
    // The day the cached document was last restored for: once a day in the
    // new flow.
    QDate _offlineRestoredFor;
    // The document on disk was put in force at the start and the platform
    // has not answered a task query since.
    bool _cacheInForceUnanswered = false;
    // Set after a change of day found yesterday's tasks in force: today's
    // document is asked for on every tick until one is applied.
    QDate _awaitingDay;
    // The day whose document the last status ticks before midnight asked
    // for; logged once.
    QDate _rolloverAsked;
    QTimer _midnight;
    // The days ahead: the last day they were fetched for, whether a push
    // asks for them again, and the days still to ask for.
    QDate _weekAheadFetchedOn;
    bool _weekAheadDue = false;
    QList<QDate> _weekAheadPending;
    QTimer _weekAheadTimer;
    bool _pushChannelConnected = false;
    bool _pushChannelLost = false;
    bool _askAfterReconnection = false;
};
