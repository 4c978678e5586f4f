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
    // Text that came from outside (the pushed download address, a server's
    // Location) made safe for one log line: control characters escaped as
    // \n, \r, \t or \xNN, cut after 1000 characters with the full length
    // noted. The player has its own; the programs share no code.
    static QString safe(const QString &text);

private:
    UpdateLog() = delete;
};
