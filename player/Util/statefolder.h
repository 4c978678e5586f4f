#pragma once

#include <QString>

// Where the player keeps its state (system.ini, music.ini and the music, the
// cached task documents, logs, the play-report outbox, the device store's
// copy), and who replaces its programs on an update. One implementation per
// system:
// - Linux: a package install runs root's programs from <root>/usr/lib/tonvale,
//   which no store account can write, and keeps the state of every account in
//   <root>/var/lib/tonvale; the package's root update service installs new
//   versions. Anywhere else (a build folder, a program folder of its own) the
//   state lives beside the programs and the updater replaces them.
// - Windows: the installer puts the programs into Program Files (only
//   administrators change them) and the state into %ProgramData%\Tonvale,
//   which every local user may change; the updater, elevated, runs the
//   installer of a new version.
namespace StateFolder {

// The state folder of a player whose program lies in programFolder.
QString of(const QString &programFolder);

// Whether a new version is installed by a service of the system instead of
// the updater the player stages: true where the programs in installFolder
// are not this account's to replace (they are not writable, or the state
// lives elsewhere), so that what one store account could write, no other
// account runs.
bool updatedByService(const QString &installFolder, const QString &stateFolder);

} // namespace StateFolder
