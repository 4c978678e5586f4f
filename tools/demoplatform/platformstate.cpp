/*
 * Keeps the device bindings, removed tasks and per-device activity in maps and sets guarded by one
 * mutex. Public members take the lock first and then call the private helpers, which expect it to
 * be held: the mutex is not recursive, so a helper that locked again would deadlock. Record calls
 * pass through device(), which creates the entry and marks it as seen, while summaries() and
 * report() read the same maps back as JSON. Of this state only the bindings are written to disk;
 * the rest ends with the process.
 */
#include "platformstate.h"

#include <QFile>
#include <QSaveFile>

using nlohmann::json;

PlatformState::PlatformState(QString bindingsFile, std::map<std::string, int> initialBindings, NowFunction now)
    : _bindingsFile(std::move(bindingsFile))
    , _now(std::move(now))
    , _bindings(std::move(initialBindings))
{
    if (_bindingsFile.isEmpty())
        return;
    QFile file(_bindingsFile);
    if (!file.open(QIODevice::ReadOnly)) {
        // A bindings file that cannot be opened counts as a first run: the scenario's bindings
        // stay in force and are written out at once.
        saveBindings();
        return;
    }
    const QByteArray text = file.readAll();
    // With exceptions turned off, broken JSON yields a discarded value, which fails is_object()
    // below, so corrupt text and a wrong top-level type take the same path. The file is left as it
    // is until the next change of a binding.
    const json saved = json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    if (!saved.is_object()) {
        _lastError
            = QStringLiteral("%1 is not a JSON object; starting from the scenario's bindings").arg(_bindingsFile);
        return;
    }
    // The saved list replaces the scenario's bindings instead of merging with them; otherwise a
    // device unbound in an earlier run would come back bound after a restart. Entries whose store
    // is not an integer are skipped.
    _bindings.clear();
    for (const auto &[device, store] : saved.items()) {
        if (store.is_number_integer())
            _bindings[device] = store.get<int>();
    }
}

std::optional<int> PlatformState::storeOf(const std::string &device) const
{
    std::lock_guard<std::mutex> guard(_lock);
    const auto it = _bindings.find(device);
    if (it == _bindings.end())
        return std::nullopt;
    return it->second;
}

std::optional<int> PlatformState::storeOrAutoBind(const std::string &device)
{
    std::lock_guard<std::mutex> guard(_lock);
    const auto it = _bindings.find(device);
    if (it != _bindings.end())
        return it->second;
    // An existing binding wins over the auto-bind store, so changing that store later does not
    // move devices already bound.
    if (!_autoBindStore || _released.count(device))
        return std::nullopt;
    _bindings[device] = *_autoBindStore;
    saveBindings();
    return _autoBindStore;
}

void PlatformState::setAutoBindStore(std::optional<int> storeId)
{
    std::lock_guard<std::mutex> guard(_lock);
    _autoBindStore = storeId;
}

bool PlatformState::bind(const std::string &device, int storeId)
{
    std::lock_guard<std::mutex> guard(_lock);
    _bindings[device] = storeId;
    saveBindings();
    return true;
}

bool PlatformState::unbind(const std::string &device)
{
    std::lock_guard<std::mutex> guard(_lock);
    // Marked before the erase, so that even a device without a binding is kept from auto-binding
    // later. An explicit bind() still works, because storeOrAutoBind() looks at the bindings
    // before this set.
    _released.insert(device);
    if (_bindings.erase(device) == 0)
        return false;
    saveBindings();
    return true;
}

void PlatformState::removeTask(int taskId)
{
    std::lock_guard<std::mutex> guard(_lock);
    _removedTasks.insert(taskId);
}

bool PlatformState::isTaskRemoved(int taskId) const
{
    std::lock_guard<std::mutex> guard(_lock);
    return _removedTasks.count(taskId) > 0;
}

std::set<int> PlatformState::removedTasks() const
{
    std::lock_guard<std::mutex> guard(_lock);
    return _removedTasks;
}

void PlatformState::recordRequest(
    const std::string &id, const std::string &method, const std::string &path, int status, const std::string &code)
{
    std::lock_guard<std::mutex> guard(_lock);
    Device &d = device(id);
    keep(d.requests,
        json { { "time", stamp() }, { "method", method }, { "path", path }, { "status", status }, { "code", code } },
        kKeptRequests);
}

void PlatformState::recordPing(const std::string &id)
{
    std::lock_guard<std::mutex> guard(_lock);
    ++device(id).pings;
}

void PlatformState::recordStatus(const std::string &id, const json &status)
{
    std::lock_guard<std::mutex> guard(_lock);
    keep(device(id).statusMessages, json { { "time", stamp() }, { "message", status } }, kKeptMessages);
}

void PlatformState::recordPlayReport(const std::string &id, const json &report)
{
    std::lock_guard<std::mutex> guard(_lock);
    keep(device(id).playReports, json { { "time", stamp() }, { "report", report } }, kKeptMessages);
}

