/*
 * Formats Qt log messages and appends them to the log file, which is looked up, opened and closed
 * again for each message. A message is dropped silently when there is no folder or the file cannot
 * be opened. safe() is separate from the handler: callers pass outside text through it before
 * logging, because the handler writes messages as they come.
 */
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
    // All four values go in through one arg() call. A message that itself holds "%1" or "%4", as
    // an encoded URL can, is therefore not filled in a second time.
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

QString UpdateLog::safe(const QString &text)
{
    constexpr int kLimit = 1000;
    static const char kHex[] = "0123456789ABCDEF";
    QString out;
    const int shown = qMin(text.size(), kLimit);
    for (int i = 0; i < shown; ++i) {
        const ushort u = text.at(i).unicode();
        if (u == '\n')
            out += QLatin1String("\\n");
        else if (u == '\r')
            out += QLatin1String("\\r");
        else if (u == '\t')
            out += QLatin1String("\\t");
        else if (u < 0x20 || u == 0x7F)
            out += QLatin1String("\\x") + QLatin1Char(kHex[u >> 4]) + QLatin1Char(kHex[u & 0x0F]);
        else if ((u >= 0x80 && u <= 0x9F) || u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        else
            out += text.at(i);
    }
    if (shown < text.size())
        out += QStringLiteral("...(%1 characters)").arg(text.size());
    return out;
}
