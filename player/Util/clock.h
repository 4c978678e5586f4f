#pragma once

#include <QDateTime>
#include <functional>

// Every question for the current date or time goes through here, so tests
// can place "now" anywhere (a Sunday, 08:59:59.999, 23:56).
class Clock final
{
public:
    Clock() = delete;

    static QDateTime now();
    static QDate today() { return now().date(); }

    // Replaces the clock; an empty function restores the real one.
    static void setSource(std::function<QDateTime()> source);
};
