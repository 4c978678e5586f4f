#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The last good task document is kept next to the program so that a store
// keeps playing while the platform cannot be reached: "task.json" for the
// legacy format, "task_new.json" for the new one. The text is stored as UTF-8,
// scrambled with a fixed key so that it is not casually edited; this is no
// protection, the key ships with the program.
class TaskCacheFile final
{
public:
    TaskCacheFile() = delete;

    // The two cache files in a folder (the program folder in the player).
    static QString legacyPath(const QString &folder);
    static QString newPath(const QString &folder);

    // Byte i is combined by exclusive-or with byte i mod 7 of the key; the same
    // call unscrambles.
    static QByteArray scramble(QByteArray bytes);

    // Replaces the file with the scrambled document. On failure the warning
    // "save taskJons failed,err:" is logged and the old file stays as it was.
    static bool write(const QString &path, const QString &documentText);
    // The unscrambled document text, or nothing (after the warning
    // "read Json failed:") when the file cannot be opened.
    static std::optional<QString> read(const QString &path);
};
