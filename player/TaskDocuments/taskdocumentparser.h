#pragma once

#include "Util/util.h"

#include "PlayContorller/stru_task.h"
#include "deviceservices.h"
#include "playtaskservices.h"
#include "pushcontract.h"

#include <QDate>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <atomic>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>

// Turns the task documents the platform sends (the legacy format and the new
// day-schedule format) into play tasks and hands them on. It keeps the two
// pieces of state the application controller decides with: the date of the
// new document in force and whether new-format tasks are in force.
//
// Lives on the GUI thread: both parsers, the calls to the services and the
// midnight re-delivery run there (except the file work handed to
// PlayTaskServices::runFileWork).
// newTaskInForce() may be read from any thread.
class QTimer;

class TaskDocumentParser final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(TaskDocumentParser)

public:
    // Results of parseNewPlayTask.
    static constexpr int kApplied = 0; // tasks applied, or deferred to their day
    static constexpr int kNoTask = -1; // the document held no task
    static constexpr int kInvalid = 1; // not a JSON object, or a JSON error

    // Files older than this many days that nothing names are deleted from
    // the music folder after each applied document.
    static constexpr int kExpiryDays = 15;

    // The most resource entries (songs and loop resources, over all tasks)
    // one document may name; a real store's day stays far below. A document
    // over it is refused whole: no file is made or queued for it and the
    // tasks in force stay.
    static constexpr int kMaxResources = Util::kMaxTaskResources;

    // A legacy default task whose default list is empty has no id of its own;
    // it gets one that no other producer hands out.
    static constexpr int kEmptyDefaultTaskId = -2;

    // Which parser handed a task list on: a new document's list replaces the
    // default task too (new documents carry none), a legacy one keeps it
    // unless it brings one.
    enum class DocumentFormat { Legacy, New };

    // Where the results of a parse go: tasks (the tasks, their downloads, the
    // clean-up's questions) and device (the store data). cacheDir: the folder
    // of the cached task documents, whose songs the clean-up keeps (empty:
    // none kept). Both services must outlive the parser.
    TaskDocumentParser(
        PlayTaskServices &tasks, DeviceServices &device, const QString &cacheDir, QObject *parent = nullptr);
    ~TaskDocumentParser() override;

    // Legacy task document (UTF-8). True when it was a JSON object and no JSON
    // error occurred; the tasks are then handed on and newTaskInForce is
    // cleared.
    bool parsePlayTask(const char *text);
    // New task document (UTF-8): kApplied, kNoTask or kInvalid. Sets
    // currentDate from the document's date; a document for a later day is
    // deferred to its midnight.
    int parseNewPlayTask(const char *text);
    // A new task document read without handing anything on and without
    // touching the state above: what parseNewPlayTask would find in it. The
    // tasks are dated with the document's date, or with fallbackDate when it
    // carries none. JSON errors are logged as by parseNewPlayTask.
    struct NewDocument
    {
        int result = kInvalid; // kApplied (tasks found), kNoTask or kInvalid
        QDate date; // the document's date; null when it carries none
        QList<QSharedPointer<stru_Task>> tasks;
    };
    NewDocument readNewDocument(const char *text, const QDate &fallbackDate) const;
    // A legacy task document read the same way: what parsePlayTask would
    // hand on, without handing anything on or logging the forms it lacks.
    // JSON errors are logged as by parsePlayTask.
    struct LegacyDocument
    {
        bool valid = false; // parsePlayTask would return true
        QList<QSharedPointer<stru_Task>> tasks;
    };
    LegacyDocument readLegacyDocument(const char *text) const;

    // Text read from a cache file, given to the parser of the file's format:
    // a name ending "task_new.json" is a new document, one ending "task.json"
    // a legacy one. The result is not reported.
    void parseCachedDocument(const QString &fileName, const QString &text);

    // The date of the new task document in force; null while the legacy flow
    // is in use (the application controller sets it so).
    QDate currentDate() const { return _currentDate; }
    void setCurrentDate(const QDate &date) { _currentDate = date; }
    bool newTaskInForce() const { return _newTaskInForce.load(); }
    // The date of the new document whose tasks are in force: set when a new
    // document's tasks are handed on (not when one is held back to its
    // midnight), null once a legacy document or a new one without tasks was
    // applied. Unlike currentDate it never runs ahead of the tasks playing.
    QDate appliedDate() const { return _appliedDate; }
    // Documents waiting for their midnight: one per day, the newest one
    // pushed or fetched for that day.
    int pendingDeferrals() const;

    // While set, a new-format document without tasks leaves the tasks in
    // force alone. A store on the legacy system answers the day query with
    // no task and the legacy query with its tasks; while the legacy document
    // on disk plays from the start, emptying the playlist in between would
    // cut its song only for the legacy answer to bring it back.
    void setLegacyDocumentAwaitsItsAnswer(bool awaits) { _legacyDocumentAwaitsItsAnswer = awaits; }

    // The ids of the resources still named, whose files the clean-up of
    // expired files must keep and whose rows stay in the download queue:
    // those the services still use (PlayTaskServices::resourceIdsInUse) and
    // those of the cached task documents (task_new.json, task.json and the
    // day files of today and the days ahead). Nothing when a cached document
    // exists but cannot be read: then it is not known what it names.
    std::optional<QSet<int>> protectedResourceIds() const;

    // The resource list of a new-format task element (every element an
    // object with resourceId, resourcesName, resourcesUrl and an optional
    // resourceBroadcastDuration); null or absent gives an empty list. Throws
    // nlohmann::json::exception on a malformed list. Shared with the pushed
    // insert task.
    static QList<QSharedPointer<stru_Resources>> readNewResources(const nlohmann::json &list);

    // The id of an insert task pushed on its own: its message type, negated.
    static constexpr int kPushedInsertTaskId = -PushContract::kInsertTask;
    // An insert task pushed on its own: a task element of the new format
    // whose type name and type id must both be given. It runs on every
    // weekday, on the date of the new document in force. Throws
    // nlohmann::json::exception on a malformed element.
    QSharedPointer<stru_Task> pushedInsertTask(const nlohmann::json &element) const;

