/*
 * Stands in for the player's services in tests of the task flow and the push dispatcher. A test
 * sets the answer fields, runs the code under test and compares the lines in calls, which keep the
 * order of the calls; task and resource objects are kept beside them for checks that a line of
 * text cannot express. Department and enterprise ids go on to the Settings, and the music folder
 * is read back from there. Work handed over as a function runs before the call returns, so a test
 * needs no waiting for it.
 */
#pragma once

#include "Settings/settings.h"
#include "TaskDocuments/taskservices.h"

#include <QStringList>

// The player's services as the task flow and the push dispatcher see them:
// records every call as one line; answers from its fields. The store data
// goes to the settings, as in the player.
class FakeServices final : public TaskServices
{
public:
    // Held by reference: the settings must outlive this object.
    explicit FakeServices(Settings &settings)
        : _settings(settings)
    {
    }

    QStringList calls;
    QStringList storeNames;
    // One entry per updateTask() call; replacedDefault has the flag of the same call at the same
    // index.
    QList<QList<QSharedPointer<stru_Task>>> updates;
    QList<bool> replacedDefault;
    // Filled by both addInsertTask() and insertTask(); the lines "play insert" and "fetch task" in
    // calls tell which one it was.
    QList<QSharedPointer<stru_Task>> inserted;
    QList<QSharedPointer<stru_Resources>> insertedResources;
    // Switched by createLegacyQuery() and releaseLegacyQuery(), so hasLegacyQuery() follows the
    // code under test; a test can also preset it.
    bool legacyQuery = false;
    QSharedPointer<stru_Task> current;
    QString playing;
    // The resources the play controller and the insert material name, and
    // the ids the download queue was cut to.
    QSet<int> inUse;
    QSet<int> queued;
    QList<QSet<int>> queueCutTo;

    // Hands out the lines recorded so far and leaves calls empty, so the next check sees just what
    // came after this one.
    QStringList take()
    {
        QStringList out;
        out.swap(calls);
        return out;
    }

    void postTaskQuery(const QDate &date) override { calls << "post " + date.toString(Qt::ISODate); }
    void restoreTaskQuery(const QDate &date) override { calls << "restore " + date.toString(Qt::ISODate); }
    void fetchDay(const QDate &date) override { calls << "fetch " + date.toString(Qt::ISODate); }
    void createLegacyQuery() override
    {
        legacyQuery = true;
        calls << "create legacy";
    }
    void releaseLegacyQuery() override
    {
        legacyQuery = false;
        calls << "release legacy";
    }
    bool hasLegacyQuery() const override { return legacyQuery; }
    void postLegacyQuery() override { calls << "post legacy"; }
    void restoreLegacyQuery() override { calls << "restore legacy"; }
    void queryConfiguration() override { calls << "config"; }
    void startPushChannel() override { calls << "push start"; }
    void startBindingChannel() override { calls << "binding start"; }
    void stopBindingChannel() override { calls << "binding stop"; }
    void sendTaskInfo(const QString &task, const QString &playingName, bool isNewTask, int taskTypeId,
        const QString &taskTypeName) override
    {
        // The two names go in with one arg() call, so a "%2" inside the task name is not taken for
        // a place marker at that step. The flag prints as 1 or 0: "status A|B|1|3|Promotion".
        calls << QStringLiteral("status %1|%2|%3|%4|%5")
                     .arg(task, playingName)
                     .arg(isNewTask)
                     .arg(taskTypeId)
                     .arg(taskTypeName);
    }
    void updateTask(const QList<QSharedPointer<stru_Task>> &tasks, bool replacesDefaultTask) override
    {
        updates << tasks;
        replacedDefault << replacesDefaultTask;
        calls << QStringLiteral("update %1").arg(tasks.size());
    }
    void removeTask(int taskId) override { calls << QStringLiteral("remove %1").arg(taskId); }
    void addInsertTask(const QSharedPointer<stru_Task> &task) override
    {
        inserted << task;
        calls << QStringLiteral("play insert %1").arg(task->id);
    }
    QSharedPointer<stru_Task> currentTask() const override { return current; }
    QString currentMusicName() const override { return playing; }
    void appendDownload(const QSharedPointer<stru_Task> &task) override
    {
        calls << QStringLiteral("download %1").arg(task->id);
    }
    // Runs at once, as if no scan were pending.
    void runAfterDownloadScans(std::function<void()> fn) override { fn(); }
    QSet<int> resourceIdsInUse() const override { return inUse; }
    // Leaves no line in calls: the ids land in queueCutTo, and the answer is the preset queued,
    // whatever was named.
    QSet<int> keepDownloadsOf(const QSet<int> &named) override
    {
        queueCutTo << named;
        return queued;
    }
    void runFileWork(std::function<void()> fn) override { fn(); }
    void insertResource(const QSharedPointer<stru_Resources> &resource) override
    {
        insertedResources << resource;
        // Name and address are filled in together and last, so percent signs in an address, such
        // as "%20", stay as they are.
        calls << QStringLiteral("fetch resource %1 %2 %3").arg(resource->id).arg(resource->name, resource->url);
    }
    void insertTask(const QSharedPointer<stru_Task> &task) override
    {
        inserted << task;
        calls << QStringLiteral("fetch task %1 %2").arg(task->id).arg(task->name);
    }
    void notify(const QString &message, ToolTipStatus::Status status) override
    {
        calls << QStringLiteral("notify %1 %2").arg(message).arg(int(status));
    }
    void startUpdate(const QString &url, const QString &) override { calls << "update from " + url; }
    // Kept in storeNames and not in calls, so lists of expected calls need not mention it.
    void setStoreName(const QString &name) override { storeNames << name; }
    void setDeviceName(const QString &) override { }
    void setDepId(int id) override { _settings.setDepId(id); }
    void setEnterpriseId(int id) override { _settings.setEnterpriseId(id); }
    QString musicFolder() const override { return _settings.getDownloadFilePath(); }

private:
    Settings &_settings;
};

// The calls without the downloads a document queues.
inline QStringList withoutDownloads(const QStringList &calls)
{
    QStringList out;
    for (const QString &call : calls) {
        // The blank after the word ties the match to the lines of appendDownload(), "download 71"
        // for example; the other lines keep their order.
        if (!call.startsWith(QLatin1String("download ")))
            out << call;
    }
    return out;
}
