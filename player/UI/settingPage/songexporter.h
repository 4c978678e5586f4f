#pragma once

#include "Util/tooltipstatus.h"

#include <QMap>
#include <QString>

#include <atomic>

#include <functional>
#include <memory>
#include <mutex>

class MessageSingalSender;
class Settings;

// Copies every downloaded song the play controller knows by name from the
// music folder into a folder the user chose, as "<name>.mp3". Runs on a
// thread of its own; talks to the user only through the notification hub it
// is given (messages and progress; its signals may be emitted from any
// thread). One export at a time: the worker holds the shared
// mutex for the whole run.
class SongExporter final
{
public:
    using NameSource = std::function<QMap<int, QString>()>;

    // settings and messages must outlive the export.
    SongExporter(std::shared_ptr<std::mutex> mutex, Settings &settings, MessageSingalSender &messages, NameSource names,
        QString targetFolder);

    // Pause after each file; 100 ms in the program.
    void setFileDelay(int msec) { _fileDelay = msec; }
    // Set when the export is to stop after the file it copies (the page is
    // going away); it then reports nothing more.
    void setCancelFlag(std::shared_ptr<std::atomic<bool>> cancel) { _cancel = std::move(cancel); }

    // The whole export; call on the worker thread.
    void run();

    // A resource name as a file name inside the target folder. The names come
    // from the platform: path separators, "..", drive/stream colons and
    // control characters are replaced with "_", so that no name reaches
    // outside the folder.
    static QString safeFileName(const QString &resourceName);

private:
    std::shared_ptr<std::mutex> _mutex;
    void message(const QString &text, ToolTipStatus::Status status) const;
    void progress(float value) const;

    Settings &_settings;
    MessageSingalSender &_messages;
    NameSource _names;
    QString _targetFolder;
    int _fileDelay = 100;
    std::shared_ptr<std::atomic<bool>> _cancel;
};
