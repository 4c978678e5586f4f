#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// What the demo platform serves: stores, accounts, pre-bound devices, media and
// tasks. Task times may be relative to "now" ("now-10m", "now+2h"); they are
// resolved once, against the moment the scenario is loaded, so every document
// of one run agrees and a fresh start always has a task playing. A task may be
// limited to days of the week or to dates; the day documents follow them.
class Scenario final
{
public:
    enum class MediaKind { Music, Announcement };

    struct Media
    {
        int id = 0;
        std::string name;
        MediaKind kind = MediaKind::Music;
        std::string format; // wav, flac, mp3 or ogg
        int seconds = 30; // music only
        std::string key = "C"; // music only: tonic of the piece
        int tempo = 100; // music only: beats per minute
        std::string text; // announcement only: what is spoken
        // How much louder (dB) this file is mastered than the others of its
        // kind: a quiet song, a loud announcement, to hear the levelling.
        double level = 0.0;
        std::string fileName() const { return std::to_string(id) + "." + format; }
    };

    struct InsertRule
    {
        int cycle = 0;
        int playNumber = 1;
        int playWay = 1;
        std::vector<int> resources;
    };

    struct Task
    {
        int id = 0;
        int storeId = 0;
        std::string name;
        std::optional<int> typeId;
        std::optional<std::string> typeName;
        QTime start;
        QTime end;
        bool random = false;
        std::vector<int> resources;
        std::optional<InsertRule> insert;
        // Days of the week it runs, 1 (Monday) to 7 (Sunday); empty: every day.
        std::set<int> weekdays;
        // The only dates it runs on (resolved against the anchor); empty: any.
        std::set<QDate> dates;

        bool runsOn(const QDate &date) const;
        // "1,2,3,4,5,6,7" style: the weekdays it runs, all seven when not limited.
        std::string weekdayList() const;
    };

    struct DefaultTask
    {
        int id = 0;
        bool closed = false;
        std::vector<int> resources;
    };

    struct Store
    {
        int id = 0;
        std::string name;
        int enterpriseId = 0;
        std::string deviceName;
        std::optional<DefaultTask> defaultTask;
        // A store still on the legacy system: its day documents carry no
        // task, so its devices turn to the legacy document.
        bool legacy = false;
    };

    struct Account
    {
        std::string userName;
        std::string password;
        int storeId = 0;
    };

    // The task an insert-task push (PushContract::kInsertTask) carries when the admin gives no message of its own.
    struct InsertTask
    {
        std::string name;
        int typeId = 0;
        std::string typeName;
        int minutes = 5;
        std::vector<int> resources;
    };

    // Reads and checks a scenario file; relative times are resolved against
    // anchor. On failure returns nullopt and sets error.
    static std::optional<Scenario> load(const QString &path, const QDateTime &anchor, QString *error);
    static std::optional<Scenario> parse(const QByteArray &json, const QDateTime &anchor, QString *error);

    // "hh:mm", "now", "now+90m", "now-2h": the time of day, clamped to the
    // anchor's day (00:00 and 23:59 at the edges). nullopt when malformed.
    static std::optional<QTime> resolveTime(const std::string &text, const QDateTime &anchor);
    // "yyyy-MM-dd", "today", "today+1", "today-2": a date, relative ones
    // counted from the anchor's day. nullopt when malformed.
    static std::optional<QDate> resolveDate(const std::string &text, const QDateTime &anchor);

    QDateTime anchor;
    std::vector<Store> stores;
    std::vector<Account> accounts;
    std::map<std::string, int> devices; // device id -> store id, bound at first start
    std::vector<Media> media;
    std::vector<Task> tasks;
    std::optional<InsertTask> insertTask;

    const Store *store(int id) const;
    const Media *findMedia(int id) const;
};
