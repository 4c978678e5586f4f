#include "taskdocumentparser.h"

#include "Util/clock.h"
#include "Util/util.h"
#include "taskcachefile.h"

#include <QDebug>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {
constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();

// A JSON number, or a boolean counting as 0 or 1. Values outside the range of
// int saturate. Anything else is a JSON type error.
int toInt(const json &value)
{
    // The parser stores integers without a minus sign as unsigned and negative ones as signed, so
    // both cases occur: 3000000000 becomes 2147483647 and -3000000000 becomes -2147483648.
    // Comparing in 64 bits before the cast is what makes saturation work.
    switch (value.type()) {
    case json::value_t::boolean:
        return value.get<bool>() ? 1 : 0;
    case json::value_t::number_integer:
        return static_cast<int>(std::clamp<std::int64_t>(value.get<std::int64_t>(), kIntMin, kIntMax));
    case json::value_t::number_unsigned:
        return static_cast<int>(std::min<std::uint64_t>(value.get<std::uint64_t>(), kIntMax));
    case json::value_t::number_float: {
        // Converting a double outside the range of int is undefined.
        const double number = value.get<double>();
        // Both limits of int are exactly representable as double, so these comparisons lose
        // nothing. What lies between is cut towards zero: 3.9 becomes 3 and -3.9 becomes -3.
        if (number >= static_cast<double>(kIntMax))
            return kIntMax;
        if (number <= static_cast<double>(kIntMin))
            return kIntMin;
        return static_cast<int>(number);
    }
    default:
        return value.get<int>(); // throws the type error
    }
}

int requiredInt(const json &object, const char *key)
{
    // at() throws when the key is missing or object is not a JSON object. Together with the type
    // errors of toInt, this means one bad required field fails the whole document, since the
    // exceptions are caught only around the complete parse.
    return toInt(object.at(key));
}

QString toQString(const json &value)
{
    return QString::fromStdString(value.get_ref<const json::string_t &>());
}

QString requiredString(const json &object, const char *key)
{
    const json &value = object.at(key);
    if (!value.is_string())
        return QString::fromStdString(value.get<std::string>()); // throws the type error
    return toQString(value);
}

// The key's value when it is present and not null.
const json *optionalValue(const json &object, const char *key)
{
    // find() gives end() for a value that is not an object, so such a value counts as having no
    // key. The returned pointer points into the document and is valid only as long as that lives.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// An array that may be absent or null; any other type is a JSON error.
const json::array_t *optionalArray(const json &object, const char *key)
{
    const json *value = optionalValue(object, key);
    return value ? &value->get_ref<const json::array_t &>() : nullptr;
}

// Duration fields are used only when they hold a number.
int durationOf(const json &element, const char *key)
{
    // A boolean is not a number here, although toInt would accept one: true gives 0, and so does
    // the text "30". A missing or odd duration therefore never fails the document.
    const auto it = element.find(key);
    return it != element.end() && it->is_number() ? toInt(*it) : 0;
}

QSharedPointer<stru_Resources> readLegacyResource(const json &element, const char *idKey)
{
    // Ordinary and loop entries differ only in the key of their id, "resource_id" or
    // "loop_resource_id", which the caller picks through idKey. Id, name and url are required; a
    // missing one throws.
    auto resource = QSharedPointer<stru_Resources>::create();
    resource->id = requiredInt(element, idKey);
    resource->name = requiredString(element, "resources_name");
    resource->url = requiredString(element, "resources_url");
    resource->duration = durationOf(element, "resource_broadcast_duration");
    return resource;
}

QSharedPointer<stru_Resources> readNewResource(const json &element)
{
    auto resource = QSharedPointer<stru_Resources>::create();
    resource->id = requiredInt(element, "resourceId");
    resource->name = requiredString(element, "resourcesName");
    resource->url = requiredString(element, "resourcesUrl");
    resource->duration = durationOf(element, "resourceBroadcastDuration");
    return resource;
}

// The length of the array at key, 0 when there is none.
size_t arraySize(const json &object, const char *key)
{
    // Values of the wrong type count as 0 instead of throwing, so counting itself never rejects a
    // malformed document; that is left to the build step.
    if (!object.is_object())
        return 0;
    const auto it = object.find(key);
    return it != object.end() && it->is_array() ? it->size() : 0;
}

// The resource entries a document names, counted on the parsed text before
// anything is built from it.
size_t countResources(const json &document, TaskDocumentParser::DocumentFormat format)
{
    // For the new format both lists of each element are added: two elements with 2 loop and 3 task
    // resources, and 0 and 4, give 9. The keys must match those the build methods read, otherwise
    // resources could be built that were never counted.
    size_t count = 0;
    if (format == TaskDocumentParser::DocumentFormat::New) {
        const auto list = document.find("tonvaleTaskTimeDtoList");
        if (list != document.end() && list->is_array()) {
            for (const json &element : *list)
                count += arraySize(element, "loopResourceDtoList") + arraySize(element, "taskResourceDtoList");
        }
        return count;
    }
    const auto defaultTask = document.find("defaultTask");
    if (defaultTask != document.end())
        count += arraySize(*defaultTask, "defaultTaskInfo");
    // Nested and pushed default lists are both added because buildLegacyTasks reads both forms
    // from the same document.
    count += arraySize(document, "defaultTaskInfo");
    for (const char *key : { "customTask", "taskList" }) {
        const auto list = document.find(key);
        if (list == document.end() || !list->is_array())
            continue;
        // Entries are counted even when buildLegacyTask would skip them for lack of
        // "playtaskInfo", so the count can exceed the number of resources built but does not fall
        // below it.
        for (const json &entry : *list)
            count += arraySize(entry, "loopResourceList") + arraySize(entry, "resources");
    }
    return count;
}

QDate readDate(const json &object, const char *key)
{
    // Text that is not a date in this pattern gives an invalid QDate rather than an error; only a
    // missing key or a value that is not a string throws. Callers that need a real date have to
    // test isValid().
    return QDate::fromString(requiredString(object, key), QStringLiteral("yyyy-MM-dd"));
}
} // namespace