signals:
    // A document dated after today, held back, as the same text, at 00:00 of
    // its day: to be handled as a fresh query result.
    void documentDue(const QString &documentText);

private:
    // The tasks of a legacy document in list order; logs what parsePlayTask
    // logs about them when report is set. Throws the JSON errors.
    QList<QSharedPointer<stru_Task>> buildLegacyTasks(const nlohmann::json &document, bool report) const;
    QSharedPointer<stru_Task> buildLegacyDefaultTask(const nlohmann::json &list, const nlohmann::json &owner) const;
    QSharedPointer<stru_Task> buildLegacyTask(const nlohmann::json &entry) const;
    QSharedPointer<stru_Task> buildNewTask(const nlohmann::json &element, const QDate &day) const;
    static void readNewTaskDayAndResources(stru_Task *task, const nlohmann::json &element, const QDate &day);
    static void passOnStoreData(const nlohmann::json &document, const char *storeName, const char *depId,
        const char *deviceName, const char *enterpriseId, DeviceServices *device);
    void passOnLegacyStoreData(const nlohmann::json &document) const;
    void passOnNewStoreData(const nlohmann::json &document);
    void appendDownloads(const QList<QSharedPointer<stru_Task>> &tasks);
    void removeExpiredFilesAfterScans();
    // After the scans, on the GUI thread: the folder and the protected ids
    // are asked, the queue is cut to them, then the file work is handed on.
    void removeExpiredFilesNow() const;
    void deferToMidnight(const QDate &date, const QString &text);
    static void logJsonError(const std::exception &error, const char *text);
    // Whether text is not nested too deep to be parsed; logs the refusal.
    static bool depthAllowed(const char *text);
    // Whether a parsed document names at most kMaxResources resources;
    // logs the refusal.
    static bool resourcesAllowed(const nlohmann::json &document, DocumentFormat format);
    // The same bound on the text, before it is parsed.
    static bool resourcesAllowed(const char *text, DocumentFormat format);

    // The timers of the documents held back to their midnight, by day.
    QMap<QDate, QTimer *> _deferrals;

    PlayTaskServices &_tasks;
    DeviceServices &_device;
    const QString _cacheDir;
    bool _legacyDocumentAwaitsItsAnswer = false;
    std::atomic<bool> _newTaskInForce { false };
    QDate _currentDate;
    QDate _appliedDate;
};
