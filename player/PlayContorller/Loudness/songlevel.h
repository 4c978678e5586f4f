#pragma once

#include <QtGlobal>

#include <limits>

// What one measurement of a file found. Loudness and true peak are -inf for
// a file of digital silence.
struct SongLevel
{
    // The file's byte size when it was measured: a file of another size is
    // another file and is measured again.
    qint64 size = 0;
    // Integrated loudness (EBU R128, gated), LUFS.
    double loudness = -std::numeric_limits<double>::infinity();
    // The highest true peak of any channel, dBTP.
    double truePeak = -std::numeric_limits<double>::infinity();
    // Frames in the file, and where its audible part ends: the start of the
    // silence it ends in, or frames when it does not end in silence.
    qint64 frames = 0;
    qint64 audibleEnd = 0;
};