TaskDocumentParser::TaskDocumentParser(
    PlayTaskServices &tasks, DeviceServices &device, const QString &cacheDir, QObject *parent)
    : QObject(parent)
    , _tasks(tasks)
    , _device(device)
    , _cacheDir(cacheDir)
{
}

TaskDocumentParser::~TaskDocumentParser() = default;

bool TaskDocumentParser::parsePlayTask(const char *text)
{
    qDebug() << "parsePlayTask";
    QList<QSharedPointer<stru_Task>> tasks;
    if (!depthAllowed(text))
        return false;
    if (!resourcesAllowed(text, DocumentFormat::Legacy))
        return false;
    try {
        const json document = json::parse(text ? text : "");
        if (!document.is_object()) {
            qWarning() << "解析数据不是json";
            return false;
        }
        if (!resourcesAllowed(document, DocumentFormat::Legacy))
            return false;
        passOnLegacyStoreData(document);
        tasks = buildLegacyTasks(document, true);
    } catch (const json::exception &error) {
        logJsonError(error, text);
        return false;
    }

    _tasks.updateTask(tasks, false);
    appendDownloads(tasks);
    _newTaskInForce = false;
    _appliedDate = QDate();
    return true;
}

// Reads both forms in a fixed order, nested default, customTask, pushed default, taskList, and
// collects whatever is present in one list. Absent parts are only logged, while a malformed field
// inside a part throws to the caller. The report flag affects logging alone; the silent reading of
// cached documents passes false.
QList<QSharedPointer<stru_Task>> TaskDocumentParser::buildLegacyTasks(const json &document, bool report) const
{
    QList<QSharedPointer<stru_Task>> tasks;

    // Nested form: defaultTask and customTask.
    const auto defaultTask = document.find("defaultTask");
    const bool defaultTaskIsNull = defaultTask == document.end() || defaultTask->is_null();
    const bool defaultTaskIsObject = defaultTask != document.end() && defaultTask->is_object();
    if (report)
        qDebug() << "defaultTask isNull:" << defaultTaskIsNull << ",isNotObject:" << !defaultTaskIsObject;
    // The iterator may belong to defaultTask or to document, and the library throws when iterators
    // of different containers are compared. The defaultTaskIsObject test in the condition below
    // must therefore stay in front of the comparison with defaultTask->end().
    const auto nestedList = defaultTaskIsObject ? defaultTask->find("defaultTaskInfo") : document.end();
    if (defaultTaskIsObject && nestedList != defaultTask->end() && nestedList->is_array()) {
        auto task = buildLegacyDefaultTask(*nestedList, *defaultTask);
        if (report)
            qDebug() << task->name;
        tasks.append(task);
    } else if (report) {
        qWarning() << "解析默认任务失败";
    }

    const auto customTask = document.find("customTask");
    if (customTask != document.end() && customTask->is_array()) {
        for (const json &entry : *customTask) {
            if (auto task = buildLegacyTask(entry)) {
                if (report)
                    qDebug() << task->name;
                tasks.append(task);
            }
        }
    } else if (report) {
        qWarning() << "解析任务失败";
    }

    // Pushed form: defaultTaskInfo and taskList at the top level.
    const auto pushedList = document.find("defaultTaskInfo");
    // In the pushed form the document itself is the owner, so "isDefaultTaskOpen" is expected at
    // the top level instead of inside defaultTask.
    if (pushedList != document.end() && pushedList->is_array())
        tasks.append(buildLegacyDefaultTask(*pushedList, document));
    else if (report)
        qWarning() << "解析下发默认任务失败";

    const auto taskList = document.find("taskList");
    if (taskList != document.end() && taskList->is_array()) {
        for (const json &entry : *taskList) {
            if (auto task = buildLegacyTask(entry))
                tasks.append(task);
        }
    } else if (report) {
        qWarning() << "解析下发任务失败";
    }
    return tasks;
}

