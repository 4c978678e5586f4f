/*
 * Turns the JSON text of a pushed message into a call on the task flow or a service. Both entry
 * points read the number in "msgType"; dispatch then picks a handler and usually gives it the text
 * under "msg", which several handlers parse as JSON in turn. Missing or wrongly typed fields
 * surface as JSON exceptions that the entry points catch and log, so a handler reads the fields it
 * needs before it calls a service.
 */
#include "pushdispatcher.h"

#include "TaskDocuments/deviceservices.h"
#include "TaskDocuments/insertservices.h"
#include "TaskDocuments/playtaskservices.h"
#include "TaskDocuments/taskdocumentparser.h"
#include "TaskDocuments/upkeepservices.h"
#include "Util/updatestager.h"
#include "Util/util.h"
#include "pushcontract.h"
#include "taskflow.h"

#include <QCryptographicHash>
#include <QDebug>
#include <cstdlib>
#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {
QString textOf(const json &value)
{
    return QString::fromStdString(value.get_ref<const json::string_t &>()); // throws on another type
}

// The message text a push carries; a missing or non-text "msg" is a JSON error.
QString msgOf(const json &message)
{
    return textOf(message.at("msg"));
}

// The parsed text; null (which no reader takes for a message) when it nests
// deeper than the platform's texts may, without parsing it.
json parseObject(const QString &text)
{
    const std::string utf8 = text.toStdString();
    if (!Util::jsonDepthAllowed(utf8)) {
        qWarning().noquote() << "push message refused,nested deeper than" << Util::kMaxJsonDepth
                             << "levels,size:" << utf8.size();
        return json();
    }
    // Broken or empty text throws here, and the exception ends in the catch of dispatch or
    // dispatchBinding.
    return json::parse(utf8);
}

// The number of a pushed message's "msgType" text; 0 for a message to
// ignore (no object: warned; no text type: silently). Throws on broken JSON.
int readMessageType(const QString &text, json *message)
{
    *message = parseObject(text);
    // A text refused for its depth arrives as null, so it is logged a second time here and then
    // ignored.
    if (!message->is_object()) {
        qWarning() << "parse json is null or not object";
        return 0;
    }
    const auto type = message->find("msgType");
    if (type == message->end() || !type->is_string())
        return 0;
    return PushDispatcher::messageType(textOf(*type));
}
} // namespace

// Keeps references, so the flow and the services must outlive the dispatcher. Application declares
// its task flow before it, and members are destroyed in reverse.
PushDispatcher::PushDispatcher(TaskFlow &flow, PlayTaskServices &tasks, InsertServices &inserts, DeviceServices &device,
    UpkeepServices &upkeep, QObject *parent)
    : QObject(parent)
    , _flow(flow)
    , _tasks(tasks)
    , _inserts(inserts)
    , _device(device)
    , _upkeep(upkeep)
{
}

// Reads the leading digits: "12" and "12abc" both give 12. Text without a leading number gives 0,
// which readMessageType also returns for a message to ignore.
int PushDispatcher::messageType(const QString &text)
{
    return std::atoi(text.toLatin1().constData());
}

// The id depends on the URL alone, so the same URL pushed again gets the same id. The last six hex
// digits of its MD5 are read as a number and negated: a digest ending in 0000FF gives -255. Six
// digits keep the result between -16777215 and 0, within an int; URLs whose digests share those
// digits share an id.
int PushDispatcher::insertResourceId(const QString &url)
{
    const QByteArray digest = QCryptographicHash::hash(url.toLatin1(), QCryptographicHash::Md5).toHex().toUpper();
    return -digest.right(6).toInt(nullptr, 16);
}

bool PushDispatcher::updateWanted(const QString &ourVersion, const QString &offeredVersion, const QString &url)
{
    return UpdateStager::isNewer(ourVersion, offeredVersion) && !url.isEmpty();
}

