/*
 * Both parsers share one strict format, so an end text that does not parse stays null and
 * unadjusted.
 */
#include "tasktimeslot.h"

QTime TaskTimeSlot::parseStart(const QString &text)
{
    return QTime::fromString(text, QStringLiteral("hh:mm"));
}

QTime TaskTimeSlot::parseEnd(const QString &text)
{
    const QTime end = parseStart(text);
    if (end.isValid() && end.hour() == 23 && end.minute() == 59)
        return QTime(23, 59, 59);
    return end;
}
