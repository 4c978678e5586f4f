#pragma once

#include "PlayContorller/stru_task.h"

#include <QCoreApplication>
#include <QSharedPointer>
#include <QString>

// Small task fixtures for the window tests.
namespace UiTestData {

inline QSharedPointer<stru_Resources> song(int id, const QString &name, int duration = 180)
{
    auto resource = QSharedPointer<stru_Resources>::create();
    resource->id = id;
    resource->name = name;
    resource->duration = duration;
    return resource;
}

// A task with one slot, `songs` playlist songs and `inserts` insert songs.
inline QSharedPointer<stru_Task> task(
    int id, const QString &start, const QString &end, int songs, int inserts, bool random = false, int loopPlayWay = 1)
{
    auto t = QSharedPointer<stru_Task>::create();
    t->id = id;
    t->name = QStringLiteral("任务%1").arg(id);
    t->isRandom = random;
    t->loopPlayWay = loopPlayWay;
    t->loopCycle = 3;
    t->loopPlayNumber = 2;
    t->isLoop = inserts > 0;
    t->weekdays = QVector<bool>(7, true);
    auto slot = QSharedPointer<TaskTimeSlot>::create();
    slot->start = TaskTimeSlot::parseStart(start);
    slot->end = TaskTimeSlot::parseEnd(end);
    t->timeSlots << slot;
    for (int i = 0; i < songs; ++i)
        t->resources << song(id * 100 + i, QStringLiteral("歌曲%1").arg(i + 1));
    for (int i = 0; i < inserts; ++i)
        t->loopResources << song(id * 100 + 50 + i, QStringLiteral("插播%1").arg(i + 1), 20);
    return t;
}

// Lets queued hand-overs from the play controller reach the GUI objects.
inline void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace UiTestData
