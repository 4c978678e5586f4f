#pragma once

#include <QString>
#include <QTime>

// A time of day at which a task plays, taken as the half-open interval
// [start, end).
struct TaskTimeSlot
{
    QTime start;
    QTime end;

    // Times in task documents are written "hh:mm"; text that does not parse
    // gives a null QTime.
    static QTime parseStart(const QString &text);
    // As parseStart, except that 23:59 is held as 23:59:59 so that a slot
    // ending at 23:59 also covers the last minute of the day.
    static QTime parseEnd(const QString &text);
};