int TaskDocumentParser::parseNewPlayTask(const char *text)
{
    qDebug() << "parseNewPlayTask";
    QList<QSharedPointer<stru_Task>> tasks;
    if (!depthAllowed(text))
        return kInvalid;
    if (!resourcesAllowed(text, DocumentFormat::New))
        return kInvalid;
    try {
        const json document = json::parse(text ? text : "");
        if (!document.is_object()) {
            qWarning() << "解析数据不是json";
            return kInvalid;
        }
        if (!resourcesAllowed(document, DocumentFormat::New))
            return kInvalid;
        passOnNewStoreData(document);
        if (const json::array_t *list = optionalArray(document, "tonvaleTaskTimeDtoList")) {
            for (const json &element : *list)
                tasks.append(buildNewTask(element, _currentDate));
        }
    } catch (const json::exception &error) {
        logJsonError(error, text);
        return kInvalid;
    }

    if (_currentDate.isValid() && _currentDate > Clock::today()) {
        deferToMidnight(_currentDate, QString::fromUtf8(text));
        return kApplied;
    }

    if (tasks.isEmpty() && _legacyDocumentAwaitsItsAnswer)
        qInfo() << "no task in the day document; the legacy document on disk plays until the legacy answer";
    else
        _tasks.updateTask(tasks, true);
    if (tasks.isEmpty()) {
        _appliedDate = QDate();
        return kNoTask;
    }
    _appliedDate = _currentDate;
    appendDownloads(tasks);
    _newTaskInForce = true;
    return kApplied;
}

// Builds the tasks of a legacy document without side effects on the services. The result becomes
// valid only after the last step succeeded, so an empty task list with valid set means a readable
// document that names no tasks.
TaskDocumentParser::LegacyDocument TaskDocumentParser::readLegacyDocument(const char *text) const
{
    LegacyDocument read;
    if (!depthAllowed(text))
        return read;
    if (!resourcesAllowed(text, DocumentFormat::Legacy))
        return read;
    try {
        const json document = json::parse(text ? text : "");
        if (!document.is_object() || !resourcesAllowed(document, DocumentFormat::Legacy))
            return read;
        // The store data is read only to fail where the parser would.
        passOnStoreData(document, "dep_name", "dep_id", "device_name", "enterprise_id", nullptr);
        read.tasks = buildLegacyTasks(document, false);
    } catch (const json::exception &error) {
        logJsonError(error, text);
        read.tasks.clear();
        return read;
    }
    read.valid = true;
    return read;
}

