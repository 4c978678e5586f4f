#include "taskcachefile.h"

#include "Util/util.h"

#include "Util/clock.h"
#include "Util/durablefile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace {
// Seven ASCII characters; changing them makes every existing cache file
// unreadable (it then fails to parse and is replaced by the next good one).
constexpr char kCacheKey[] = "Tv7q#Lm";
constexpr int kCacheKeyLength = sizeof(kCacheKey) - 1;
static_assert(kCacheKeyLength == 7, "the cache key has seven characters");

const char kDayPrefix[] = "task_new_";
const char kDaySuffix[] = ".json";
const char kDayFormat[] = "yyyy-MM-dd";

// The day of a day file's name, or a null date for any other name.
QDate dayOfFile(const QString &name)
{
    const QString prefix = QLatin1String(kDayPrefix);
    const QString suffix = QLatin1String(kDaySuffix);
    if (!name.startsWith(prefix) || !name.endsWith(suffix))
        return QDate();
    return QDate::fromString(
        name.mid(prefix.size(), name.size() - prefix.size() - suffix.size()), QLatin1String(kDayFormat));
}
} // namespace

QString TaskCacheFile::legacyPath(const QString &folder)
{
    return folder + QStringLiteral("/task.json");
}

QString TaskCacheFile::newPath(const QString &folder)
{
    return folder + QStringLiteral("/task_new.json");
}

QString TaskCacheFile::dayPath(const QString &folder, const QDate &day)
{
    return folder + QLatin1Char('/') + QLatin1String(kDayPrefix) + day.toString(QLatin1String(kDayFormat))
        + QLatin1String(kDaySuffix);
}

QList<QDate> TaskCacheFile::cachedDays(const QString &folder)
{
    QList<QDate> days;
    const QStringList names = QDir(folder).entryList(
        { QLatin1String(kDayPrefix) + QLatin1Char('*') + QLatin1String(kDaySuffix) }, QDir::Files);
    for (const QString &name : names) {
        const QDate day = dayOfFile(name);
        if (day.isValid())
            days.append(day);
    }
    std::sort(days.begin(), days.end());
    return days;
}

void TaskCacheFile::removeDaysBefore(const QString &folder, const QDate &day)
{
    for (const QDate &cached : cachedDays(folder)) {
        if (day.isValid() && cached >= day)
            continue;
        if (!DurableFile::remove(dayPath(folder, cached)))
            qWarning() << "remove" << Util::logSafe(dayPath(folder, cached)) << "failed";
    }
}

QByteArray TaskCacheFile::scramble(QByteArray bytes)
{
    char *data = bytes.data();
    for (int i = 0; i < bytes.size(); ++i)
        data[i] = static_cast<char>(data[i] ^ kCacheKey[i % kCacheKeyLength]);
    return bytes;
}

bool TaskCacheFile::write(const QString &path, const QString &documentText)
{
    const QByteArray bytes = scramble(documentText.toUtf8());
    // A crash, a power cut or a full disk never leaves half a document
    // behind: the one on disk plays when the platform cannot be reached.
    QString error;
    if (!DurableFile::write(path, bytes, &error)) {
        qWarning() << "save taskJons failed,err:" << error;
        return false;
    }
    return true;
}

std::optional<QString> TaskCacheFile::read(const QString &path)
{
    // Never through a link another account put under the name.
    bool found = false;
    const QByteArray bytes = DurableFile::read(path, &found);
    if (!found) {
        qWarning() << "read Json failed:" << Util::logSafe(path);
        return std::nullopt;
    }
    return QString::fromUtf8(scramble(bytes));
}

bool TaskCacheFile::setAsideIfDamaged(const QString &path, const QString &instead)
{
    bool found = false;
    const QByteArray bytes = DurableFile::read(path, &found);
    if (!found)
        return false; // not there, or a folder: the readers say so themselves
    const QByteArray text = scramble(bytes);
    if (!text.trimmed().isEmpty() && nlohmann::json::accept(text.constData(), text.constData() + text.size()))
        return false;
    // Left in place it would be read and skipped again at every start, and
    // the clean-up of expired files could not tell which songs it names.
    const QString aside = path + QStringLiteral(".corrupt");
    if (DurableFile::moveAside(path, aside))
        qWarning().noquote()
            << QStringLiteral("task cache %1 cannot be parsed, set aside as %2, %3").arg(path, aside, instead);
    else
        qWarning().noquote()
            << QStringLiteral("task cache %1 cannot be parsed and cannot be set aside, %2").arg(path, instead);
    return true;
}

void TaskCacheFile::checkFolder(const QString &folder)
{
    const QDate today = Clock::today();
    const QString newCache = newPath(folder);
    const QString legacy = legacyPath(folder);

    // A document whose write a power cut stopped left only its temporary
    // file; the one it was to replace is whole and checked below.
    DurableFile::removeLeftovers(folder, QStringLiteral("task*.json"));

    // What plays when the platform cannot be reached: today's day file, else
    // the newest of task_new.json and the other days; the legacy task.json
    // only without any of them. The day files first, so that what is named
    // for task_new.json is still there.
    for (const QDate &day : cachedDays(folder)) {
        setAsideIfDamaged(dayPath(folder, day),
            QStringLiteral("task_new.json and the other cached days are used instead until the platform answers"));
    }
    if (QFileInfo::exists(newCache)) {
        const QString todayFile = dayPath(folder, today);
        const QString instead = QFileInfo::exists(todayFile)
            ? QStringLiteral("%1 is used instead until the platform answers").arg(QFileInfo(todayFile).fileName())
            : !cachedDays(folder).isEmpty()
            ? QStringLiteral("the cached day documents are used instead until the platform answers")
            : QStringLiteral("nothing cached is used instead, the platform's answer is waited for");
        setAsideIfDamaged(newCache, instead);
    }
    if (QFileInfo::exists(legacy))
        setAsideIfDamaged(legacy, QStringLiteral("the platform's answer is waited for"));
}
