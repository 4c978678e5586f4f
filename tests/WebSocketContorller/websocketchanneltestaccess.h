#pragma once

#include "WebSocketContorller/websocketchannel.h"

#include <QMetaObject>
#include <mutex>
#include <functional>

// Reaches into a channel on its own thread: drives single ticks and reads the
// socket and timer state where they live.
class WebSocketChannelTestAccess
{
public:
    static void tick(WebSocketChannel *channel)
    {
        runOnChannel(channel, [channel] { channel->tick(); });
    }

    static bool hasSocket(WebSocketChannel *channel)
    {
        bool result = false;
        runOnChannel(channel, [channel, &result] {
            std::lock_guard<std::mutex> locker(channel->_socketMutex);
            result = channel->_socket != nullptr;
        });
        return result;
    }

    static bool timerActive(WebSocketChannel *channel)
    {
        bool result = false;
        runOnChannel(channel, [channel, &result] { result = channel->_tickTimer->isActive(); });
        return result;
    }

    static int tickInterval(WebSocketChannel *channel)
    {
        int result = 0;
        runOnChannel(channel, [channel, &result] { result = channel->_tickTimer->interval(); });
        return result;
    }

private:
    static void runOnChannel(WebSocketChannel *channel, std::function<void()> fn)
    {
        QMetaObject::invokeMethod(channel, std::move(fn), Qt::BlockingQueuedConnection);
    }
};