// Unlike parseNewPlayTask, this neither changes _currentDate nor defers: the document's own date
// is returned in the result, and fallbackDate dates the tasks when "dateStr" is absent or not a
// date. kNoTask is kept apart from kInvalid so that a caller can tell an empty document from an
// unreadable one.
TaskDocumentParser::NewDocument TaskDocumentParser::readNewDocument(const char *text, const QDate &fallbackDate) const
{
    NewDocument read;
    if (!depthAllowed(text))
        return read;
    if (!resourcesAllowed(text, DocumentFormat::New))
        return read;
    try {
        const json document = json::parse(text ? text : "");
        if (!document.is_object() || !resourcesAllowed(document, DocumentFormat::New))
            return read;
        read.date = optionalValue(document, "dateStr") ? readDate(document, "dateStr") : QDate();
        // The store data is read only to fail where the parser would.
        passOnStoreData(document, "deptName", "deptId", "deviceName", "enterpriseId", nullptr);
        const QDate day = read.date.isValid() ? read.date : fallbackDate;
        if (const json::array_t *list = optionalArray(document, "tonvaleTaskTimeDtoList")) {
            for (const json &element : *list)
                read.tasks.append(buildNewTask(element, day));
        }
    } catch (const json::exception &error) {
        logJsonError(error, text);
        read.tasks.clear();
        return read;
    }
    read.result = read.tasks.isEmpty() ? kNoTask : kApplied;
    return read;
}

void TaskDocumentParser::parseCachedDocument(const QString &fileName, const QString &text)
{
    // The format is chosen by file name alone. A day file such as "task_new_2024-05-01.json" ends
    // in neither name and is ignored here. The bytes are held in a local because the parsers
    // receive a bare pointer into them.
    const QByteArray utf8 = text.toUtf8();
    if (fileName.endsWith(QLatin1String("task_new.json")))
        parseNewPlayTask(utf8.constData());
    else if (fileName.endsWith(QLatin1String("task.json")))
        parsePlayTask(utf8.constData());
}

int TaskDocumentParser::pendingDeferrals() const
{
    return _deferrals.size();
}

QList<QSharedPointer<stru_Resources>> TaskDocumentParser::readNewResources(const json &list)
{
    QList<QSharedPointer<stru_Resources>> resources;
    // A null list gives no resources, but any other type that is not an array throws, and so does
    // a malformed element: nothing is skipped silently in the new format.
    if (list.is_null())
        return resources;
    for (const json &element : list.get_ref<const json::array_t &>())
        resources.append(readNewResource(element));
    return resources;
}

QSharedPointer<stru_Task> TaskDocumentParser::buildLegacyDefaultTask(const json &list, const json &owner) const
{
    auto task = QSharedPointer<stru_Task>::create();
    // The placeholder id stays only when the list has no object entries. Otherwise each entry
    // overwrites it with its "default_task_id", so the last one decides.
    task->id = kEmptyDefaultTaskId;
    task->isDefault = true;
    task->name = tr("默认任务");
    // The flag is taken over as it stands: 1 marks the default task closed.
    task->isClose = requiredInt(owner, "isDefaultTaskOpen") != 0;
    for (const json &element : list) {
        if (!element.is_object())
            continue;
        task->resources.append(readLegacyResource(element, "resource_id"));
        task->id = requiredInt(element, "default_task_id");
    }
    return task;
}

// Returns null for an entry without a "playtaskInfo" object, which callers skip. Once that object
// is there its fields are required, and a missing one throws and rejects the whole document.
QSharedPointer<stru_Task> TaskDocumentParser::buildLegacyTask(const json &entry) const
{
    if (!entry.is_object())
        return {};
    const auto info = entry.find("playtaskInfo");
    if (info == entry.end() || !info->is_object())
        return {};

    auto task = QSharedPointer<stru_Task>::create();
    task->id = requiredInt(*info, "id");
    task->name = requiredString(*info, "playtask_name");
    task->isClose = requiredInt(*info, "is_close") != 0;
    task->isRandom = requiredInt(*info, "is_random") != 0;
    task->isLoop = requiredInt(*info, "is_loop") != 0;
    task->playEffect = requiredInt(*info, "play_effect");
    // These two values are not read from legacy documents and are fixed at 1, the same value
    // buildNewTask gives loopPlayWay when the field is absent.
    task->loopPlayNumber = 1;
    task->loopPlayWay = 1;
    task->weekdays = stru_Task::weekdaysFromMissionCycle(requiredString(*info, "mission_cycle"));
    task->startDate = readDate(*info, "start_date");
    task->endDate = readDate(*info, "end_date");

    const auto timeList = info->find("timeList");
    if (timeList != info->end() && timeList->is_array()) {
        for (const json &element : *timeList) {
            if (!element.is_object())
                continue;
            auto slot = QSharedPointer<TaskTimeSlot>::create();
            slot->start = TaskTimeSlot::parseStart(requiredString(element, "execute_start"));
            slot->end = TaskTimeSlot::parseEnd(requiredString(element, "execute_end"));
            task->timeSlots.append(slot);
        }
    }

    const auto loopList = entry.find("loopResourceList");
    // The cycle is repeated in the loop entries but belongs to the task, so the first entry
    // supplies it. The empty() test is needed because front() on an empty array is undefined. An
    // entry that is not an object throws here, whereas in "resources" below it is skipped.
    if (loopList != entry.end() && loopList->is_array() && !loopList->empty()) {
        task->loopCycle = requiredInt(loopList->front(), "loop_cycle");
        for (const json &element : *loopList)
            task->loopResources.append(readLegacyResource(element, "loop_resource_id"));
    }

    const auto resources = entry.find("resources");
    if (resources != entry.end() && resources->is_array()) {
        for (const json &element : *resources) {
            if (element.is_object())
                task->resources.append(readLegacyResource(element, "resource_id"));
        }
    }
    return task;
}

