#pragma once

#include <QString>

// Where this account keeps its run-time files: the player's and launcher's
// locks and records, the updater's staging folder and this updater's log. Nobody but this account may create or change
// anything there: a file planted by another account of the PC must not be able to stop the player, end its launcher or
// swap what the updater runs.
//
// On Linux: $XDG_RUNTIME_DIR/tonvale, else <temporary folder>/tonvale-<uid>,
// else <cache folder>/tonvale/run; the first that is a real folder owned by
// this account and writable by nobody else (made 0700 when missing). On
// Windows the temporary folder is the account's own already.
//
// The player and the launcher find the same folder by the same rule (the
// programs share no code; each keeps its own copy of it).
namespace UpdateRuntime {

// The folder; empty, with the reasons in *error, when no candidate is safe.
QString path(QString *error = nullptr);

// What the system appends to a program's name: ".exe" on Windows, nothing
// elsewhere.
QString programSuffix();

} // namespace UpdateRuntime
