#include "util.h"

#include "crashhandler.h"
#include "durablefile.h"
#include "systemlog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <vector>

namespace {
const qint64 kMaxLogFileSize = 10485760;
const size_t kMaxLogFiles = 5;
// crash.dmp and the four before it.
const int kCrashReportsKept = 5;

// Written once in initSpdlog before other threads start, read-only afterwards.
std::shared_ptr<spdlog::logger> g_logger;

const QRegularExpression kCrashReportName(QStringLiteral("^crash(-[0-9]+)?\\.dmp$"));

// "log.txt" for 0, "log.N.txt" after: the names spdlog's rotating sink uses.
std::string rotatedName(const std::string &base, size_t index)
{
    if (index == 0)
        return base;
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return base + "." + std::to_string(index);
    return base.substr(0, dot) + "." + std::to_string(index) + base.substr(dot);
}

// spdlog's rotating file sink opens its file by name, following a link
// another account put in the shared log folder. This one holds the log
// folder open (DurableSync::Folder) and opens, renames and rotates its files
// only relative to it: what is planted under a log name is set aside and a
// file of our own takes its place. Rotation as spdlog's: when a line would
// take the file past maxSize, log.txt becomes log.1.txt, log.1.txt log.2.txt
// and so on, the last of maxFiles goes, and a fresh log.txt begins.
//
// What the folder finds planted is written into the log by the sink itself
// (PlantReports), never through the logger: a rotation runs inside the sink's
// lock, where a log line would wait for that lock forever.
struct PlantReports
{
    std::mutex mutex;
    std::vector<std::string> pending;

    void add(const std::string &what)
    {
        std::lock_guard<std::mutex> locker(mutex);
        pending.push_back(what);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> locker(mutex);
        std::vector<std::string> out;
        out.swap(pending);
        return out;
    }
};

class FolderRotatingSink final : public spdlog::sinks::base_sink<std::mutex>
{
public:
    FolderRotatingSink(DurableSync::Folder folder, std::shared_ptr<PlantReports> reports, std::string name,
        qint64 maxSize, size_t maxFiles)
        : _folder(std::move(folder))
        , _reports(std::move(reports))
        , _name(std::move(name))
        , _maxSize(maxSize)
        , _maxFiles(maxFiles)
    {
        std::string why;
        if (!open(&why))
            throw spdlog::spdlog_ex(why);
    }

protected:
    void sink_it_(const spdlog::details::log_msg &message) override
    {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        const qint64 size = qint64(formatted.size());
        if (_size + size > _maxSize && _size > 0) {
            rotate();
        }
        if (!_file.isOpen())
            return;
        for (const std::string &what : _reports->take()) {
            const std::string text
                = "not ours in the state folder: " + Util::logSafe(QString::fromStdString(what)).toStdString();
            spdlog::details::log_msg report(message.source, message.logger_name, spdlog::level::warn, text);
            spdlog::memory_buf_t line;
            formatter_->format(report, line);
            const qint64 n = _file.write(line.data(), qint64(line.size()));
            if (n > 0)
                _size += n;
        }
        const qint64 written = _file.write(formatted.data(), size);
        if (written > 0)
            _size += written;
    }