QSharedPointer<stru_Task> TaskDocumentParser::buildNewTask(const json &element, const QDate &day) const
{
    auto task = QSharedPointer<stru_Task>::create();
    // The id is drawn from nextTaskId and not read from the document, so reading a cached document
    // merely to collect its resources draws ids too.
    task->id = stru_Task::nextTaskId();
    task->name = requiredString(element, "taskNames");
    task->isNewTask = true;
    // The type keys must be present but may be null, which gives an empty name and the id 0.
    // Leaving a key out throws.
    const json &typeName = element.at("taskTypeName");
    task->taskTypeName = typeName.is_null() ? QString() : requiredString(element, "taskTypeName");
    const json &typeId = element.at("taskTypeId");
    task->taskTypeId = typeId.is_null() ? 0 : toInt(typeId);
    task->isClose = false;
    task->isRandom = requiredInt(element, "randomFlag") != 0;
    task->isLoop = requiredInt(element, "loopFlag") != 0;
    // The loop fields are required only of a looping task, so others may omit them. "loopPlayWay"
    // is optional even then.
    if (task->isLoop) {
        task->loopCycle = requiredInt(element, "loopCycle");
        task->loopPlayNumber = requiredInt(element, "loopPlayNumber");
        const json *way = optionalValue(element, "loopPlayWay");
        task->loopPlayWay = way ? toInt(*way) : 1;
    }
    readNewTaskDayAndResources(task.data(), element, day);
    return task;
}

// What every task of the new format shares: it runs every day of the
// document's date in one time slot, with its two resource lists.
void TaskDocumentParser::readNewTaskDayAndResources(stru_Task *task, const json &element, const QDate &day)
{
    // With start and end on the same day the weekdays must not exclude it, hence seven times true.
    task->weekdays = QVector<bool>(7, true);
    task->startDate = day;
    task->endDate = day;
    auto slot = QSharedPointer<TaskTimeSlot>::create();
    slot->start = TaskTimeSlot::parseStart(requiredString(element, "startTime"));
    slot->end = TaskTimeSlot::parseEnd(requiredString(element, "endTime"));
    task->timeSlots.append(slot);
    if (const json *loops = optionalValue(element, "loopResourceDtoList"))
        task->loopResources = readNewResources(*loops);
    if (const json *resources = optionalValue(element, "taskResourceDtoList"))
        task->resources = readNewResources(*resources);
}

// Close to buildNewTask, but with the fixed id kPushedInsertTaskId and with type name and type id
// that may not be null. There is no handler here, so the caller has to catch json::exception. The
// task is dated with _currentDate, the date of the last new-format document that carried one.
QSharedPointer<stru_Task> TaskDocumentParser::pushedInsertTask(const json &element) const
{
    auto task = QSharedPointer<stru_Task>::create();
    task->id = kPushedInsertTaskId;
    task->name = requiredString(element, "taskNames");
    task->isNewTask = true;
    task->taskTypeName = requiredString(element, "taskTypeName");
    task->taskTypeId = requiredInt(element, "taskTypeId");
    task->isClose = false;
    task->isRandom = requiredInt(element, "randomFlag") != 0;
    task->isLoop = requiredInt(element, "loopFlag") != 0;
    if (task->isLoop)
        task->loopCycle = requiredInt(element, "loopCycle");
    readNewTaskDayAndResources(task.data(), element, _currentDate);
    return task;
}

