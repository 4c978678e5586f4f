#pragma once

#include "scenario.h"

#include <QString>
#include <map>

// Makes the scenario's audio files with libsndfile: short synthesised pieces
// that differ in key, tempo and rhythm, and announcements (a chime, followed
// by espeak-ng's speech when it is installed). A file whose parameters have
// not changed since the last run is kept.
class MediaGenerator final
{
public:
    struct Made
    {
        QString path;
        qint64 bytes = 0;
        int seconds = 0; // rounded up
    };

    explicit MediaGenerator(QString folder, bool speech = true);

    // Returns media id -> file; on failure an empty map and error is set.
    std::map<int, Made> generate(const std::vector<Scenario::Media> &media, QString *error);

private:
    bool makeMusic(const Scenario::Media &media, const QString &path, QString *error) const;
    bool makeAnnouncement(const Scenario::Media &media, const QString &path, QString *error) const;
    QString parameters(const Scenario::Media &media) const;

    QString _folder;
    bool _speech;
};
