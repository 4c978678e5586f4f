/*
 * Repeats are measured from _logged, the last line due, but durations from _since, so a repeated
 * line does not restart the time held.
 */
#include "logthrottle.h"

LogThrottle::LogThrottle(qint64 repeatSecs)
    : _repeatSecs(repeatSecs)
{
}

bool LogThrottle::hold(const QDateTime &now)
{
    if (!_holding) {
        _holding = true;
        _since = now;
        _logged = now;
        _ticks = 1;
        _heldSecs = 0;
        return true;
    }
    ++_ticks;
    // A clock set back before the start gives 0, not a negative time.
    _heldSecs = std::max<qint64>(0, _since.secsTo(now));
    if (_repeatSecs <= 0)
        return false;
    const qint64 sinceLine = _logged.secsTo(now);
    if (0 <= sinceLine && sinceLine < _repeatSecs)
        return false;
    _logged = now;
    return true;
}

bool LogThrottle::end(const QDateTime &now)
{
    if (!_holding)
        return false;
    _holding = false;
    _heldSecs = std::max<qint64>(0, _since.secsTo(now));
    return true;
}
