/*
 * Turns the loaded scenario and the map of generated media into the JSON the player reads. The day
 * and legacy documents are built the same way from the same tasks: the scenario gives names and
 * times, while each resource entry takes its duration from the media map and its URL from the base
 * URL. Resource helpers write one entry per media id, one helper for each of the two key styles.
 * The document methods change no member, so the same arguments give the same result until the base
 * URL is replaced.
 */
#include "taskdocuments.h"

using nlohmann::json;

namespace {

std::string hhmm(const QTime &t)
{
    // Seconds are cut, not rounded: 10:07:59 becomes "10:07". An invalid time gives an empty
    // string.
    return t.toString(QStringLiteral("HH:mm")).toStdString();
}

} // namespace

// The scenario is held by reference and must outlive this object; the media map and the base URL
// become its own.
TaskDocuments::TaskDocuments(
    const Scenario &scenario, std::map<int, MediaGenerator::Made> media, std::string mediaBaseUrl)
    : _scenario(scenario)
    , _media(std::move(media))
    , _baseUrl(std::move(mediaBaseUrl))
{
}

std::string TaskDocuments::mediaUrl(int mediaId) const
{
    const Scenario::Media *m = _scenario.findMedia(mediaId);
    // With id 5001 in mp3 format this gives the base URL plus "/media/5001.mp3", the name
    // mediaPath() maps back to a file. An id the scenario does not know gives an empty string, not
    // a broken URL.
    return m ? _baseUrl + "/media/" + m->fileName() : std::string();
}

QString TaskDocuments::mediaPath(const std::string &fileName) const
{
    // The requested name is only compared with the scenario's file names and never becomes part of
    // a path; the path returned comes from the media map.
    for (const Scenario::Media &m : _scenario.media) {
        if (m.fileName() != fileName)
            continue;
        const auto it = _media.find(m.id);
        return it == _media.end() ? QString() : it->second.path;
    }
    return {};
}

int TaskDocuments::duration(int mediaId) const
{
    const auto it = _media.find(mediaId);
    // Media absent from the map count as 0 seconds, so a document can still be written for them.
    return it == _media.end() ? 0 : it->second.seconds;
}

json TaskDocuments::resource(int mediaId) const
{
    const Scenario::Media *m = _scenario.findMedia(mediaId);
    // An unknown id still yields a complete entry, with an empty name and URL and a duration of 0,
    // so the list keeps its length and order.
    return json { { "resourceId", mediaId }, { "resourcesName", m ? m->name : std::string() },
        { "resourcesUrl", mediaUrl(mediaId) }, { "resourceBroadcastDuration", duration(mediaId) } };
}

json TaskDocuments::legacyResource(int mediaId) const
{
    const Scenario::Media *m = _scenario.findMedia(mediaId);
    return json { { "resource_id", mediaId }, { "resources_name", m ? m->name : std::string() },
        { "resources_url", mediaUrl(mediaId) }, { "resource_broadcast_duration", duration(mediaId) } };
}

json TaskDocuments::dayDocument(int storeId, const QDate &date, const std::set<int> &removed) const
{
    const Scenario::Store *store = _scenario.store(storeId);
    // An unknown store is no error: the document keeps the requested id, with empty names and
    // enterprise 0.
    json doc { { "deptName", store ? store->name : std::string() }, { "deptId", storeId },
        { "deviceName", store ? store->deviceName : std::string() },
        { "enterpriseId", store ? store->enterpriseId : 0 },
        { "dateStr", date.toString(QStringLiteral("yyyy-MM-dd")).toStdString() } };
    // Starts as an array so that a day without tasks is written as [] and not as null.
    json list = json::array();
    for (const Scenario::Task &task : _scenario.tasks) {
        if ((store && store->legacy) || task.storeId != storeId || removed.count(task.id) || !task.runsOn(date))
            continue;
        // The two type fields are always present, as null when the scenario leaves them out.
        json element { { "taskId", task.id }, { "taskNames", task.name },
            { "taskTypeName", task.typeName ? json(*task.typeName) : json(nullptr) },
            { "taskTypeId", task.typeId ? json(*task.typeId) : json(nullptr) }, { "randomFlag", task.random ? 1 : 0 },
            { "loopFlag", task.insert ? 1 : 0 }, { "startTime", hhmm(task.start) }, { "endTime", hhmm(task.end) } };
        json resources = json::array();
        for (int id : task.resources)
            resources.push_back(resource(id));
        element["taskResourceDtoList"] = resources;
        json loop = json::array();
        if (task.insert) {
            element["loopCycle"] = task.insert->cycle;
            element["loopPlayNumber"] = task.insert->playNumber;
            element["loopPlayWay"] = task.insert->playWay;
            for (int id : task.insert->resources)
                loop.push_back(resource(id));
        }
        // Written for every task, empty without an insert rule; the three loop settings above
        // appear only with one.
        element["loopResourceDtoList"] = loop;
        list.push_back(element);
    }
    doc["tonvaleTaskTimeDtoList"] = list;
    return doc;
}

