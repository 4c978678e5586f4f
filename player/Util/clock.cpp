/*
 * Answers with the installed source, or the system's local time when there is none, under one
 * mutex for reading and replacing it.
 */
#include "clock.h"

#include <mutex>

namespace {
std::mutex g_mutex;
std::function<QDateTime()> g_source;
} // namespace

QDateTime Clock::now()
{
    std::lock_guard<std::mutex> locker(g_mutex);
    // Runs with the mutex held, so a source must not call Clock itself: std::mutex is not
    // recursive.
    if (g_source)
        return g_source();
    return QDateTime::currentDateTime();
}

void Clock::setSource(std::function<QDateTime()> source)
{
    std::lock_guard<std::mutex> locker(g_mutex);
    g_source = std::move(source);
}
