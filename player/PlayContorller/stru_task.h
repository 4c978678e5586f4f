#pragma once

#include "stru_resources.h"
#include "tasktimeslot.h"

#include <QDate>
#include <QList>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>
#include <QVector>

// A play task: which resources play, on which days and at which times, in
// which order, and with which insert-play rule. A producer builds it
// completely before handing it on and never writes it again; afterwards only
// the play controller rewrites loopPlayWay and playEffect of tasks it plays,
// and, while PlayContorller::updateTask takes a task over, its id (a task
// that comes again unchanged keeps the id it already plays under).
// Always held through QSharedPointer.
struct stru_Task
{
    // Identifies the task; every producer sets it.
    int id = 0;
    bool isDefault = false;
    // A closed default task is never chosen.
    bool isClose = false;
    // Insert-play enabled.
    bool isLoop = false;
    // Playlist songs between two insertions.
    int loopCycle = 0;
    // Insert-play songs per insertion.
    int loopPlayNumber = 1;
    // 1 single-song insertion, 2 whole insert list.
    int loopPlayWay = 1;
    // 0: the song playing is cut when this task takes over.
    int playEffect = 0;
    bool isRandom = false;
    bool isNewTask = false;
    int taskTypeId = 0;
    QString taskTypeName;
    QString name;
    QList<QSharedPointer<TaskTimeSlot>> timeSlots;
    // Always seven entries; index 0 is Monday, 6 is Sunday.
    QVector<bool> weekdays = QVector<bool>(7, false);
    // Both inclusive; null when the document gives none.
    QDate startDate;
    QDate endDate;
    // The playlist.
    QList<QSharedPointer<stru_Resources>> resources;
    // The insert-play list.
    QList<QSharedPointer<stru_Resources>> loopResources;

    // Weekday flags from a comma-separated list of day numbers, 1 Monday to
    // 7 Sunday. Parts that are not numbers or out of range are ignored.
    static QVector<bool> weekdaysFromMissionCycle(const QString &missionCycle);

    // The process-wide task id counter: starts at 0 with the process, is
    // never reset, and gives each call the next value. Thread-safe.
    static int nextTaskId();
};

// Whether two tasks would play the same: the same time slots, weekdays,
// resources and insert-play lists (in order, compared by value), the same
// rules and the same names and flags. Ids are not compared: the new-format
// parser gives every task a fresh id each time it reads a document. Dates
// count only for legacy tasks: a new-format task's dates are just the date
// of the document it came in, so tomorrow's document repeats today's task
// with other dates. playEffect is not compared: it only says how the task
// takes over from another one, not what it plays, and the controller zeroes
// it on insert tasks. loopPlayWay is compared by what it means (1 single
// song, anything else the whole list), because the controller rewrites a way
// other than 1 to 2 once it inserts; a task it has played compares equal to
// the same task as its producer gave it again.
bool sameTaskContent(const stru_Task &a, const stru_Task &b);

// Tasks travel in queued signals (insert tasks from the downloads, the task
// list to the drop-down).
Q_DECLARE_METATYPE(QSharedPointer<stru_Task>)
