#pragma once

#include <QStringList>
#include <QtGlobal>
#include <atomic>
#include <mutex>

// Records the warnings and critical messages logged on any thread while it
// exists, passing every message on to the handler it replaced. One at a time.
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

    QStringList warnings() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _warnings;
    }

private:
    static void record(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        WarningRecorder *self = s_current.load();
        if (!self)
            return;
        if (type == QtWarningMsg || type == QtCriticalMsg) {
            std::lock_guard<std::mutex> lock(self->_mutex);
            self->_warnings << text;
        }
        if (self->_previous)
            self->_previous(type, context, text);
    }

    static inline std::atomic<WarningRecorder *> s_current { nullptr };
    QtMessageHandler _previous = nullptr;
    mutable std::mutex _mutex;
    QStringList _warnings;
};
