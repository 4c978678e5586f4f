#pragma once

#include <QDateTime>
#include <QString>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

using NowFunction = std::function<QDateTime()>;

// Everything the platform learns while it runs: which device is bound to which
// store (kept in the state folder across restarts), the tasks removed by an
// admin, and per device what it sent (requests, pings, status messages, play
// reports). Called from the HTTP server's threads and the gateway's thread:
// every member function takes the lock.
class PlatformState final
{
public:
    static constexpr size_t kKeptRequests = 200;
    static constexpr size_t kKeptMessages = 50;

    // bindingsFile may be empty (nothing is kept across runs).
    PlatformState(QString bindingsFile, std::map<std::string, int> initialBindings, NowFunction now);

    std::optional<int> storeOf(const std::string &device) const;
    // With an auto-bind store set, an unknown device is bound to it here,
    // unless it was unbound during this run.
    std::optional<int> storeOrAutoBind(const std::string &device);
    void setAutoBindStore(std::optional<int> storeId);
    bool bind(const std::string &device, int storeId);
    bool unbind(const std::string &device);

    void removeTask(int taskId);
    bool isTaskRemoved(int taskId) const;
    std::set<int> removedTasks() const;

    void recordRequest(const std::string &device, const std::string &method, const std::string &path, int status,
        const std::string &code);
    void recordPing(const std::string &device);
    void recordStatus(const std::string &device, const nlohmann::json &status);
    void recordPlayReport(const std::string &device, const nlohmann::json &report);
    void recordConfig(const std::string &device, const nlohmann::json &config);
    // A day document ("yyyy-MM-dd") the device received; kept for the whole run.
    void recordFetchedDate(const std::string &device, const std::string &date);
    void setChannels(const std::string &device, int push, int binding);

    nlohmann::json summaries() const;
    std::optional<nlohmann::json> report(const std::string &device) const;

    QString lastError() const;

private:
    struct Device
    {
        std::deque<nlohmann::json> requests;
        std::deque<nlohmann::json> statusMessages;
        std::deque<nlohmann::json> playReports;
        nlohmann::json config;
        std::set<std::string> fetchedDates; // yyyy-MM-dd: sorted by date as text
        int pings = 0;
        int pushChannels = 0;
        int bindingChannels = 0;
        QDateTime lastSeen;
    };

    Device &device(const std::string &id);
    std::string stamp() const;
    void saveBindings();
    static void keep(std::deque<nlohmann::json> &list, nlohmann::json item, size_t limit);

    mutable std::mutex _lock;
    QString _bindingsFile;
    NowFunction _now;
    std::map<std::string, int> _bindings;
    std::set<int> _removedTasks;
    std::optional<int> _autoBindStore;
    std::set<std::string> _released;
    std::map<std::string, Device> _devices;
    QString _lastError;
};
