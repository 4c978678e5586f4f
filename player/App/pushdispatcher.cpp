/*
 * Turns one pushed JSON text into one call on the task flow or the services. The outer object is
 * parsed first and its msgType picks the case; the msg inside is again a text, which the flow gets
 * unparsed for task documents and a handler here parses as JSON of its own for the other types.
 * Handlers let JSON errors escape, and the catch in the two dispatch methods turns them into a log
 * line. State is asked of the flow and the settings at each message.
 */
#include "pushdispatcher.h"

#include "Settings/settings.h"
#include "TaskDocuments/taskdocumentparser.h"
#include "TaskDocuments/taskservices.h"
#include "Util/updatestager.h"
#include "Util/util.h"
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
        // Callers must cope with this null: update() tests is_object(), while removeTask() and
        // insertResource() rely on at() throwing on it, which dispatch() catches.
        return json();
    }
    return json::parse(utf8);
}

// The number of a pushed message's "msgType" text; 0 for a message to
// ignore (no object: warned; no text type: silently). Throws on broken JSON.
int readMessageType(const QString &text, json *message)
{
    *message = parseObject(text);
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

PushDispatcher::PushDispatcher(TaskFlow &flow, TaskServices &services, Settings &settings, QObject *parent)
    : QObject(parent)
    , _flow(flow)
    , _services(services)
    , _settings(settings)
{
}

int PushDispatcher::messageType(const QString &text)
{
    // The pointer is good only within this expression, as the temporary byte array dies at its
    // end; don't keep it in a variable.
    return std::atoi(text.toLatin1().constData());
}

int PushDispatcher::insertResourceId(const QString &url)
{
    const QByteArray digest = QCryptographicHash::hash(url.toLatin1(), QCryptographicHash::Md5).toHex().toUpper();
    // Six hexadecimal digits always fit an int. A digest ending in 0000FF gives -255, and the same
    // URL gives the same id each time it is pushed.
    return -digest.right(6).toInt(nullptr, 16);
}

bool PushDispatcher::updateWanted(const QString &ourVersion, const QString &offeredVersion, const QString &url)
{
    return UpdateStager::isNewer(ourVersion, offeredVersion) && !url.isEmpty();
}

// The try covers parsing and handlers alike. The handlers below read the fields they need before
// calling a service, so a message with a missing or wrongly typed field changes nothing there.
void PushDispatcher::dispatch(const QString &text) const
{
    try {
        json message;
        switch (readMessageType(text, &message)) {
        case 8220:
        case 8224:
            legacyDocument(msgOf(message));
            break;
        case 8221:
            removeTask(msgOf(message));
            break;
        // No msg is read for this type, so a message without one still counts.
        case 8226:
            // Cleared by the next start, before anything uses the folder.
            _settings.setNeedClear(true);
            _services.notify(tr("下次重启后清除缓存"), ToolTipStatus::Succeed);
            break;
        case 8227:
            qDebug() << "rece Update";
            update(msgOf(message));
            break;
        case 9001:
            newDocument(msgOf(message));
            break;
        case 9002:
            insertResource(msgOf(message));
            break;
        case 9004:
            insertTask(msgOf(message));
            break;
        // The 0 of an ignored message ends here, and so does 8228, which acts only on the binding
        // channel.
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
        // Any other type on this channel is dropped without a log line.
        if (readMessageType(text, &message) == 8228) {
            // The device was bound: its tasks now, and the binding channel
            // has done its job.
            _flow.restoreTasks();
            _services.stopBindingChannel();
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
    // The same rule as for legacy documents; the text is not even parsed while new-format tasks
    // are in force.
    if (_flow.newTaskInForce())
        return;
    const json removal = parseObject(msg);
    // The id must come as text: "12" removes task 12, while a JSON number 12 throws and removes
    // nothing.
    const int taskId = std::atoi(removal.at("taskId").get_ref<const json::string_t &>().c_str());
    _services.removeTask(taskId);
}

void PushDispatcher::update(const QString &msg) const
{
    const json offer = parseObject(msg);
    if (!offer.is_object()) {
        qWarning() << "update message is not json object";
        qWarning().noquote() << Util::logSafe(msg);
        return;
    }
    const QString url = textOf(offer.at("url"));
    const QString version = textOf(offer.at("version"));
    // Both fields must be present, but an empty url is no error: even with a newer version it
    // leads to the configuration query below.
    if (updateWanted(_settings.getVersion(), version, url)) {
        qDebug() << "start update,version:" << version;
        _services.startUpdate(url, version);
    } else {
        qDebug() << "dont need update";
        _services.queryConfiguration();
    }
}

void PushDispatcher::newDocument(const QString &msg) const
{
    // Only kInvalid is reported; other results, kNoTask among them, pass without a log line here.
    if (_flow.pushedDocument(msg) == TaskDocumentParser::kInvalid)
        qWarning() << "解析任务失败";
}

void PushDispatcher::insertResource(const QString &msg) const
{
    const json announcement = parseObject(msg);
    auto resource = QSharedPointer<stru_Resources>::create();
    resource->url = textOf(announcement.at("msgUrl"));
    resource->id = insertResourceId(resource->url);
    // The object is known to be one by now, since at("msgUrl") throws on anything else. A missing
    // or null taskName gets the default label, an empty text is kept, and a number drops the whole
    // announcement.
    const auto name = announcement.find("taskName");
    resource->name = name != announcement.end() && !name->is_null() ? textOf(*name) : tr("插播");
    _services.insertResource(resource);
}

void PushDispatcher::insertTask(const QString &element) const
{
    // Checked here instead of through parseObject(), whose null would be handed on to the flow as
    // if it were a task; this way nothing is inserted.
    if (!Util::jsonDepthAllowed(element.toUtf8())) {
        qWarning().noquote() << "push message refused,nested deeper than" << Util::kMaxJsonDepth
                             << "levels,size:" << element.toUtf8().size();
        return;
    }
    _services.insertTask(_flow.pushedInsertTask(json::parse(element.toStdString())));
}