void PushDispatcher::dispatch(const QString &text) const
{
    try {
        json message;
        switch (readMessageType(text, &message)) {
        case PushContract::kLegacyDocument:
        case PushContract::kLegacyDocumentToo:
            legacyDocument(msgOf(message));
            break;
        case PushContract::kRemoveTask:
            removeTask(msgOf(message));
            break;
        case PushContract::kClearCache:
            _upkeep.clearCacheAtNextStart();
            _upkeep.notify(tr("下次重启后清除缓存"), ToolTipStatus::Succeed);
            break;
        case PushContract::kUpdate:
            qDebug() << "rece Update";
            update(msgOf(message));
            break;
        case PushContract::kDayDocument:
            newDocument(msgOf(message));
            break;
        case PushContract::kInsertResource:
            insertResource(msgOf(message));
            break;
        case PushContract::kInsertTask:
            insertTask(msgOf(message));
            break;
        default:
            break;
        }
    } catch (const json::exception &error) {
        qWarning() << "json catch,type_error:" << error.what();
    }
}

void PushDispatcher::dispatchBinding(const QString &text) const
{
    try {
        json message;
        if (readMessageType(text, &message) == PushContract::kBound) {
            // The device was bound: its tasks now, and the binding channel
            // has done its job.
            _flow.restoreTasks();
            _device.stopBindingChannel();
        }
    } catch (const json::exception &error) {
        qWarning() << "json catch,type_error:" << error.what();
    }
}

void PushDispatcher::legacyDocument(const QString &msg) const
{
    // The legacy task messages count only while no new-format tasks are in
    // force.
    if (_flow.newTaskInForce())
        return;
    if (!_flow.parsePlayTask(msg))
        qWarning() << "解析任务失败";
}

void PushDispatcher::removeTask(const QString &msg) const
{
    if (_flow.newTaskInForce())
        return;
    // A text refused for its depth comes back as null, on which at() throws, so nothing is
    // removed. A missing taskId or one sent as a JSON number throws too: it must be text, such as
    // "42".
    const json removal = parseObject(msg);
    const int taskId = std::atoi(removal.at("taskId").get_ref<const json::string_t &>().c_str());
    _tasks.removeTask(taskId);
}

void PushDispatcher::update(const QString &msg) const
{
    const json offer = parseObject(msg);
    if (!offer.is_object()) {
        qWarning() << "update message is not json object";
        qWarning().noquote() << Util::logSafe(msg);
        return;
    }
    // Both fields are read before the comparison: an offer lacking either throws, and then neither
    // an update nor a configuration query starts.
    const QString url = textOf(offer.at("url"));
    const QString version = textOf(offer.at("version"));
    if (updateWanted(_upkeep.installedVersion(), version, url)) {
        qDebug() << "start update,version:" << version;
        _upkeep.startUpdate(url, version);
    } else {
        qDebug() << "dont need update";
        _device.queryConfiguration();
    }
}

void PushDispatcher::newDocument(const QString &msg) const
{
    if (_flow.pushedDocument(msg) == TaskDocumentParser::kInvalid)
        qWarning() << "解析任务失败";
}

void PushDispatcher::insertResource(const QString &msg) const
{
    const json announcement = parseObject(msg);
    auto resource = QSharedPointer<stru_Resources>::create();
    resource->url = textOf(announcement.at("msgUrl"));
    resource->id = insertResourceId(resource->url);
    const auto name = announcement.find("taskName");
    // A missing or null name gets the default title; a name of any other type than text throws
    // before the service sees the resource.
    resource->name = name != announcement.end() && !name->is_null() ? textOf(*name) : tr("插播");
    _inserts.insertResource(resource);
}

void PushDispatcher::insertTask(const QString &element) const
{
    // For such text parseObject would return null, which would go on to the task flow; this check
    // ends the message instead.
    if (!Util::jsonDepthAllowed(element.toUtf8())) {
        qWarning().noquote() << "push message refused,nested deeper than" << Util::kMaxJsonDepth
                             << "levels,size:" << element.toUtf8().size();
        return;
    }
    _inserts.insertTask(_flow.pushedInsertTask(json::parse(element.toStdString())));
}
