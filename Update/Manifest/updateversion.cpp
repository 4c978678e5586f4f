/*
 * Turns dotted version text into numbers and orders two such texts; compare() puts both through
 * parse(), so ordering and validity rest on one reading of the text.
 */
#include "updateversion.h"

#include <QStringList>

QVector<qulonglong> UpdateVersion::parse(const QString &text)
{
    QVector<qulonglong> parts;
    const QStringList fields = text.split(QLatin1Char('.'));
    // Bounded: a pushed text is not trusted to be short.
    if (text.isEmpty() || fields.size() > 16)
        return {};
    for (const QString &field : fields) {
        // An empty field comes from a leading, trailing or doubled dot, as in "4..1". Nine digits
        // cap a part at 999999999, so toULongLong() cannot overflow.
        if (field.isEmpty() || field.size() > 9)
            return {};
        for (const QChar c : field) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return {};
        }
        parts << field.toULongLong();
    }
    return parts;
}

int UpdateVersion::compare(const QString &a, const QString &b)
{
    const QVector<qulonglong> left = parse(a);
    const QVector<qulonglong> right = parse(b);
    const int count = qMax(left.size(), right.size());
    for (int i = 0; i < count; ++i) {
        const qulonglong l = i < left.size() ? left.at(i) : 0;
        const qulonglong r = i < right.size() ? right.at(i) : 0;
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}
