#pragma once

#include "loudnessstore.h"
#include "songlevel.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <mutex>

// How songs are levelled, faded and watched; read from the settings at each
// song.
struct LevelPolicy
{
    bool normalise = true;
    double targetLufs = -18.0;
    // Announcements and ads play this many LU above the music.
    double announcementOffsetLu = 2.0;
    int fadeOutMs = 500;
    int deadAirSeconds = 10;
};

// The levels of the songs, shared by whoever measures them (LoudnessMeter),
// the players that play them and the check that decides whether a file may
// play. Holds the measurements (kept in a LoudnessStore), which resources are
// announcements or ads, and the files resting after dead air. Thread-safe:
// one lock, never taken on the audio thread (players ask at open).
class SongLevels
{
public:
    // What a player applies to one song.
    struct Playback
    {
        // Linear factor applied beneath the user's volume.
        float gain = 1.0f;
        // Frames of the file to play; 0: all of it.
        qint64 endFrame = 0;
        int fadeOutMs = 0;
        // Silence longer than this ends the song; 0: not watched.
        int deadAirSeconds = 0;
    };

    // A file that played dead air is not played again for this long.
    static constexpr qint64 kRestMs = 60 * 60 * 1000;
    // True peak after gain stays this far below 0 dBFS: -1 dBTP, less a
    // little for what the output's converter adds between samples.
    static constexpr double kPeakCeilingDbtp = -1.0;
    static constexpr double kPeakMarginDb = 0.2;
    // Never more than this: a near-silent file is not made into noise.
    static constexpr double kMaxGainDb = 24.0;

    SongLevels(const QString &recordPath, std::function<LevelPolicy()> policy);

    // Reads the record from disk (a damaged one is set aside).
    void load();
    bool save();

    // The gain in dB that brings a measured song to target (plus offset),
    // capped by its true peak; 0 for a silent or unmeasured one.
    static double gainDb(const SongLevel &level, double targetLufs, double offsetLu);

    // Resource id of a song file (its name), or false for another name.
    static bool idOfPath(const QString &path, int &id);

    // For the player that opens path now.
    Playback playbackFor(const QString &path) const;
    LevelPolicy policy() const;

    // Whether the file needs (another) measurement.
    bool needsMeasuring(int id, qint64 size) const;
    bool find(int id, qint64 size, SongLevel &level) const;
    void record(int id, const SongLevel &level);

    void markAnnouncements(const QSet<int> &ids);
    bool isAnnouncement(int id) const;

    // Dead air: the file rests for kRestMs.
    void rest(int id);
    bool isResting(int id) const;

private:
    const std::function<LevelPolicy()> _policy;
    mutable std::mutex _mutex;
    LoudnessStore _store;
    QSet<int> _announcements;
    QHash<int, QElapsedTimer> _resting;
};
