/*
 * Turns the JSON scenario text into a checked Scenario value. load() reads the file and hands the
 * bytes to parse(), which builds media, stores, accounts, devices, tasks and the insert task in
 * that order, because later sections refer to ids from earlier ones. Relative dates and times are
 * resolved once, against the anchor passed in, and stored as plain values. A broken rule or a JSON
 * error throws inside parse() and ends in its single catch, so a caller gets a complete scenario
 * or none.
 */
#include "scenario.h"

#include <QFile>
#include <QRegularExpression>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

using nlohmann::json;

namespace {

// Raised for content that is valid JSON but breaks a scenario rule; its text becomes the error
// message that parse() hands out.
struct ScenarioError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Checks the shape only; whether the ids exist is tested by checkMedia in parse(). An empty array
// is accepted and gives an empty list. The what text names the field in the error message.
std::vector<int> idList(const json &value, const char *what)
{
    if (!value.is_array())
        throw ScenarioError(std::string(what) + " must be an array of media ids");
    std::vector<int> ids;
    for (const json &v : value) {
        if (!v.is_number_integer())
            throw ScenarioError(std::string(what) + " must hold integer media ids");
        ids.push_back(v.get<int>());
    }
    return ids;
}

QTime timeOf(const json &task, const char *key, const QDateTime &anchor)
{
    if (!task.contains(key) || !task.at(key).is_string())
        throw ScenarioError(std::string("task ") + key + " must be a text");
    const auto time = Scenario::resolveTime(task.at(key).get<std::string>(), anchor);
    if (!time)
        throw ScenarioError(std::string("task ") + key + " \"" + task.at(key).get<std::string>()
            + "\" is neither hh:mm nor now[+-]N[mh]");
    return *time;
}

// A missing key gives an empty set, which runsOn() reads as no restriction. An array that is
// present but empty is refused, so it cannot turn into "every day" unnoticed. Repeated days
// collapse in the set.
std::set<int> weekdaysOf(const json &task)
{
    std::set<int> days;
    if (!task.contains("weekdays"))
        return days;
    const json &value = task.at("weekdays");
    if (!value.is_array() || value.empty())
        throw ScenarioError("task weekdays must be a non-empty array of day numbers 1 (Monday) to 7 (Sunday)");
    for (const json &v : value) {
        if (!v.is_number_integer() || v.get<int>() < 1 || v.get<int>() > 7)
            throw ScenarioError("task weekdays must hold day numbers 1 (Monday) to 7 (Sunday)");
        days.insert(v.get<int>());
    }
    return days;
}

std::set<QDate> datesOf(const json &task, const QDateTime &anchor)
{
    std::set<QDate> dates;
    if (!task.contains("dates"))
        return dates;
    const json &value = task.at("dates");
    if (!value.is_array() || value.empty())
        throw ScenarioError("task dates must be a non-empty array of yyyy-MM-dd or today[+-]N");
    for (const json &v : value) {
        // A value that is not a string becomes nullopt here instead of throwing a JSON type error,
        // so numbers and bad texts get the same message, which quotes the value through dump().
        const auto date = v.is_string() ? Scenario::resolveDate(v.get<std::string>(), anchor) : std::nullopt;
        if (!date)
            throw ScenarioError("task date " + v.dump() + " is neither yyyy-MM-dd nor today[+-]N");
        dates.insert(*date);
    }
    return dates;
}

} // namespace

// Both filters must agree, and an empty one lets every date through. With weekdays {1} and a
// single listed date that falls on a Tuesday, the task never runs.
bool Scenario::Task::runsOn(const QDate &date) const
{
    return (weekdays.empty() || weekdays.count(date.dayOfWeek())) && (dates.empty() || dates.count(date));
}

// An empty set is spelled out in full as "1,2,3,4,5,6,7", while {1, 3} gives "1,3"; the loop keeps
// the days in ascending order.
std::string Scenario::Task::weekdayList() const
{
    std::string list;
    for (int day = 1; day <= 7; ++day) {
        if (!weekdays.empty() && !weekdays.count(day))
            continue;
        list += (list.empty() ? "" : ",") + std::to_string(day);
    }
    return list;
}

