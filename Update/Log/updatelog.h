#pragma once

#include <QString>
#include <QtGlobal>

// The updater's log: one line per message appended to "Tonvale/Update.txt"
// under the system temporary folder. The updater shares no code with the
// player, so it keeps its own small handler.
class UpdateLog final
{
public:
    static void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
    static QString logFilePath();

private:
    UpdateLog() = delete;
};
