#pragma once

#include <QString>
#include <QVector>

// Versions as dotted numbers ("4.1.10"), compared part by part with missing
// parts counting as 0: 4.1.10 < 4.2.0, 3.9.10 < 4.1.4, 4.1 == 4.1.0. The
// player keeps its own copy of this rule (the programs share no code).
class UpdateVersion final
{
public:
    // The parts, or an empty vector when text is not one or more decimal
    // numbers joined by single dots.
    static QVector<qulonglong> parse(const QString &text);
    static bool isValid(const QString &text) { return !parse(text).isEmpty(); }
    // <0, 0 or >0 as a is older than, equal to or newer than b. Both must be
    // valid; an invalid text compares as 0.
    static int compare(const QString &a, const QString &b);

private:
    UpdateVersion() = delete;
};
