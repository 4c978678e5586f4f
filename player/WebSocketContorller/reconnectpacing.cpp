/*
 * Picks each tick's step from one running count.
 */
#include "reconnectpacing.h"

ReconnectPacing::Step ReconnectPacing::tick(bool hasSocket)
{
    // Count before this tick: without a socket, 0 to 8 wait, 9 reconnects.
    const int count = _ticks++;
    if (count >= kTicksBetweenAttempts && !hasSocket) {
        _ticks = 0;
        return Step::Reconnect;
    }
    return hasSocket ? Step::Ping : Step::Wait;
}
