#pragma once

#include "mediagenerator.h"
#include "scenario.h"

#include <QDate>
#include <nlohmann/json.hpp>
#include <set>

// Writes the task documents the player reads: the day document of the day
// schedule query and the day-document push, the legacy document of the legacy query and
// its pushes, and the task element of an insert-task push (see PushContract).
class TaskDocuments final
{
public:
    TaskDocuments(const Scenario &scenario, std::map<int, MediaGenerator::Made> media, std::string mediaBaseUrl);
    // Only before the documents are in use by other threads.
    void setMediaBaseUrl(std::string url) { _baseUrl = std::move(url); }

    // Only the store's tasks that run on that date (weekdays, dates).
    nlohmann::json dayDocument(int storeId, const QDate &date, const std::set<int> &removed) const;
    // Every task of the store, with its weekdays as the mission cycle.
    nlohmann::json legacyDocument(int storeId, const std::set<int> &removed) const;
    // A pushed insert task that starts at now; nullopt when the scenario has none.
    std::optional<nlohmann::json> insertTaskElement(const QDateTime &now) const;
    // The insert-resource message for an announcement (the first one when id is 0).
    std::optional<nlohmann::json> announcement(int mediaId) const;

    std::string mediaUrl(int mediaId) const;
    // The file behind a media name such as "5001.mp3"; empty for any other name.
    QString mediaPath(const std::string &fileName) const;
    int duration(int mediaId) const;
    const Scenario &scenario() const { return _scenario; }

private:
    nlohmann::json resource(int mediaId) const;
    nlohmann::json legacyResource(int mediaId) const;

    const Scenario &_scenario;
    std::map<int, MediaGenerator::Made> _media;
    std::string _baseUrl;
};
