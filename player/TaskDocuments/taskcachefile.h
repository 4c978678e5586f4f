#pragma once

#include <QByteArray>
#include <QDate>
#include <QList>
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

    // The day documents kept for the days ahead (and the day in force), one
    // file per day in the same format: "task_new_yyyy-MM-dd.json".
    static QString dayPath(const QString &folder, const QDate &day);
    // The days that have a file in folder, ascending.
    static QList<QDate> cachedDays(const QString &folder);
    // Deletes the day files of the days before day (all of them for a null
    // day); a file that cannot be deleted is logged and left.
    static void removeDaysBefore(const QString &folder, const QDate &day);

    // Byte i is combined by exclusive-or with byte i mod 7 of the key; the same
    // call unscrambles.
    static QByteArray scramble(QByteArray bytes);

    // Replaces the file with the scrambled document. On failure the warning
    // "save taskJons failed,err:" is logged and the old file stays as it was.
    static bool write(const QString &path, const QString &documentText);
    // The unscrambled document text, or nothing (after the warning
    // "read Json failed:") when the file cannot be opened.
    static std::optional<QString> read(const QString &path);
    // A file that holds no JSON document (cut short, garbage, empty) is set
    // aside as "<name>.corrupt", replacing an older one, with a warning that
    // names it and says what is used instead (`instead`). True when it was
    // damaged.
    static bool setAsideIfDamaged(const QString &path, const QString &instead);
    // Checks every cached document in folder, so that damaged ones are set
    // aside and reported at start, also those no query would read (one the
    // platform's answer replaces). What is used instead is named for each.
    // The temporary files of writes cut short are removed.
    static void checkFolder(const QString &folder);
};
