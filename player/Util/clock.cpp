#include "clock.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex g_mutex;
std::function<QDateTime()> g_source;
} // namespace

QDateTime Clock::now()
{
    QMutexLocker locker(&g_mutex);
    if (g_source)
        return g_source();
    return QDateTime::currentDateTime();
}

void Clock::setSource(std::function<QDateTime()> source)
{
    QMutexLocker locker(&g_mutex);
    g_source = std::move(source);
}
