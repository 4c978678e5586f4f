#pragma once

#include <QStringList>
#include <QtGlobal>
#include <atomic>
#include <mutex>

// Records the messages logged on any thread while it exists, passing every
// message on to the handler it replaced. One at a time.
class WarningRecorder final
{
public:
    WarningRecorder()
    {
        s_current = this;
        _previous = qInstallMessageHandler(&WarningRecorder::record);
    }
    ~WarningRecorder()
    {
        qInstallMessageHandler(_previous);
        s_current = nullptr;
    }
    WarningRecorder(const WarningRecorder &) = delete;
    WarningRecorder &operator=(const WarningRecorder &) = delete;

    // The warnings and critical messages.
    QStringList warnings() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _warnings;
    }

    // The messages of any level that contain text.
    QStringList lines(const QString &text) const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines.filter(text);
    }

private:
    static void record(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        WarningRecorder *self = s_current.load();
        if (!self)
            return;
        {
            std::lock_guard<std::mutex> lock(self->_mutex);
            self->_lines << text;
            if (type == QtWarningMsg || type == QtCriticalMsg)
                self->_warnings << text;
        }
        if (self->_previous)
            self->_previous(type, context, text);
    }

    static inline std::atomic<WarningRecorder *> s_current { nullptr };
    QtMessageHandler _previous = nullptr;
    mutable std::mutex _mutex;
    QStringList _warnings;
    QStringList _lines;
};
