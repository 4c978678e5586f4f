#include "pushdispatcher.h"

#include "TaskDocuments/taskdocumentparser.h"
#include "Util/updatestager.h"
#include "Util/util.h"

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

PushDispatcher::PushDispatcher(Hooks hooks)
    : _hooks(std::move(hooks))
{
}

int PushDispatcher::messageType(const QString &text)
{
    return std::atoi(text.toLatin1().constData());
}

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
        case 8220:
        case 8224:
            legacyDocument(msgOf(message));
            break;
        case 8221:
            removeTask(msgOf(message));
            break;
        case 8226:
            if (_hooks.clearAtNextStart)
                _hooks.clearAtNextStart();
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
        case 9004: {
            const QString element = msgOf(message);
            if (!Util::jsonDepthAllowed(element.toUtf8())) {
                qWarning().noquote() << "push message refused,nested deeper than" << Util::kMaxJsonDepth
                                     << "levels,size:" << element.toUtf8().size();
                break;
            }
            if (_hooks.buildInsertTask) {
                const QSharedPointer<stru_Task> task = _hooks.buildInsertTask(element);
                if (_hooks.insertTask)
                    _hooks.insertTask(task);
            }
            break;
        }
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
        if (readMessageType(text, &message) == 8228 && _hooks.bound)
            _hooks.bound();
    } catch (const json::exception &error) {
        qWarning() << "json catch,type_error:" << error.what();
    }
}

void PushDispatcher::legacyDocument(const QString &msg) const
{
    if (_hooks.newTaskInForce && _hooks.newTaskInForce())
        return;
    if (_hooks.parseLegacyDocument && !_hooks.parseLegacyDocument(msg))
        qWarning() << "解析任务失败";
}

void PushDispatcher::removeTask(const QString &msg) const
{
    if (_hooks.newTaskInForce && _hooks.newTaskInForce())
        return;
    const json removal = parseObject(msg);
    const int taskId = std::atoi(removal.at("taskId").get_ref<const json::string_t &>().c_str());
    if (_hooks.removeTask)
        _hooks.removeTask(taskId);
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
    const QString ours = _hooks.ourVersion ? _hooks.ourVersion() : QString();
    if (updateWanted(ours, version, url)) {
        qDebug() << "start update,version:" << version;
        if (_hooks.startUpdate)
            _hooks.startUpdate(url, version);
    } else {
        qDebug() << "dont need update";
        if (_hooks.queryConfiguration)
            _hooks.queryConfiguration();
    }
}

void PushDispatcher::newDocument(const QString &msg) const
{
    if (_hooks.legacyFlowInUse && _hooks.legacyFlowInUse()) {
        if (_hooks.returnToNewFlow)
            _hooks.returnToNewFlow();
        return;
    }
    const int result = _hooks.parseNewDocument ? _hooks.parseNewDocument(msg) : TaskDocumentParser::kInvalid;
    if (result == TaskDocumentParser::kNoTask) {
        if (_hooks.switchToLegacyFlow)
            _hooks.switchToLegacyFlow();
    } else if (result == TaskDocumentParser::kInvalid) {
        qWarning() << "解析任务失败";
    }
}

void PushDispatcher::insertResource(const QString &msg) const
{
    const json announcement = parseObject(msg);
    auto resource = QSharedPointer<stru_Resources>::create();
    resource->url = textOf(announcement.at("msgUrl"));
    resource->id = insertResourceId(resource->url);
    const auto name = announcement.find("taskName");
    resource->name = name != announcement.end() && !name->is_null() ? textOf(*name) : tr("插播");
    if (_hooks.insertResource)
        _hooks.insertResource(resource);
}
