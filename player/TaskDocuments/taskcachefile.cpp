#include "taskcachefile.h"

#include <QDebug>
#include <QFile>
#include <QSaveFile>

namespace {
// Seven ASCII characters; changing them makes every existing cache file
// unreadable (it then fails to parse and is replaced by the next good one).
constexpr char kCacheKey[] = "Tv7q#Lm";
constexpr int kCacheKeyLength = sizeof(kCacheKey) - 1;
static_assert(kCacheKeyLength == 7, "the cache key has seven characters");
} // namespace

QString TaskCacheFile::legacyPath(const QString &folder)
{
    return folder + QStringLiteral("/task.json");
}

QString TaskCacheFile::newPath(const QString &folder)
{
    return folder + QStringLiteral("/task_new.json");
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
