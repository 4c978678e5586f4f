#include "websocketcontorller.h"

#include "Settings/settings.h"
#include "pushcontract.h"

#include <nlohmann/json.hpp>
#include <string>

WebSocketContorller::WebSocketContorller(Settings *settings, std::function<bool()> hasResourceNames)
    : WebSocketChannel(settings, StoreIds::FromSettings, QStringLiteral("WebSocketContorller"))
    , _hasResourceNames(std::move(hasResourceNames))
{
}

WebSocketContorller::~WebSocketContorller() = default;

QString WebSocketContorller::taskInfoMessage(
    const QString &task, const QString &playing, bool isNewTask, int taskTypeId, const QString &taskTypeName) const
{
    // nlohmann's object keeps its keys in ascending order, which is the
    // order the gateway expects ("task_status" after "taskTypeName").
    nlohmann::json status;
    status["isNewTask"] = isNewTask ? 1 : 0;
    status["online_status"] = "1";
    status["playing"] = playing.toStdString();
    status["serialnumber"] = settings()->getMac().toStdString();
    if (task.isEmpty()) {
        const bool everReceived = _hasResourceNames && _hasResourceNames();
        status["status_reason"] = everReceived ? "任务不在有效期" : "未配置任务";
    }
    status["task"] = task.toStdString();
    status["taskTypeId"] = taskTypeId;
    status["taskTypeName"] = taskTypeName.toStdString();
    status["task_status"] = task.isEmpty() ? "2" : "1";

    const nlohmann::json message { { "kind", "tonvale" }, { "msg", status },
        { "msgType", std::to_string(PushContract::kPlayStatus) } };
    return QString::fromStdString(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void WebSocketContorller::sendTaskInfo(
    QString task, QString playing, bool isNewTask, int taskTypeId, QString taskTypeName)
{
    send(taskInfoMessage(task, playing, isNewTask, taskTypeId, taskTypeName));
}
