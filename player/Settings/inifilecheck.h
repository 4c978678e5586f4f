#pragma once

#include <QString>

// Looks at an INI file before QSettings reads it. QSettings takes nearly
// anything for an INI file: binary garbage, a file cut short by a power cut or
// a folder where the file belongs all read as "no keys", and the program would
// go on with defaults without a word. Not thread-safe for the same path; the
// callers check once, at start.
class IniFileCheck final
{
public:
    enum class Condition {
        Good,
        // No file (its folder may be missing too).
        Absent,
        // A file with nothing but blanks in it.
        Empty,
        // A file that is not an INI text: not UTF-8, NUL bytes, or lines that
        // are neither a [section], a key=value nor a comment.
        Garbage,
        // Something that cannot be read as a file: a folder in its place, a
        // path through a file, no permission.
        Unreadable,
    };

    IniFileCheck() = delete;

    static Condition inspect(const QString &path);
    // Renames the file (or whatever stands in its place) to "<path>.corrupt",
    // replacing an older one: the last damage is the one worth looking at, and
    // a store PC must not fill up with them. Returns the new name, or an empty
    // text when it could not be moved.
    static QString setAside(const QString &path);
};
