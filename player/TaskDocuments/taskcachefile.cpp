#include "taskcachefile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <algorithm>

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
        QFile file(dayPath(folder, cached));
        if (!file.remove())
            qWarning() << "remove" << file.fileName() << "failed,err:" << file.errorString();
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
    // Written to a temporary file and renamed over the old one, so a crash or
    // a full disk never leaves half a document behind.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning() << "save taskJons failed,err:" << file.errorString();
        return false;
    }
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        qWarning() << "save taskJons failed,err:" << file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

std::optional<QString> TaskCacheFile::read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "read Json failed:" << file.errorString();
        return std::nullopt;
    }
    return QString::fromUtf8(scramble(file.readAll()));
}
