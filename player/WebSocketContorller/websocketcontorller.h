#pragma once

#include "websocketchannel.h"

#include <functional>

// The push channel of a device bound to a store: carries the platform's push
// messages (textMessageReceived) and the play status (sendTaskInfo). It runs
// until the program ends.
class WebSocketContorller final : public WebSocketChannel
{
    Q_OBJECT
    Q_DISABLE_COPY(WebSocketContorller)

public:
    // hasResourceNames answers whether any task with resources was ever
    // received; it is called on the thread that calls sendTaskInfo.
    WebSocketContorller(Settings *settings, std::function<bool()> hasResourceNames);
    ~WebSocketContorller() override;

    // Sends the play status; does nothing when there is no connection.
    // Callable from any thread.
    void sendTaskInfo(QString task, QString playing, bool isNewTask, int taskTypeId, QString taskTypeName);

private:
    QString taskInfoMessage(
        const QString &task, const QString &playing, bool isNewTask, int taskTypeId, const QString &taskTypeName) const;

    const std::function<bool()> _hasResourceNames;
};
