/*
 * Turns stored loudness measurements into what a player applies when it opens a song: a gain, a
 * fade time, an end frame and a dead-air limit. The file name gives the resource id, and that id
 * together with the file's current size picks the measurement. One mutex covers the store, the
 * announcement set and the resting timers, while gainDb and idOfPath touch no shared state.
 * Measurements passed to record reach the disk only through save.
 */
#include "songlevels.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

SongLevels::SongLevels(const QString &recordPath, std::function<LevelPolicy()> policy)
    : _policy(std::move(policy))
    , _store(recordPath)
{
}

void SongLevels::load()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _store.load();
}

bool SongLevels::save()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _store.save();
}

double SongLevels::gainDb(const SongLevel &level, double targetLufs, double offsetLu)
{
    if (!std::isfinite(level.loudness) || !std::isfinite(targetLufs) || !std::isfinite(offsetLu))
        return 0.0;
    double gain = targetLufs + offsetLu - level.loudness;
    // Loudness -30 and peak -6 with target -18 and no offset: 12 dB wanted, -1 - 0.2 + 6 = 4.8 dB
    // allowed, so 4.8.
    if (std::isfinite(level.truePeak))
        gain = std::min(gain, kPeakCeilingDbtp - kPeakMarginDb - level.truePeak);
    return std::min(gain, kMaxGainDb);
}

bool SongLevels::idOfPath(const QString &path, int &id)
{
    bool ok = false;
    // toInt needs the whole name to be a number: "123" passes, "123.mp3" does not.
    id = QFileInfo(path).fileName().toInt(&ok);
    return ok;
}

LevelPolicy SongLevels::policy() const
{
    return _policy ? _policy() : LevelPolicy();
}

SongLevels::Playback SongLevels::playbackFor(const QString &path) const
{
    // Read before locking: the mutex is not recursive, so a policy callback that called back into
    // this object under it would deadlock.
    const LevelPolicy policy = this->policy();
    Playback playback;
    playback.fadeOutMs = std::max(0, policy.fadeOutMs);
    playback.deadAirSeconds = std::max(0, policy.deadAirSeconds);
    int id = 0;
    if (!idOfPath(path, id))
        return playback;
    const qint64 size = QFileInfo(path).size();
    std::lock_guard<std::mutex> lock(_mutex);
    SongLevel level;
    if (!_store.find(id, size, level))
        return playback;
    // Otherwise endFrame stays 0 and the whole file plays.
    if (level.audibleEnd > 0 && level.audibleEnd < level.frames)
        playback.endFrame = level.audibleEnd;
    if (policy.normalise) {
        const double offset = _announcements.contains(id) ? policy.announcementOffsetLu : 0.0;
        playback.gain = static_cast<float>(std::pow(10.0, gainDb(level, policy.targetLufs, offset) / 20.0));
    }
    return playback;
}

bool SongLevels::needsMeasuring(int id, qint64 size) const
{
    SongLevel level;
    return !find(id, size, level);
}

bool SongLevels::find(int id, qint64 size, SongLevel &level) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _store.find(id, size, level);
}

void SongLevels::record(int id, const SongLevel &level)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _store.put(id, level);
}

void SongLevels::markAnnouncements(const QSet<int> &ids)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _announcements.unite(ids);
}

bool SongLevels::isAnnouncement(int id) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _announcements.contains(id);
}

void SongLevels::rest(int id)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _resting[id].start();
}

bool SongLevels::isResting(int id) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _resting.constFind(id);
    // An entry stays after its time is up; another rest restarts its timer.
    return it != _resting.constEnd() && it->isValid() && it->elapsed() < kRestMs;
}
