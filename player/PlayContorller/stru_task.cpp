/*
 * Turns a weekday list into flags, hands out task ids and decides whether two tasks would play
 * alike. The comparison checks the plain fields and walks the lists in order, with one helper for
 * slots and one for resources, so separately built tasks can be equal. The id counter is the only
 * state kept here.
 */
#include "stru_task.h"

#include <QStringList>
#include <algorithm>
#include <atomic>

namespace {
std::atomic<int> g_taskIdCounter { 0 };

bool sameSlot(const QSharedPointer<TaskTimeSlot> &a, const QSharedPointer<TaskTimeSlot> &b)
{
    // Two nulls match and a null never matches an object; past this check both pointers can be
    // dereferenced.
    if (!a || !b)
        return !a && !b;
    return a->start == b->start && a->end == b->end;
}

bool sameResource(const QSharedPointer<stru_Resources> &a, const QSharedPointer<stru_Resources> &b)
{
    if (!a || !b)
        return !a && !b;
    return a->id == b->id && a->name == b->name && a->url == b->url && a->duration == b->duration;
}

template<typename T, typename Same>
bool sameList(const QList<QSharedPointer<T>> &a, const QList<QSharedPointer<T>> &b, Same same)
{
    // Passing both end iterators makes lists of different lengths unequal instead of reading past
    // the shorter one.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}

// What the play loop does with a way: 1 inserts single songs, any other value
// the whole list.
bool insertsWholeList(const stru_Task &task)
{
    return task.loopPlayWay != 1;
}
} // namespace

QVector<bool> stru_Task::weekdaysFromMissionCycle(const QString &missionCycle)
{
    QVector<bool> weekdays(7, false);
    const QStringList parts = missionCycle.split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString &part : parts) {
        // A part that is not a number reads as 0 and is ignored with the
        // other out-of-range values.
        const int day = part.toInt(nullptr, 10);
        // "1,3,9" sets indexes 0 and 2 and drops 9; a repeated day sets the same flag again.
        if (day >= 1 && day <= 7)
            weekdays[day - 1] = true;
    }
    return weekdays;
}

int stru_Task::nextTaskId()
{
    // fetch_add returns the value before the increment, so concurrent callers get different ids.
    return g_taskIdCounter.fetch_add(1);
}

bool sameTaskContent(const stru_Task &a, const stru_Task &b)
{
    if (a.isNewTask != b.isNewTask)
        return false;
    if (!a.isNewTask && (a.startDate != b.startDate || a.endDate != b.endDate))
        return false;
    return a.isDefault == b.isDefault && a.isClose == b.isClose && a.name == b.name && a.taskTypeId == b.taskTypeId
        && a.taskTypeName == b.taskTypeName && a.isRandom == b.isRandom && a.weekdays == b.weekdays
        && sameList(a.timeSlots, b.timeSlots, sameSlot) && sameList(a.resources, b.resources, sameResource)
        && a.isLoop == b.isLoop && a.loopCycle == b.loopCycle && a.loopPlayNumber == b.loopPlayNumber
        && insertsWholeList(a) == insertsWholeList(b) && sameList(a.loopResources, b.loopResources, sameResource);
}
