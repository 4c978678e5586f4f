#pragma once

#include <QFile>
#include <QIODevice>
#include <QSettings>

// QSettings' INI files in the shared state folder (system.ini, device.ini,
// music.ini). QSettings opens them by name itself, and a name there is
// another store account's to change: a link swapped in after the name was
// checked (DurableFile::checkName) would be read, and what it named could
// end up in our settings and be written back into the shared file. This
// format refuses to read a file that is not the very regular file that
// stands under its name in its folder now (compared with what the folder's
// descriptor opens there without following a link); what it reads and
// writes is exactly what QSettings::IniFormat reads and writes, byte for
// byte, because it goes through QSettings::IniFormat itself.
//
// QSettings writes through QSaveFile, which follows a link at the name and
// replaces what it names: a write is refused while something other than a
// regular file stands under the name (it is set aside, and the next write
// goes through), and where QSaveFile's new file is not in the folder.
namespace SafeIni {

// The format to use in place of QSettings::IniFormat (one per OS): the
// one below on Linux; on Windows the state folder is kept under an ACL no
// store account can write, and QSettings::IniFormat itself is used.
QSettings::Format format();
// The format, registered once (safe from any thread).
QSettings::Format registered();

// What the format reads and writes with; public for a test to drive the
// read with a device opened where it likes. read refuses (false) a device
// that is not a file, or a file that does not stand under its name now.
bool read(QIODevice &device, QSettings::SettingsMap &map);
bool write(QIODevice &device, const QSettings::SettingsMap &map);

// Whether file (as QSettings opened it) and the open descriptor fd are one
// and the same regular file with no other name (one per OS). Where Qt gives
// no descriptor of the file (Windows opens by handle), fd being a regular
// file under the name is what can be told.
bool sameFile(const QFile &file, int fd);
// Whether the open descriptor handle is a file in the folder at path (where
// the system can tell; Windows keeps the folder under an ACL).
bool inFolder(int handle, const QString &path);

} // namespace SafeIni
