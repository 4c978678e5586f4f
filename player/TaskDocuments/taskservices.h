#pragma once

#include "PlayContorller/stru_resources.h"
#include "PlayContorller/stru_task.h"
#include "Util/tooltipstatus.h"

#include <QDate>
#include <QList>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <functional>

// Everything a task document or a pushed message asks of the rest of the
// player: the platform queries, the push and binding channels, the play and
// download controllers, the settings a document carries, the window's store
// and device names, the notifications and the updater. The task document
// parser, the task flow and the push dispatcher all reach the services
// through this one interface; the application implements it once, on the
// real services, and tests with fakes that record the calls.
//
// Called on the GUI thread only.
class TaskServices
{
public:
    virtual ~TaskServices() = default;

    // The new-flow task query; its results come back through
    // TaskFlow::onNoRegister/onRegister/onRegisterErr.
    virtual void postTaskQuery(const QDate &date) = 0;
    virtual void restoreTaskQuery(const QDate &date) = 0;
    // The document of a coming day, kept for an outage; the answer comes back
    // through TaskFlow::onDayFetched/onDayFetchFailed.
    virtual void fetchDay(const QDate &date) = 0;
    // The legacy task query. createLegacyQuery replaces any earlier one; its
    // results come back through TaskFlow::onNoRegister/onLegacyRegister/
    // onLegacyRegisterErr.
    virtual void createLegacyQuery() = 0;
    virtual void releaseLegacyQuery() = 0;
    virtual bool hasLegacyQuery() const = 0;
    virtual void postLegacyQuery() = 0;
    virtual void restoreLegacyQuery() = 0;
    virtual void queryConfiguration() = 0;

    virtual void startPushChannel() = 0;
    virtual void startBindingChannel() = 0;
    virtual void stopBindingChannel() = 0;
    virtual void sendTaskInfo(
        const QString &task, const QString &playing, bool isNewTask, int taskTypeId, const QString &taskTypeName)
        = 0;

    // The complete task list of an applied document (possibly empty), once
    // per document, before its tasks are queued for download.
    // replacesDefaultTask: the list replaces the default task too (a
    // new-format document, which carries none); otherwise the default task
    // stays unless the list brings one.
    virtual void updateTask(const QList<QSharedPointer<stru_Task>> &tasks, bool replacesDefaultTask) = 0;
    virtual void removeTask(int taskId) = 0;
    virtual void addInsertTask(const QSharedPointer<stru_Task> &task) = 0;
    virtual QSharedPointer<stru_Task> currentTask() const = 0;
    virtual QString currentMusicName() const = 0;

    // Queues the missing audio files of a task.
    virtual void appendDownload(const QSharedPointer<stru_Task> &task) = 0;
    // Runs fn on the GUI thread once the scans that appendDownload started
    // so far have run and the rows they queued are in the download queue, so
    // that the queue is judged with them. fn is dropped at shutdown.
    virtual void runAfterDownloadScans(std::function<void()> fn) = 0;
    // The ids of the resources the services still name: those of the play
    // controller's tasks in force (scheduled, default, current and insert
    // tasks, the song playing) and of the insert material waiting to be
    // fetched. The download queue's own rows do not count: a row is only
    // there because something named it.
    virtual QSet<int> resourceIdsInUse() const = 0;
    // Takes the download queue's rows that neither `named` nor the insert
    // material waiting names out of the queue; returns the ids still queued
    // (see DownloadContorller::keepQueuedOf).
    virtual QSet<int> keepDownloadsOf(const QSet<int> &named) = 0;
    // Runs fn off the GUI thread, behind the download scans queued so far;
    // fn owns everything it uses and is dropped at shutdown.
    virtual void runFileWork(std::function<void()> fn) = 0;
    // Fetch pushed insert material, then play it.
    virtual void insertResource(const QSharedPointer<stru_Resources> &resource) = 0;
    virtual void insertTask(const QSharedPointer<stru_Task> &task) = 0;

    // What a document says of the store: the names the window shows, the
    // ids the settings keep.
    virtual void setStoreName(const QString &name) = 0;
    virtual void setDeviceName(const QString &name) = 0;
    virtual void setDepId(int id) = 0;
    virtual void setEnterpriseId(int id) = 0;
    // The music folder whose expired files are deleted; empty names none.
    virtual QString musicFolder() const = 0;

    // A notification for the user.
    virtual void notify(const QString &message, ToolTipStatus::Status status) = 0;
    // Hands an accepted update over: the installer's address and the version
    // the push offered (what is installed is decided by the signed manifest).
    virtual void startUpdate(const QString &url, const QString &version) = 0;
};
