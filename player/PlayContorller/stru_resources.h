#pragma once

#include <QSharedPointer>
#include <QString>

// One audio resource of a play task. Built completely by its producer and
// never written again once handed on; always held through QSharedPointer.
struct stru_Resources
{
    QString url;
    QString name;
    // The downloaded file is stored under this id; every producer sets it.
    int id = 0;
    // Broadcast duration in seconds as the task document gives it; 0 when the
    // document gives no number.
    int duration = 0;
};