json TaskDocuments::legacyDocument(int storeId, const std::set<int> &removed) const
{
    const Scenario::Store *store = _scenario.store(storeId);
    json doc { { "dep_name", store ? store->name : std::string() }, { "dep_id", storeId },
        { "device_name", store ? store->deviceName : std::string() },
        { "enterprise_id", store ? store->enterpriseId : 0 } };
    // The defaultTask key is left out altogether when the store has none. The task's id is
    // repeated on each resource, as the block has no field of its own for it.
    if (store && store->defaultTask) {
        json info = json::array();
        for (int id : store->defaultTask->resources) {
            json element = legacyResource(id);
            element["default_task_id"] = store->defaultTask->id;
            info.push_back(element);
        }
        // The player reads this flag as "closed" despite its name.
        doc["defaultTask"]
            = json { { "defaultTaskInfo", info }, { "isDefaultTaskOpen", store->defaultTask->closed ? 1 : 0 } };
    }
    // Counted from the scenario's load and not from the call, so repeated queries in one run give
    // the same range.
    const QDate from = _scenario.anchor.date();
    json custom = json::array();
    for (const Scenario::Task &task : _scenario.tasks) {
        if (task.storeId != storeId || removed.count(task.id))
            continue;
        // The legacy form has a weekday cycle and one date range: a task
        // limited to dates runs from the first to the last of them there,
        // on the days between them too.
        const QDate first = task.dates.empty() ? from : *task.dates.begin();
        // The set is sorted, so its ends are the earliest and latest dates: 5, 7 and 9 January
        // give 5 to 9 January. A task without dates gets one year from the anchor's day.
        const QDate last = task.dates.empty() ? from.addYears(1) : *task.dates.rbegin();
        json info { { "id", task.id }, { "playtask_name", task.name }, { "is_close", 0 },
            { "is_random", task.random ? 1 : 0 }, { "is_loop", task.insert ? 1 : 0 }, { "play_effect", 0 },
            { "mission_cycle", task.weekdayList() },
            { "start_date", first.toString(QStringLiteral("yyyy-MM-dd")).toStdString() },
            { "end_date", last.toString(QStringLiteral("yyyy-MM-dd")).toStdString() },
            { "timeList",
                json::array({ json { { "execute_start", hhmm(task.start) }, { "execute_end", hhmm(task.end) } } }) } };
        json resources = json::array();
        for (int id : task.resources)
            resources.push_back(legacyResource(id));
        json loop = json::array();
        if (task.insert) {
            for (int id : task.insert->resources) {
                json element = legacyResource(id);
                // Insert songs carry their id under another key, so the one written by
                // legacyResource() is replaced. Only the first carries the cycle: for songs 201
                // and 202 with cycle 3, 201 gets loop_cycle 3 and 202 has no such key.
                element["loop_resource_id"] = id;
                element.erase("resource_id");
                if (loop.empty())
                    element["loop_cycle"] = task.insert->cycle;
                loop.push_back(element);
            }
        }
        custom.push_back(json { { "playtaskInfo", info }, { "resources", resources }, { "loopResourceList", loop } });
    }
    doc["customTask"] = custom;
    return doc;
}

std::optional<json> TaskDocuments::insertTaskElement(const QDateTime &now) const
{
    if (!_scenario.insertTask)
        return std::nullopt;
    const Scenario::InsertTask &task = *_scenario.insertTask;
    // Widened before multiplying so that a large minute count cannot overflow an int.
    const QDateTime end = now.addSecs(qint64(task.minutes) * 60);
    json resources = json::array();
    for (int id : task.resources)
        resources.push_back(resource(id));
    // Times here have no date, so an end past midnight would come before the start. Five minutes
    // from 23:57 is 00:02 the next day and is written as "23:59".
    return json { { "taskNames", task.name }, { "taskTypeName", task.typeName }, { "taskTypeId", task.typeId },
        { "randomFlag", 0 }, { "loopFlag", 0 }, { "startTime", hhmm(now.time()) },
        { "endTime", end.date() > now.date() ? std::string("23:59") : hhmm(end.time()) },
        { "loopResourceDtoList", json::array() }, { "taskResourceDtoList", resources } };
}

std::optional<json> TaskDocuments::announcement(int mediaId) const
{
    for (const Scenario::Media &m : _scenario.media) {
        // Id 0 accepts the first announcement in scenario order. The id of a music item matches
        // nothing and ends in nullopt.
        if (m.kind != Scenario::MediaKind::Announcement || (mediaId != 0 && m.id != mediaId))
            continue;
        return json { { "msgUrl", mediaUrl(m.id) }, { "taskName", m.name } };
    }
    return std::nullopt;
}