std::optional<QDate> Scenario::resolveDate(const std::string &text, const QDateTime &anchor)
{
    const QString t = QString::fromStdString(text).trimmed();
    static const QRegularExpression absolute(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    static const QRegularExpression relative(QStringLiteral("^today(?:\\s*([+-])\\s*(\\d{1,4}))?$"));
    if (absolute.match(t).hasMatch()) {
        const QDate date = QDate::fromString(t, QStringLiteral("yyyy-MM-dd"));
        // The pattern checks digits only, so 2024-02-30 gets this far and is rejected by the
        // calendar.
        return date.isValid() ? std::optional<QDate>(date) : std::nullopt;
    }
    const auto m = relative.match(t);
    if (!m.hasMatch())
        return std::nullopt;
    // For a bare "today" both captures are empty, toLongLong() gives 0 and the anchor's own date
    // results. "today-3" with an anchor on 2024-05-02 gives -3 days, so 2024-04-29.
    const qint64 days = m.captured(2).toLongLong() * (m.captured(1) == QLatin1String("-") ? -1 : 1);
    return anchor.date().addDays(days);
}

std::optional<QTime> Scenario::resolveTime(const std::string &text, const QDateTime &anchor)
{
    const QString t = QString::fromStdString(text).trimmed();
    static const QRegularExpression absolute(QStringLiteral("^(\\d{1,2}):(\\d{2})$"));
    static const QRegularExpression relative(QStringLiteral("^now(?:\\s*([+-])\\s*(\\d{1,5})\\s*([mh]))?$"));
    if (const auto m = absolute.match(t); m.hasMatch()) {
        const QTime time(m.captured(1).toInt(), m.captured(2).toInt());
        // Catches texts that fit the pattern but are no time of day, such as 24:00 or 12:75.
        if (!time.isValid())
            return std::nullopt;
        return time;
    }
    const auto m = relative.match(t);
    if (!m.hasMatch())
        return std::nullopt;
    qint64 minutes = 0;
    // An offset needs its sign and its unit: "now+2h" gives 120 minutes and "now-15m" gives -15,
    // whereas "now+5" does not match the pattern at all. A bare "now" leaves 0.
    if (!m.captured(1).isEmpty()) {
        minutes = m.captured(2).toLongLong() * (m.captured(3) == QLatin1String("h") ? 60 : 1);
        if (m.captured(1) == QLatin1String("-"))
            minutes = -minutes;
    }
    const QDateTime moment = anchor.addSecs(minutes * 60);
    // The result is a time without a date, so an offset that crosses midnight is held at the edge
    // of the anchor's day instead of wrapping round. At 22:45, "now+90m" would be 00:15 tomorrow
    // and becomes 23:59; at 01:30, "now-2h" becomes 00:00.
    if (moment.date() < anchor.date())
        return QTime(0, 0);
    if (moment.date() > anchor.date())
        return QTime(23, 59);
    // Drops the seconds, so relative times fall on whole minutes like the hh:mm form: an anchor of
    // 10:15:42 with "now+5m" gives 10:20.
    return QTime(moment.time().hour(), moment.time().minute());
}

std::optional<Scenario> Scenario::load(const QString &path, const QDateTime &anchor, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    return parse(file.readAll(), anchor, error);
}

std::optional<Scenario> Scenario::parse(const QByteArray &text, const QDateTime &anchor, QString *error)
{
    Scenario s;
    s.anchor = anchor;
    try {
        // This form of parse throws on malformed text, an empty file included, and the catch below
        // turns that into the error string.
        const json root = json::parse(text.constData(), text.constData() + text.size());
        if (!root.is_object())
            throw ScenarioError("the scenario must be a JSON object");

        // value() supplies an empty array when the key is missing, which makes the section
        // optional; at() throws for a missing key and so marks the required fields.
        for (const json &m : root.value("media", json::array())) {
            Media media;
            media.id = m.at("id").get<int>();
            media.name = m.at("name").get<std::string>();
            const std::string kind = m.value("kind", std::string("music"));
            if (kind == "music")
                media.kind = MediaKind::Music;
            else if (kind == "announcement")
                media.kind = MediaKind::Announcement;
            else
                throw ScenarioError("media kind must be music or announcement");
            media.format = m.value("format", std::string("wav"));
            if (media.format != "wav" && media.format != "flac" && media.format != "mp3" && media.format != "ogg")
                throw ScenarioError("media format must be wav, flac, mp3 or ogg");
            media.seconds = m.value("seconds", 30);
            if (media.seconds < 1 || media.seconds > 600)
                throw ScenarioError("media seconds must be 1 to 600");
            media.key = m.value("key", std::string("C"));
            media.tempo = m.value("tempo", 100);
            if (media.tempo < 30 || media.tempo > 240)
                throw ScenarioError("media tempo must be 30 to 240");
            media.text = m.value("text", media.name);
            media.level = m.value("level", 0.0);
            if (!(media.level >= -30.0 && media.level <= 12.0))
                throw ScenarioError("media level must be -30 to 12 dB");
            // The search runs before the push, so it sees earlier entries only and a repeated id
            // fails at its second use.
            if (media.id <= 0 || s.findMedia(media.id))
                throw ScenarioError("media ids must be positive and unique");
            s.media.push_back(media);
        }
        // Usable only from here on, since it looks ids up in the finished media list. It captures
        // s by reference and throws at the first unknown id.
        auto checkMedia = [&s](const std::vector<int> &ids) {
            for (int id : ids) {
                if (!s.findMedia(id))
                    throw ScenarioError("unknown media id " + std::to_string(id));
            }
        };

        for (const json &st : root.at("stores")) {
            Store store;
            store.id = st.at("id").get<int>();
            store.name = st.at("name").get<std::string>();
            store.enterpriseId = st.value("enterpriseId", 0);
            store.deviceName = st.value("deviceName", std::string("Demo player"));
            store.legacy = st.value("legacy", false);
            // Without this key the store's defaultTask stays as constructed; once the key is
            // present, its id and resources are required.
            if (st.contains("defaultTask")) {
                const json &d = st.at("defaultTask");
                DefaultTask task;
                task.id = d.at("id").get<int>();
                task.closed = d.value("closed", false);
                task.resources = idList(d.at("resources"), "defaultTask resources");
                checkMedia(task.resources);
                store.defaultTask = task;
            }
            if (s.store(store.id))
                throw ScenarioError("store ids must be unique");
            s.stores.push_back(store);
        }
        if (s.stores.empty())
            throw ScenarioError("a scenario needs at least one store");

        for (const json &a : root.value("accounts", json::array())) {
            Account account { a.at("userName").get<std::string>(), a.at("password").get<std::string>(),
                a.at("storeId").get<int>() };
            if (!s.store(account.storeId))
                throw ScenarioError("account of unknown store");
            s.accounts.push_back(account);
        }
        for (const json &d : root.value("devices", json::array())) {
            const int storeId = d.at("storeId").get<int>();
            if (!s.store(storeId))
                throw ScenarioError("device of unknown store");
            // Assignment by key: a device listed twice ends up with the store of its last entry.
            s.devices[d.at("deviceId").get<std::string>()] = storeId;
        }

        // Task ids must be unique across all stores, not just within one; insert().second is false
        // for an id already taken.
        std::set<int> taskIds;
        for (const json &t : root.value("tasks", json::array())) {
            Task task;
            task.id = t.at("id").get<int>();
            task.storeId = t.at("storeId").get<int>();
            if (!s.store(task.storeId))
                throw ScenarioError("task of unknown store");
            if (!taskIds.insert(task.id).second)
                throw ScenarioError("task ids must be unique");
            task.name = t.at("name").get<std::string>();
            // An explicit null is treated like a missing key, as it is for typeName below;
            // get<int>() on null would throw and reject the whole scenario.
            if (t.contains("typeId") && !t.at("typeId").is_null())
                task.typeId = t.at("typeId").get<int>();
            if (t.contains("typeName") && !t.at("typeName").is_null())
                task.typeName = t.at("typeName").get<std::string>();
            task.start = timeOf(t, "start", anchor);
            task.end = timeOf(t, "end", anchor);
            task.random = t.value("random", false);
            task.resources = idList(t.at("resources"), "task resources");
            checkMedia(task.resources);
            task.weekdays = weekdaysOf(t);
            task.dates = datesOf(t, anchor);
            if (t.contains("insert")) {
                const json &i = t.at("insert");
                InsertRule rule;
                rule.cycle = i.value("cycle", 1);
                rule.playNumber = i.value("playNumber", 1);
                rule.playWay = i.value("playWay", 1);
                rule.resources = idList(i.at("resources"), "insert resources");
                checkMedia(rule.resources);
                task.insert = rule;
            }
            s.tasks.push_back(task);
        }

        if (root.contains("insertTask")) {
            const json &i = root.at("insertTask");
            InsertTask task;
            task.name = i.at("name").get<std::string>();
            task.typeId = i.value("typeId", 0);
            task.typeName = i.value("typeName", std::string());
            task.minutes = i.value("minutes", 5);
            task.resources = idList(i.at("resources"), "insertTask resources");
            checkMedia(task.resources);
            s.insertTask = task;
        }
    } catch (const std::exception &e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return std::nullopt;
    }
    return s;
}

// Returns a pointer into this scenario's own list, or null for an unknown id, so it must not
// outlive the scenario. parse() uses the result only as an existence test while the list is still
// growing.
const Scenario::Store *Scenario::store(int id) const
{
    for (const Store &s : stores) {
        if (s.id == id)
            return &s;
    }
    return nullptr;
}

const Scenario::Media *Scenario::findMedia(int id) const
{
    for (const Media &m : media) {
        if (m.id == id)
            return &m;
    }
    return nullptr;
}