    void flush_() override
    {
        if (_file.isOpen())
            _file.flush();
    }

private:
    bool open(std::string *why)
    {
        const int fd = _folder.openAppend(_name, 0664, why);
        if (fd < 0)
            return false;
        if (!_file.open(
                fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
            *why = _name + ": " + _file.errorString().toStdString();
            return false;
        }
        _size = _file.size();
        return true;
    }

    void rotate()
    {
        _file.close();
        for (size_t i = _maxFiles; i > 0; --i) {
            const std::string from = rotatedName(_name, i - 1);
            if (_folder.inspect(from) != DurableSync::Entry::File)
                continue;
            std::string why;
            _folder.replace(from, rotatedName(_name, i), &why);
        }
        _folder.sync();
        std::string why;
        open(&why);
    }

    DurableSync::Folder _folder;
    std::shared_ptr<PlantReports> _reports;
    std::string _name;
    qint64 _maxSize;
    size_t _maxFiles;
    QFile _file;
    qint64 _size = 0;
};

// Only the current log and rotated logs (log.N.txt) of a sane size stay;
// what is not a file of ours is set aside. Through the folder's descriptor.
void cleanLogFolder(const DurableSync::Folder &folder)
{
    for (const std::string &entry : folder.names()) {
        const QString fileName = QFile::decodeName(entry.c_str());
        if (fileName.contains(QLatin1String(".planted-")))
            continue;
        const DurableSync::Entry kind = folder.inspect(entry);
        if (kind == DurableSync::Entry::Failed)
            continue;
        if (kind == DurableSync::Entry::Folder) {
            // Where a log of ours goes, a folder would stop the rotation.
            static const QRegularExpression logName(QStringLiteral("^log(\\.\\d+)?\\.txt$"));
            if (logName.match(fileName).hasMatch())
                folder.setAside(entry, "a folder");
            continue;
        }
        qint64 size = 0;
        if (kind == DurableSync::Entry::File) {
            const int fd = folder.openRead(entry, nullptr);
            QFile file;
            if (fd >= 0 && file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
                size = file.size();
        } else {
            folder.openRead(entry, nullptr); // sets it aside
            continue;
        }
        if (fileName == QLatin1String("log.txt"))
            continue;
        // Crash reports (a minidump is often larger than a log) keep their
        // own count (Util::openCrashReport).
        if (kCrashReportName.match(fileName).hasMatch())
            continue;
        QString name = fileName;
        name.remove(QStringLiteral(".txt"));
        const QStringList parts = name.split(QLatin1Char('.'), Qt::KeepEmptyParts);
        if (size > kMaxLogFileSize || parts.size() != 2) {
            const bool removed = folder.remove(entry);
            qDebug() << "remove log file" << Util::logSafe(QString::fromStdString(folder.path() + "/" + entry))
                     << removed;
        }
    }
}
} // namespace

void Util::initSpdlog(const QString &logFilePath)
{
    const QString file = logFilePath.isEmpty()
        ? QCoreApplication::applicationDirPath() + QStringLiteral("/logs/log.txt")
        : logFilePath;
    auto reports = std::make_shared<PlantReports>();
    std::string folderWhy;
    DurableSync::Folder folder = DurableSync::Folder::open(
        QFile::encodeName(QFileInfo(file).absolutePath()).toStdString(), true,
        [reports](const std::string &what) { reports->add(what); }, &folderWhy);
    const QString folderError = QString::fromStdString(folderWhy);
    // A first start (no log yet) deletes nothing: the folder may be one staff
    // named that holds other files.
    const std::string fileName = QFile::encodeName(QFileInfo(file).fileName()).toStdString();
    if (folder.isOpen() && folder.inspect(fileName) == DurableSync::Entry::File)
        cleanLogFolder(folder);

    spdlog::set_level(spdlog::level::trace);
    std::vector<spdlog::sink_ptr> sinks;
    std::string fileError;
    try {
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic));
        if (!folder.isOpen())
            throw spdlog::spdlog_ex(folderError.toStdString());
        sinks.push_back(
            std::make_shared<FolderRotatingSink>(std::move(folder), reports, fileName, kMaxLogFileSize, kMaxLogFiles));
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
            QDir::toNativeSeparators(file).toLocal8Bit().toStdString(),
            Util::logSafe(QString::fromStdString(fileError)).toStdString());
        // Without the file sink nobody writes them: the logger does.
        for (const std::string &what : reports->take())
            g_logger->warn(
                "not ours in the state folder: {}", Util::logSafe(QString::fromStdString(what)).toStdString());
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
    // The text is an argument and not the format string, so braces in it print as they are. The
    // view points into text, which outlives the call.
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

// Call this before thread->start(), as WebSocketChannel's constructor does: started is emitted
// once per run, and a later connection would miss it.
void Util::prepareCrashHandler(QThread *thread)
{
    // Direct: runs on the new thread itself, before anything else there.
    QObject::connect(
        thread, &QThread::started, thread, [] { preparePlatformCrashHandlerForThread(); }, Qt::DirectConnection);
}
