#pragma once

#include <QString>
#include <QtGlobal>

// The updater's log: one line per message appended to "Update.txt" in this
// account's private run-time folder (UpdateRuntime), where no other account
// can plant a link under its name. The updater shares no code with the
// player, so it keeps its own small handler.
class UpdateLog final
{
public:
    static void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
    // Empty when there is no private run-time folder (nothing is logged then).
    static QString logFilePath();
    // Text that came from outside (the pushed download address, a server's
    // Location) made safe for one log line: control characters escaped as
    // \n, \r, \t or \xNN, cut after 1000 characters with the full length
    // noted. The player has its own; the programs share no code.
    static QString safe(const QString &text);

private:
    UpdateLog() = delete;
};
