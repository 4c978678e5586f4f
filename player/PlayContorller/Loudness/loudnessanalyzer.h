#pragma once

#include "songlevel.h"

#include <QString>

#include <atomic>

// Measures a whole file: decodes it with libsndfile and runs it through
// libebur128 (integrated loudness and true peak), and finds the silence it
// ends in. Runs on whatever thread calls it, never the play or audio thread:
// a song takes a fraction of a second per minute of audio.
class LoudnessAnalyzer
{
public:
    // Below this level (dBFS, sample peak) a stretch counts as silence.
    static constexpr double kSilenceDbfs = -60.0;
    // A file ending in at least this much silence ends where its audible part
    // ends; shorter silence is the song's own breath and stays.
    static constexpr double kTrailingSilenceSeconds = 1.0;

    // The linear sample value of kSilenceDbfs.
    static float silenceThreshold();

    // Fills level (all but size). False with a reason in error when the file
    // cannot be decoded, or when cancel turns true meanwhile.
    static bool measure(
        const QString &path, SongLevel &level, QString &error, const std::atomic<bool> *cancel = nullptr);

private:
    LoudnessAnalyzer() = delete;
};
