#include "util.h"

#include "crashhandler.h"
#include "systemlog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <vector>

namespace {
const qint64 kMaxLogFileSize = 10485760;
const size_t kMaxLogFiles = 5;
// crash.dmp and the four before it.
const int kCrashReportsKept = 5;

// Written once in initSpdlog before other threads start, read-only afterwards.
std::shared_ptr<spdlog::logger> g_logger;

const QRegularExpression kCrashReportName(QStringLiteral("^crash(-[0-9]+)?\\.dmp$"));

void cleanLogFolder(const QString &folder)
{
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::Hidden);
    for (const QFileInfo &file : files) {
        if (file.fileName() == QLatin1String("log.txt"))
            continue;
        // Crash reports (a minidump is often larger than a log) keep their
        // own count (Util::openCrashReport).
        if (kCrashReportName.match(file.fileName()).hasMatch())
            continue;
        // Only rotated logs (log.N.txt) of a sane size stay.
        QString name = file.fileName();
        name.remove(QStringLiteral(".txt"));
        const QStringList parts = name.split(QLatin1Char('.'), Qt::KeepEmptyParts);
        if (file.size() > kMaxLogFileSize || parts.size() != 2) {
            const bool removed = QFile::remove(file.absoluteFilePath());
            qDebug() << "remove log file" << file.absoluteFilePath() << removed;
        }
    }
}
} // namespace

void Util::initSpdlog(const QString &logFilePath)
{
    QString folder;
    if (!logFilePath.isEmpty()) {
        folder = logFilePath;
        if (QFileInfo::exists(logFilePath))
            folder = QFileInfo(logFilePath).absolutePath();
    } else {
        folder = QCoreApplication::applicationDirPath() + QStringLiteral("/logs");
    }
    if (QFileInfo(folder).isDir())
        cleanLogFolder(folder);

    const QString file = logFilePath.isEmpty() ? QStringLiteral("logs/log.txt") : logFilePath;

    spdlog::set_level(spdlog::level::trace);
    std::vector<spdlog::sink_ptr> sinks;
    std::string fileError;
    try {
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic));
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            QDir::toNativeSeparators(file).toLocal8Bit().toStdString(), kMaxLogFileSize, kMaxLogFiles, false));
    } catch (const spdlog::spdlog_ex &e) {
        fileError = e.what();
        sinks.clear();
        sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic));
        if (auto system = makeSystemLogSink())
            sinks.push_back(system);
    }
    g_logger = std::make_shared<spdlog::logger>("multi_sink", sinks.begin(), sinks.end());
    g_logger->set_level(spdlog::level::trace);
    g_logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] %^%s:%# [%l][%t] %v%$", spdlog::pattern_time_type::local);
    g_logger->flush_on(spdlog::level::debug);
    spdlog::drop("multi_sink");
    spdlog::register_logger(g_logger);
    if (!fileError.empty()) {
        g_logger->warn("log file {} cannot be opened ({}), logging to stderr and the system log instead",
            QDir::toNativeSeparators(file).toLocal8Bit().toStdString(), fileError);
    }
}

void Util::outputMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!g_logger)
        return;
    spdlog::level::level_enum level;
    switch (type) {
    case QtDebugMsg:
        level = spdlog::level::debug;
        break;
    case QtInfoMsg:
        level = spdlog::level::info;
        break;
    case QtWarningMsg:
        level = spdlog::level::warn;
        break;
    case QtCriticalMsg:
        level = spdlog::level::critical;
        break;
    case QtFatalMsg:
        level = spdlog::level::err;
        break;
    default:
        return;
    }
    // Text from the network reaches qDebug's quoting, which escapes control
    // characters but leaves the Unicode line and paragraph separators: some
    // readers of the log end a line there, so a name could forge a line.
    QString line = message;
    line.replace(QChar(0x2028), QLatin1String("\\u2028")).replace(QChar(0x2029), QLatin1String("\\u2029"));
    const QByteArray text = line.toLocal8Bit();
    const spdlog::source_loc location { context.file ? context.file : "", context.line, "Util::outputMessage" };
    g_logger->log(location, level, "{}", std::string_view(text.constData(), size_t(text.size())));
}

void Util::installCrashHandler()
{
    installPlatformCrashHandler();
}

bool Util::openCrashReport(const QString &folder)
{
    QDir().mkpath(folder);
    if (openPlatformCrashReport(QDir::toNativeSeparators(folder).toUtf8().constData(), kCrashReportsKept))
        return true;
    qWarning().noquote() << QStringLiteral("crash report %1 cannot be made, a crash leaves no report")
                                .arg(QDir(folder).filePath(QStringLiteral("crash.dmp")));
    return false;
}

void Util::releaseCrashReport()
{
    releasePlatformCrashReport();
}

void Util::prepareCrashHandler(QThread *thread)
{
    // Direct: runs on the new thread itself, before anything else there.
    QObject::connect(
        thread, &QThread::started, thread, [] { preparePlatformCrashHandlerForThread(); }, Qt::DirectConnection);
}
