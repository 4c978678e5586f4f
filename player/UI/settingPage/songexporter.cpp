/*
 * Walks the music folder once, copies the files whose names are known resource ids under readable
 * names, and reports through the hub's signals. The mutex is taken without waiting and held to the
 * end of the run, and the stop flag is looked at after each file.
 */
#include "songexporter.h"

#include "PlayContorller/messagesingalsender.h"
#include "Settings/settings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

namespace {
QString translate(const char *text)
{
    // The texts belong to the settings page that starts the export.
    return QCoreApplication::translate("SettingPageUI", text);
}
} // namespace

SongExporter::SongExporter(std::shared_ptr<std::mutex> mutex, Settings &settings, MessageSingalSender &messages,
    NameSource names, QString targetFolder)
    : _mutex(std::move(mutex))
    , _settings(settings)
    , _messages(messages)
    , _names(std::move(names))
    , _targetFolder(std::move(targetFolder))
{
}

void SongExporter::message(const QString &text, ToolTipStatus::Status status) const
{
    emit _messages.message(text, status);
}

void SongExporter::progress(float value) const
{
    emit _messages.progress(value);
}

// For example "a/b: c..d" becomes "a_b_ c_d". Different names can end up the same.
QString SongExporter::safeFileName(const QString &resourceName)
{
    QString name;
    name.reserve(resourceName.size());
    for (const QChar c : resourceName) {
        const ushort u = c.unicode();
        const bool control = u < 0x20 || (u >= 0x7F && u <= 0x9F);
        const bool separator = c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':');
        name.append(control || separator ? QLatin1Char('_') : c);
    }
    // Runs of two or more dots become one underscore, while a single dot stays.
    static const QRegularExpression dots(QStringLiteral("\\.{2,}"));
    name.replace(dots, QStringLiteral("_"));
    return name;
}

void SongExporter::run()
{
    // A second run fails here at once instead of waiting. The lock is released on every return
    // below.
    std::unique_lock<std::mutex> lock(*_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        message(translate("正在导出"), ToolTipStatus::Fail);
        return;
    }
    if (_targetFolder.isEmpty()) {
        message(translate("目标目录为空"), ToolTipStatus::Fail);
        return;
    }

    // A snapshot taken once; names added during the run are not seen.
    const QMap<int, QString> names = _names();
    qInfo() << "count:" << names.size();

    const QDir source(_settings.getDownloadFilePath());
    const QFileInfoList files = source.entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Name);
    int counted = 0;
    for (const QFileInfo &file : files) {
        bool isNumber = false;
        // The whole name must be a number: "123" passes, "123.tmp" does not.
        const int id = file.fileName().toInt(&isNumber);
        // Only song files are named after a resource id; anything else in the
        // folder is not exported under some resource's name.
        if (isNumber && names.contains(id)) {
            const QString fileName = safeFileName(names.value(id)) + QStringLiteral(".mp3");
            QFile song(file.filePath());
            // QFile::copy() never overwrites, so a file of that name already in the target is
            // reported as a failure and the loop goes on.
            if (!song.copy(_targetFolder + QLatin1Char('/') + fileName))
                message(fileName + translate("\n导出失败,") + song.errorString(), ToolTipStatus::Fail);
        }
        // Skipped and failed files count as well.
        ++counted;
        if (_cancel && _cancel->load()) {
            qInfo() << "export stopped after" << counted << "files";
            return;
        }
        // Without names there is no measure of the work: hold at 0 until the
        // end reports 1.
        progress(names.isEmpty() ? 0.0f : float(counted) / float(names.size()));
        if (_fileDelay > 0)
            QThread::msleep(ulong(_fileDelay));
    }
    progress(1.0f);
    message(translate("导出成功"), ToolTipStatus::Succeed);
}