void TaskDocumentParser::passOnStoreData(const json &document, const char *storeName, const char *depId,
    const char *deviceName, const char *enterpriseId, DeviceServices *device)
{
    // Each value is read (and type-checked) before it is passed on, whether or
    // not anyone listens.
    if (optionalValue(document, storeName)) {
        const QString name = requiredString(document, storeName);
        if (device)
            device->setStoreName(name);
    }
    if (const json *value = optionalValue(document, depId)) {
        const int id = toInt(*value);
        if (device)
            device->setDepId(id);
    }
    if (optionalValue(document, deviceName)) {
        const QString name = requiredString(document, deviceName);
        if (device)
            device->setDeviceName(name);
    }
    if (const json *value = optionalValue(document, enterpriseId)) {
        const int id = toInt(*value);
        if (device)
            device->setEnterpriseId(id);
    }
}

void TaskDocumentParser::passOnLegacyStoreData(const json &document) const
{
    passOnStoreData(document, "dep_name", "dep_id", "device_name", "enterprise_id", &_device);
}

void TaskDocumentParser::passOnNewStoreData(const json &document)
{
    passOnStoreData(document, "deptName", "deptId", "deviceName", "enterpriseId", &_device);
    if (optionalValue(document, "dateStr"))
        _currentDate = readDate(document, "dateStr");
}

void TaskDocumentParser::appendDownloads(const QList<QSharedPointer<stru_Task>> &tasks)
{
    for (const auto &task : tasks)
        _tasks.appendDownload(task);
    removeExpiredFilesAfterScans();
}

void TaskDocumentParser::removeExpiredFilesAfterScans()
{
    _tasks.runAfterDownloadScans([guard = QPointer<TaskDocumentParser>(this)] {
        if (guard)
            guard->removeExpiredFilesNow();
    });
}

void TaskDocumentParser::removeExpiredFilesNow() const
{
    // Whatever the queue holds: a row that never completes (a dead URL) must
    // not stop every clean-up while each new playlist brings more songs.
    const std::optional<QSet<int>> keep = protectedResourceIds();
    if (!keep) {
        qWarning() << "songs in use unknown, no expired file removed";
        return;
    }
    // Rows of songs nothing names any more leave the queue first; what stays
    // queued (being fetched, or named) keeps its file.
    const QSet<int> queued = _tasks.keepDownloadsOf(*keep);
    // An empty path would name the working directory, which is the
    // program's own folder.
    const QString folder = _tasks.musicFolder();
    if (folder.isEmpty())
        return;
    // Gathered here and handed over whole: the file work never asks the
    // services (whose state belongs to their threads) anything.
    auto work = [folder, keep = *keep + queued] { Util::removeExpiredFile(folder, kExpiryDays, keep); };
    _tasks.runFileWork(std::move(work));
}

std::optional<QSet<int>> TaskDocumentParser::protectedResourceIds() const
{
    QSet<int> ids = _tasks.resourceIdsInUse();
    if (_cacheDir.isEmpty())
        return ids;
    const auto add = [&ids](const QList<QSharedPointer<stru_Task>> &tasks) {
        for (const QSharedPointer<stru_Task> &task : tasks) {
            for (const auto &list : { task->resources, task->loopResources }) {
                for (const QSharedPointer<stru_Resources> &resource : list) {
                    if (resource)
                        ids.insert(resource->id);
                }
            }
        }
    };
    // The cached documents are what plays during the next outage.
    QStringList newFormat { TaskCacheFile::newPath(_cacheDir) };
    const QDate today = Clock::today();
    for (const QDate &day : TaskCacheFile::cachedDays(_cacheDir)) {
        if (day >= today)
            newFormat.append(TaskCacheFile::dayPath(_cacheDir, day));
    }
    for (const QString &path : qAsConst(newFormat)) {
        if (!QFileInfo::exists(path))
            continue;
        const std::optional<QString> text = TaskCacheFile::read(path);
        const NewDocument document = text ? readNewDocument(text->toUtf8().constData(), QDate()) : NewDocument();
        if (document.result == kInvalid) {
            qWarning() << "cached task document unreadable:" << path;
            return std::nullopt;
        }
        add(document.tasks);
    }
    const QString legacy = TaskCacheFile::legacyPath(_cacheDir);
    if (QFileInfo::exists(legacy)) {
        const std::optional<QString> text = TaskCacheFile::read(legacy);
        const LegacyDocument document = text ? readLegacyDocument(text->toUtf8().constData()) : LegacyDocument();
        if (!document.valid) {
            qWarning() << "cached task document unreadable:" << legacy;
            return std::nullopt;
        }
        add(document.tasks);
    }
    return ids;
}

