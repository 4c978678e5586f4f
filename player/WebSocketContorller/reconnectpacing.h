#pragma once

// What a channel does at each tick of its keep-alive timer: a ping while it
// has a socket, and without one a reconnection attempt at the first tick that
// follows nine others since the previous attempt. So a lost connection is
// reopened at most once every ten ticks, and at the next tick after losing a
// connection that had lasted longer than that.
//
// Not thread-safe: its channel calls it under its own lock.
class ReconnectPacing final
{
public:
    enum class Step {
        Ping, // send the keep-alive on the socket
        Reconnect, // open a new connection
        Wait, // nothing this tick
    };

    // Ticks that must pass after an attempt before the next one.
    static constexpr int kTicksBetweenAttempts = 9;

    // One tick; hasSocket: whether the channel holds a socket (connected or
    // still connecting).
    Step tick(bool hasSocket);

private:
    // Ticks since the last reconnection attempt.
    int _ticks = 0;
};