void PlatformState::recordConfig(const std::string &id, const json &config)
{
    std::lock_guard<std::mutex> guard(_lock);
    device(id).config = config;
}

void PlatformState::recordFetchedDate(const std::string &id, const std::string &date)
{
    std::lock_guard<std::mutex> guard(_lock);
    device(id).fetchedDates.insert(date);
}

void PlatformState::setChannels(const std::string &id, int push, int binding)
{
    std::lock_guard<std::mutex> guard(_lock);
    // Going through device() also updates lastSeen, so a channel count dropping to 0 counts as a
    // sign of life too.
    Device &d = device(id);
    d.pushChannels = push;
    d.bindingChannels = binding;
}

json PlatformState::summaries() const
{
    std::lock_guard<std::mutex> guard(_lock);
    // Union of bound and seen devices, sorted by id: with a and b bound and b and c seen, the list
    // is a, b, c. A bound device that never called still gets a row.
    std::set<std::string> ids;
    for (const auto &[id, store] : _bindings)
        ids.insert(id);
    for (const auto &[id, d] : _devices)
        ids.insert(id);
    json list = json::array();
    for (const std::string &id : ids) {
        json entry { { "deviceId", id } };
        const auto bound = _bindings.find(id);
        entry["bound"] = bound != _bindings.end();
        entry["storeId"] = bound != _bindings.end() ? json(bound->second) : json(nullptr);
        const auto it = _devices.find(id);
        if (it != _devices.end()) {
            const Device &d = it->second;
            entry["pushChannels"] = d.pushChannels;
            entry["bindingChannels"] = d.bindingChannels;
            entry["pings"] = d.pings;
            entry["lastSeen"]
                = d.lastSeen.isValid() ? json(d.lastSeen.toString(Qt::ISODate).toStdString()) : json(nullptr);
            // Just the newest status message goes into the summary; report() returns the whole
            // kept list.
            entry["lastStatus"] = d.statusMessages.empty() ? json(nullptr) : d.statusMessages.back();
            entry["fetchedDates"] = json(d.fetchedDates);
        } else {
            entry["pushChannels"] = 0;
            entry["bindingChannels"] = 0;
            entry["pings"] = 0;
            entry["lastSeen"] = nullptr;
            entry["lastStatus"] = nullptr;
            entry["fetchedDates"] = json::array();
        }
        list.push_back(entry);
    }
    return list;
}

std::optional<json> PlatformState::report(const std::string &id) const
{
    std::lock_guard<std::mutex> guard(_lock);
    const auto it = _devices.find(id);
    const auto bound = _bindings.find(id);
    if (it == _devices.end() && bound == _bindings.end())
        return std::nullopt;
    json r { { "deviceId", id } };
    r["bound"] = bound != _bindings.end();
    r["storeId"] = bound != _bindings.end() ? json(bound->second) : json(nullptr);
    // Stands in for a device that is bound but has not been heard from, so the report has the same
    // keys with empty lists, zero counts and a null config.
    const Device empty;
    const Device &d = it != _devices.end() ? it->second : empty;
    r["requests"] = json(d.requests);
    r["statusMessages"] = json(d.statusMessages);
    r["playReports"] = json(d.playReports);
    r["config"] = d.config;
    r["fetchedDates"] = json(d.fetchedDates);
    r["pings"] = d.pings;
    r["pushChannels"] = d.pushChannels;
    r["bindingChannels"] = d.bindingChannels;
    return r;
}

QString PlatformState::lastError() const
{
    std::lock_guard<std::mutex> guard(_lock);
    return _lastError;
}

// Creates the entry on first use and stamps lastSeen on each call. Readers must use
// _devices.find() instead, or a mere query would register a device and make it look alive.
PlatformState::Device &PlatformState::device(const std::string &id)
{
    Device &d = _devices[id];
    d.lastSeen = _now();
    return d;
}

std::string PlatformState::stamp() const
{
    return _now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

void PlatformState::saveBindings()
{
    if (_bindingsFile.isEmpty())
        return;
    json saved = json::object();
    for (const auto &[device, store] : _bindings)
        saved[device] = store;
    // QSaveFile writes to a temporary file and replaces the target in commit(), so a failed write
    // leaves the previous bindings intact. A short write counts as a failure and skips the commit.
    QSaveFile file(_bindingsFile);
    const std::string text = saved.dump(2);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), qint64(text.size())) != qint64(text.size())
        || !file.commit())
        _lastError = QStringLiteral("cannot save %1: %2").arg(_bindingsFile, file.errorString());
}

// Appends, then drops from the front until the limit holds: with a limit of 50, the 51st item
// pushes out the oldest, and back() is the newest.
void PlatformState::keep(std::deque<json> &list, json item, size_t limit)
{
    list.push_back(std::move(item));
    while (list.size() > limit)
        list.pop_front();
}