void TaskDocumentParser::deferToMidnight(const QDate &date, const QString &text)
{
    // startOfDay, not 00:00: where a clock change skips midnight the day
    // begins later.
    const QDateTime due = date.startOfDay();
    // Cut long waits into pieces a timer can hold; every wake-up checks the
    // clock again, so a timer that fires early simply waits on.
    const auto delayUntilDue
        = [due]() { return static_cast<int>(std::clamp<qint64>(Clock::now().msecsTo(due), 0, kIntMax)); };
    // The newest document for a day replaces the one held for it: a document
    // pushed again and again holds one timer and one text.
    if (QTimer *older = _deferrals.take(date)) {
        // Stopping keeps the replaced document from being announced. Its entry has already left
        // the map through take().
        older->stop();
        older->deleteLater();
    }
    auto *timer = new QTimer(this);
    _deferrals.insert(date, timer);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // The lambda keeps its own copies of the text and dates, as it runs long after this method
    // returned. Being a child of the parser, the timer ends with it, and a waiting document is
    // then not announced.
    connect(timer, &QTimer::timeout, this, [this, timer, date, due, text, delayUntilDue]() {
        // An int holds about 24.8 days of milliseconds, so a document 40 days ahead wakes once
        // after 24.8 days, finds the time not reached and waits the remaining 15.2.
        if (Clock::now() < due) {
            timer->start(delayUntilDue());
            return;
        }
        // The entry goes before the signal is emitted, so a slot that parses the text at once
        // finds no finished timer under this date, and pendingDeferrals no longer counts it.
        // Comparing with timer protects an entry that belongs to a newer one.
        if (_deferrals.value(date) == timer)
            _deferrals.remove(date);
        // Deletion is postponed because this code runs inside the timer's own signal; deleting
        // directly would destroy the lambda along with the text still to be emitted.
        timer->deleteLater();
        emit documentDue(text);
    });
    timer->start(delayUntilDue());
}

void TaskDocumentParser::logJsonError(const std::exception &error, const char *text)
{
    qWarning() << "json catch,err:" << error.what();
    qWarning().noquote() << "json:" << Util::logSafe(QByteArray(text ? text : ""));
}

bool TaskDocumentParser::depthAllowed(const char *text)
{
    const size_t size = text ? std::strlen(text) : 0;
    // A document exactly at the limit passes. A null text counts as empty and passes as well, to
    // be rejected later by the JSON parser.
    if (Util::jsonDepth(text ? text : "", size) <= Util::kMaxJsonDepth)
        return true;
    // The first line is the one a document that is not JSON gets.
    qWarning() << "解析数据不是json";
    qWarning().noquote() << "task document refused,nested deeper than" << Util::kMaxJsonDepth << "levels,size:" << size;
    return false;
}

bool TaskDocumentParser::resourcesAllowed(const char *text, DocumentFormat format)
{
    // Counted on the text, before the document is built: a document naming
    // a hundred thousand resources would cost hundreds of MB only to be
    // refused. Lists of these names anywhere count, so this count is never
    // below the one on the parsed document.
    const char *data = text ? text : "";
    const size_t size = std::strlen(data);
    // The names are those countResources looks up for the same format. A resource list added to
    // one of the two places must be added to the other, or the early check no longer covers it.
    const size_t count = format == DocumentFormat::New
        ? Util::jsonArrayValues(data, size, { "loopResourceDtoList", "taskResourceDtoList" })
        : Util::jsonArrayValues(data, size, { "defaultTaskInfo", "loopResourceList", "resources" });
    if (count <= static_cast<size_t>(kMaxResources))
        return true;
    qWarning().noquote() << "task document refused," << count << "resources,more than" << kMaxResources;
    return false;
}

bool TaskDocumentParser::resourcesAllowed(const json &document, DocumentFormat format)
{
    // The second count looks only at the places tasks are built from, so it is the exact one.
    // Exactly kMaxResources entries are still accepted.
    const size_t count = countResources(document, format);
    if (count <= static_cast<size_t>(kMaxResources))
        return true;
    qWarning().noquote() << "task document refused," << count << "resources,more than" << kMaxResources;
    return false;
}
