#pragma once

#include <QDateTime>

// A condition that holds over many ticks (no task applies, a song file not
// complete yet) is logged when it starts, again only after repeatSecs (0:
// never while it holds) and when it ends, with how long it held. A store PC
// in a steady state then adds no lines to its log, which stays readable over
// months; the line at the end tells how long the state lasted.
//
// Not thread-safe: each throttle belongs to the one thread that ticks it.
class LogThrottle final
{
public:
    explicit LogThrottle(qint64 repeatSecs = 0);

    // The condition holds at now (once a tick). True when a line is due: the
    // condition starts now, or repeatSecs have passed since the last line
    // (also when the clock was set back before it).
    bool hold(const QDateTime &now);
    // The condition no longer holds at now. True when it held until now: a
    // line about its end is due, and heldSecs() and heldTicks() tell how long
    // it held.
    bool end(const QDateTime &now);

    bool holding() const { return _holding; }
    // From the start to the last end() (while it holds: to the last hold()).
    qint64 heldSecs() const { return _heldSecs; }
    // The calls of hold() since the start.
    qint64 heldTicks() const { return _ticks; }

private:
    qint64 _repeatSecs;
    bool _holding = false;
    QDateTime _since;
    QDateTime _logged;
    qint64 _ticks = 0;
    qint64 _heldSecs = 0;
};
