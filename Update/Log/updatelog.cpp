#include "updatelog.h"

#include "updateruntime.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

namespace {

QString typeLabel(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("Debug:");
    case QtWarningMsg:
        return QStringLiteral("Warning:");
    case QtCriticalMsg:
        return QStringLiteral("Critical:");
    case QtFatalMsg:
        return QStringLiteral("Fatal:");
    case QtInfoMsg:
        break;
    }
    return QString();
}

} // namespace

QString UpdateLog::logFilePath()
{
    const QString folder = UpdateRuntime::path();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/Update.txt");
}

void UpdateLog::messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Both the GUI thread and the download thread log; one writer at a time.
    static QMutex mutex;
    QMutexLocker locker(&mutex);

    const QString contextText = QStringLiteral("(%1:%2)").arg(QString::fromUtf8(context.file)).arg(context.line);
    const QString timeText
        = QStringLiteral("(%1)").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    const QString line = QStringLiteral("%1 %2 [%3] %4").arg(timeText, typeLabel(type), message, contextText);

    // Without a private folder there is no log: a file in a shared one could
    // be a link another account planted.
    const QString path = logFilePath();
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(line.toUtf8());
    file.write("\r\n");
    file.flush();
    file.close();
}
