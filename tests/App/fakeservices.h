#pragma once

#include "TaskDocuments/deviceservices.h"
#include "TaskDocuments/insertservices.h"
#include "TaskDocuments/playtaskservices.h"
#include "TaskDocuments/taskqueryservices.h"
#include "TaskDocuments/upkeepservices.h"

#include <QStringList>
#include <functional>
#include <utility>

// One fake per services interface. Each records the calls that change
// something as one line in a log the fakes of a test share, in order, and
// answers from its public fields. The calls of the downloads start with
// "download " (see withoutDownloads).

class FakeTaskQueries final : public TaskQueryServices
{
public:
    explicit FakeTaskQueries(QStringList &calls)
        : _calls(calls)
    {
    }

    // Whether a legacy query exists.
    bool legacyQuery = false;

    void postTaskQuery(const QDate &date) override { _calls << "post " + date.toString(Qt::ISODate); }
    void restoreTaskQuery(const QDate &date) override { _calls << "restore " + date.toString(Qt::ISODate); }
    void fetchDay(const QDate &date) override { _calls << "fetch " + date.toString(Qt::ISODate); }
    void startLegacyQuery() override
    {
        legacyQuery = true;
        _calls << "start legacy";
    }
    void postLegacyQuery() override { _calls << "post legacy"; }
    void restoreLegacyQuery() override { _calls << "restore legacy"; }
    void releaseLegacyQuery() override
    {
        legacyQuery = false;
        _calls << "release legacy";
    }

private:
    QStringList &_calls;
};

class FakePlayTasks final : public PlayTaskServices
{
public:
    explicit FakePlayTasks(QStringList &calls)
        : _calls(calls)
    {
    }

    // Each task list handed on, and whether it replaced the default task.
    QList<QList<QSharedPointer<stru_Task>>> updates;
    QList<bool> replacedDefault;
    // The tasks queued for download.
    QList<QSharedPointer<stru_Task>> appended;
    QSharedPointer<stru_Task> current;
    QString playing;
    // The resources the play controller and the insert material name; the
    // ids the download queue still holds once cut, and what it was cut to.
    QSet<int> inUse;
    QSet<int> queued;
    QList<QSet<int>> queueCutTo;
    QString folder;
    // When set, they take the hand-overs; else the work runs at once.
    std::function<void(std::function<void()>)> afterScans;
    std::function<void(std::function<void()>)> fileWork;

    void updateTask(const QList<QSharedPointer<stru_Task>> &tasks, bool replacesDefaultTask) override
    {
        updates << tasks;
        replacedDefault << replacesDefaultTask;
        _calls << QStringLiteral("update %1").arg(tasks.size());
    }
    void removeTask(int taskId) override { _calls << QStringLiteral("remove %1").arg(taskId); }
    QSharedPointer<stru_Task> currentTask() const override { return current; }
    QString currentMusicName() const override { return playing; }
    void appendDownload(const QSharedPointer<stru_Task> &task) override
    {
        appended << task;
        _calls << QStringLiteral("download %1").arg(task->id);
    }
    void runAfterDownloadScans(std::function<void()> fn) override
    {
        if (afterScans)
            afterScans(std::move(fn));
        else
            fn();
    }
    QSet<int> resourceIdsInUse() const override
    {
        _calls << QStringLiteral("download in use?");
        return inUse;
    }
    QSet<int> keepDownloadsOf(const QSet<int> &named) override
    {
        queueCutTo << named;
        _calls << QStringLiteral("download keep");
        return queued;
    }
    void runFileWork(std::function<void()> fn) override
    {
        if (fileWork)
            fileWork(std::move(fn));
        else
            fn();
    }
    QString musicFolder() const override { return folder; }

private:
    QStringList &_calls;
};

class FakeInserts final : public InsertServices
{
public:
    explicit FakeInserts(QStringList &calls)
        : _calls(calls)
    {
    }

    // The insert tasks fetched or played, and the resources fetched.
    QList<QSharedPointer<stru_Task>> inserted;
    QList<QSharedPointer<stru_Resources>> insertedResources;

    void insertResource(const QSharedPointer<stru_Resources> &resource) override
    {
        insertedResources << resource;
        _calls << QStringLiteral("fetch resource %1 %2 %3").arg(resource->id).arg(resource->name, resource->url);
    }
    void insertTask(const QSharedPointer<stru_Task> &task) override
    {
        inserted << task;
        _calls << QStringLiteral("fetch task %1 %2").arg(task->id).arg(task->name);
    }
    void addInsertTask(const QSharedPointer<stru_Task> &task) override
    {
        inserted << task;
        _calls << QStringLiteral("play insert %1").arg(task->id);
    }

private:
    QStringList &_calls;
};

class FakeDevice final : public DeviceServices
{
public:
    explicit FakeDevice(QStringList &calls)
        : _calls(calls)
    {
    }

    // What the documents said of the store, in order.
    QStringList storeNames;
    QStringList deviceNames;
    QList<int> depIds;
    QList<int> enterpriseIds;

    void startPushChannel() override { _calls << "push start"; }
    void startBindingChannel() override { _calls << "binding start"; }
    void stopBindingChannel() override { _calls << "binding stop"; }
    void sendTaskInfo(const QString &task, const QString &playing, bool isNewTask, int taskTypeId,
        const QString &taskTypeName) override
    {
        _calls << QStringLiteral("status %1|%2|%3|%4|%5")
                      .arg(task, playing)
                      .arg(isNewTask)
                      .arg(taskTypeId)
                      .arg(taskTypeName);
    }
    void queryConfiguration() override { _calls << "config"; }
    void setStoreName(const QString &name) override { storeNames << name; }
    void setDeviceName(const QString &name) override { deviceNames << name; }
    void setDepId(int id) override { depIds << id; }
    void setEnterpriseId(int id) override { enterpriseIds << id; }

private:
    QStringList &_calls;
};

class FakeUpkeep final : public UpkeepServices
{
public:
    explicit FakeUpkeep(QStringList &calls)
        : _calls(calls)
    {
    }

    QString version = QStringLiteral("4.1.4");

    QString installedVersion() const override { return version; }
    void startUpdate(const QString &url, const QString &) override { _calls << "update from " + url; }
    void clearCacheAtNextStart() override { _calls << "clear cache at next start"; }
    void notify(const QString &message, ToolTipStatus::Status status) override
    {
        _calls << QStringLiteral("notify %1 %2").arg(message).arg(int(status));
    }

private:
    QStringList &_calls;
};

// One fake of each interface on one log, for the task flow and the
// dispatcher.
struct FakeServices
{
    QStringList calls;
    FakeTaskQueries queries { calls };
    FakePlayTasks tasks { calls };
    FakeInserts inserts { calls };
    FakeDevice device { calls };
    FakeUpkeep upkeep { calls };

    // Hands out the lines recorded so far and leaves calls empty, so the next check sees just what
    // came after this one.
    QStringList take()
    {
        QStringList out;
        out.swap(calls);
        return out;
    }
};

// The calls without those of the downloads.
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
