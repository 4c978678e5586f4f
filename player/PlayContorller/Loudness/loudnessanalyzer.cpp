/*
 * Decodes a file chunk by chunk, feeds each chunk to the loudness meter and notes the last audible
 * frame on the way, so that one pass yields loudness, peak and end. The level is filled only after
 * the whole file was read; an early return leaves it as the caller had it.
 */
#include "loudnessanalyzer.h"

#include <QFile>

#include <ebur128.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr sf_count_t kChunkFrames = 8192;

struct SndfileCloser
{
    void operator()(SNDFILE *file) const { sf_close(file); }
};

struct Ebur128Closer
{
    // ebur128_destroy takes the address of the pointer and nulls it; the by-value parameter gives
    // it a copy to clear.
    void operator()(ebur128_state *state) const { ebur128_destroy(&state); }
};

} // namespace

float LoudnessAnalyzer::silenceThreshold()
{
    // -60 dBFS gives 10^(-3) = 0.001 of full scale 1.0.
    return static_cast<float>(std::pow(10.0, kSilenceDbfs / 20.0));
}

bool LoudnessAnalyzer::measure(const QString &path, SongLevel &level, QString &error, const std::atomic<bool> *cancel)
{
    SF_INFO info {};
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(QFile::encodeName(path).constData(), SFM_READ, &info));
    if (!file) {
        // There is no handle after a failed open; a null one asks for the error of that open.
        error = QString::fromUtf8(sf_strerror(nullptr));
        return false;
    }
    if (info.channels < 1 || info.channels > 8 || info.samplerate <= 0) {
        error = QStringLiteral("channels %1, rate %2").arg(info.channels).arg(info.samplerate);
        return false;
    }
    std::unique_ptr<ebur128_state, Ebur128Closer> state(ebur128_init(static_cast<unsigned>(info.channels),
        static_cast<unsigned long>(info.samplerate), EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK));
    if (!state) {
        error = QStringLiteral("loudness meter cannot be set up");
        return false;
    }
    // A mono file is heard on both speakers of a stereo output (SDL copies
    // it to each): as loud as the same signal in two channels.
    if (info.channels == 1)
        ebur128_set_channel(state.get(), 0, EBUR128_DUAL_MONO);

    const float threshold = silenceThreshold();
    // A frame holds one sample per channel, so stereo needs 16384 floats.
    std::vector<float> chunk(static_cast<size_t>(kChunkFrames) * static_cast<size_t>(info.channels));
    qint64 frames = 0;
    qint64 lastAudible = -1; // the last frame with a sample above the threshold
    for (;;) {
        // Looked at once per chunk, so a cancel waits for at most one chunk.
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            error = QStringLiteral("cancelled");
            return false;
        }
        const sf_count_t got = sf_readf_float(file.get(), chunk.data(), kChunkFrames);
        if (got <= 0)
            break;
        if (ebur128_add_frames_float(state.get(), chunk.data(), static_cast<size_t>(got)) != EBUR128_SUCCESS) {
            error = QStringLiteral("loudness meter refused the samples");
            return false;
        }
        const size_t samples = static_cast<size_t>(got) * static_cast<size_t>(info.channels);
        // Backwards, so the first hit is the last audible sample. In stereo, i = 7 lies in frame 3
        // of the chunk, added to the frames read before it.
        for (size_t i = samples; i-- > 0;) {
            if (std::fabs(chunk[i]) >= threshold) {
                lastAudible = frames + static_cast<qint64>(i / static_cast<size_t>(info.channels));
                break;
            }
        }
        frames += got;
    }

    double loudness = -HUGE_VAL;
    if (ebur128_loudness_global(state.get(), &loudness) != EBUR128_SUCCESS)
        loudness = -HUGE_VAL;
    double peak = 0.0;
    for (unsigned channel = 0; channel < static_cast<unsigned>(info.channels); ++channel) {
        double channelPeak = 0.0;
        if (ebur128_true_peak(state.get(), channel, &channelPeak) == EBUR128_SUCCESS)
            peak = std::max(peak, channelPeak);
    }

    level.frames = frames;
    // libebur128 answers -HUGE_VAL for a file that never rises above its
    // absolute gate; a file without any sample also has no loudness.
    level.loudness = std::isfinite(loudness) ? loudness : -HUGE_VAL;
    // A peak of 1.0 gives 0 dB, 0.5 about -6; zero has no logarithm.
    level.truePeak = peak > 0.0 ? 20.0 * std::log10(peak) : -HUGE_VAL;
    const qint64 audibleEnd = lastAudible + 1;
    const qint64 trailing = static_cast<qint64>(kTrailingSilenceSeconds * info.samplerate);
    // At 44100 Hz, 441000 frames audible up to 396900 end there, since 44100 silent frames are
    // enough; one silent frame fewer keeps the full length. In a file without an audible sample
    // audibleEnd is 0.
    level.audibleEnd = frames - audibleEnd >= trailing ? audibleEnd : frames;
    return true;
}
