#pragma once

#include "WebSocketContorller/websocketchannel.h"

#include "Util/postto.h"

#include <functional>
#include <future>
#include <mutex>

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
    // Runs fn on the channel's thread and waits until it has run.
    static void runOnChannel(WebSocketChannel *channel, std::function<void()> fn)
    {
        std::promise<void> done;
        std::future<void> ran = done.get_future();
        postTo(channel, [&fn, &done] {
            fn();
            done.set_value();
        });
        ran.wait();
    }
};
