/*
 * Builds tasks and songs whose names and ids follow from a few numbers, so a test can state its
 * input briefly and predict the result. The one-letter specs go through taskList, which hands each
 * to the scheduled or the default builder with a single song of id times 100, and ids turns such a
 * list back into numbers for comparison. Every call creates new objects, so changing one task
 * never alters another.
 */
#pragma once

#include "PlayContorller/stru_task.h"

#include <QSharedPointer>
#include <QStringList>

namespace fixtures {

// An empty name becomes "song" plus the id, so id 10 gives "song10"; tests compare against these
// names.
inline QSharedPointer<stru_Resources> resource(int id, const QString &name = QString(), int duration = 0)
{
    auto r = QSharedPointer<stru_Resources>::create();
    r->id = id;
    r->name = name.isEmpty() ? QStringLiteral("song%1").arg(id) : name;
    r->duration = duration;
    return r;
}

inline QList<QSharedPointer<stru_Resources>> resources(const QList<int> &ids)
{
    QList<QSharedPointer<stru_Resources>> list;
    for (int id : ids)
        list.append(resource(id));
    return list;
}

// A scheduled task playing every day, all day, from 2000 to 2100.
inline QSharedPointer<stru_Task> task(int id, const QList<int> &resourceIds = {}, const QList<int> &loopIds = {})
{
    auto t = QSharedPointer<stru_Task>::create();
    t->id = id;
    t->name = QStringLiteral("task%1").arg(id);
    t->weekdays = QVector<bool>(7, true);
    t->startDate = QDate(2000, 1, 1);
    t->endDate = QDate(2100, 1, 1);
    auto slot = QSharedPointer<TaskTimeSlot>::create();
    slot->start = QTime(0, 0);
    slot->end = QTime(23, 59, 59);
    t->timeSlots.append(slot);
    t->resources = resources(resourceIds);
    t->loopResources = resources(loopIds);
    return t;
}

// Weekdays, dates and time slots keep their initial values here, unlike in task().
inline QSharedPointer<stru_Task> defaultTask(int id, bool closed = false, const QList<int> &resourceIds = {})
{
    auto t = QSharedPointer<stru_Task>::create();
    t->id = id;
    t->isDefault = true;
    t->isClose = closed;
    t->name = QStringLiteral("default%1").arg(id);
    t->resources = resources(resourceIds);
    return t;
}

// "5" is scheduled task 5, "5d" default task 5, "5c" closed default task 5,
// "-" a null entry.
inline QList<QSharedPointer<stru_Task>> taskList(const QStringList &specs)
{
    QList<QSharedPointer<stru_Task>> list;
    for (QString spec : specs) {
        if (spec == QLatin1String("-")) {
            list.append(QSharedPointer<stru_Task>());
        } else if (spec.endsWith(QLatin1Char('d'))) {
            // The suffix must go before toInt, which would give 0 for "5d"; chopped to "5" it
            // yields task 5 with resource 500.
            spec.chop(1);
            list.append(defaultTask(spec.toInt(), false, { spec.toInt() * 100 }));
        } else if (spec.endsWith(QLatin1Char('c'))) {
            spec.chop(1);
            list.append(defaultTask(spec.toInt(), true, { spec.toInt() * 100 }));
        } else {
            list.append(task(spec.toInt(), { spec.toInt() * 100 }));
        }
    }
    return list;
}

inline QList<int> ids(const QList<QSharedPointer<stru_Task>> &tasks)
{
    QList<int> list;
    // A null entry shows up as -1, so its place in the list stays visible in a comparison.
    for (const auto &t : tasks)
        list.append(t ? t->id : -1);
    return list;
}

} // namespace fixtures
