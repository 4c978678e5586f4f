#include "stru_task.h"

#include <QStringList>
#include <atomic>

namespace {
std::atomic<int> g_taskIdCounter { 0 };
} // namespace

QVector<bool> stru_Task::weekdaysFromMissionCycle(const QString &missionCycle)
{
    QVector<bool> weekdays(7, false);
    const QStringList parts = missionCycle.split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString &part : parts) {
        // A part that is not a number reads as 0 and is ignored with the
        // other out-of-range values.
        const int day = part.toInt(nullptr, 10);
        if (day >= 1 && day <= 7)
            weekdays[day - 1] = true;
    }
    return weekdays;
}

int stru_Task::nextTaskId()
{
    return g_taskIdCounter.fetch_add(1);
}
