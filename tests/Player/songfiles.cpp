/*
 * Makes test songs by evaluating a signal function for each frame and channel, and decodes files
 * back to interleaved floats. Both directions work in blocks of up to 4096 frames and share no
 * state. The disk driver's delay goes through the process environment, so it must be set before
 * SDL reads it.
 */
#include "songfiles.h"

#include <QFile>
#include <QSysInfo>

#include <sndfile.h>

#include <cmath>

namespace SongFiles {

// The format comes from kind alone; the path's extension plays no part. A failed write leaves the
// partial file in place.
bool write(const QString &path, Kind kind, long frames, int rate, int channels, Signal signal, QString &error)
{
    SF_INFO info {};
    info.samplerate = rate;
    info.channels = channels;
    switch (kind) {
    case Kind::Wav:
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        break;
    case Kind::Flac:
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        break;
    case Kind::Mp3:
        info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        break;
    case Kind::Ogg:
        info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
        break;
    }
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file) {
        // With no handle to ask, a null one gives the reason for the failed open.
        error = QString::fromUtf8(sf_strerror(nullptr));
        return false;
    }
    std::vector<float> block;
    const long chunk = 4096;
    for (long start = 0; start < frames; start += chunk) {
        // The last block may be shorter: 10000 frames go out as 4096, 4096 and 1808.
        const long n = std::min(chunk, frames - start);
        block.resize(static_cast<size_t>(n * channels));
        for (long f = 0; f < n; ++f)
            for (int c = 0; c < channels; ++c)
                block[static_cast<size_t>(f * channels + c)] = signal(start + f, c, frames, rate);
        if (sf_writef_float(file, block.data(), n) != n) {
            // The reason must be read before sf_close frees the handle.
            error = QString::fromUtf8(sf_strerror(file));
            sf_close(file);
            return false;
        }
    }
    sf_close(file);
    return true;
}

float music(long frame, int channel, long, int rate)
{
    const double t = static_cast<double>(frame) / rate;
    // Small deterministic noise (a linear congruential step on the frame).
    const unsigned noise = (static_cast<unsigned>(frame) * 1103515245u + 12345u + channel * 7u) >> 16;
    // The parts add up to at most 0.3 + 0.2 + 0.01 + 0.05 = 0.56, so the signal stays clear of
    // clipping.
    return static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * t + 0.5 + channel)
        + 0.2 * std::sin(2 * M_PI * 661.0 * t + 0.3) + ((noise & 0xff) / 255.0 - 0.5) * 0.02 + 0.05);
}

float ramp(long frame, int, long frames, int)
{
    // Halfway gives 0, and 0.4 means three quarters through; the last frame falls just short of
    // 0.8.
    return static_cast<float>(-0.8 + 1.6 * static_cast<double>(frame) / static_cast<double>(frames));
}

// A file that can't be opened gives an empty vector and leaves channels and rate untouched.
std::vector<float> decode(const QString &path, int *channels, int *rate)
{
    SF_INFO info {};
    std::vector<float> samples;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return samples;
    std::vector<float> block(static_cast<size_t>(4096 * info.channels));
    sf_count_t n;
    while ((n = sf_readf_float(file, block.data(), 4096)) > 0)
        samples.insert(samples.end(), block.begin(), block.begin() + n * info.channels);
    sf_close(file);
    if (channels)
        *channels = info.channels;
    if (rate)
        *rate = info.samplerate;
    return samples;
}

void setDiskAudioDelay(const char *milliseconds)
{
    if (QSysInfo::kernelType() == QLatin1String("winnt"))
        qunsetenv("SDL_DISKAUDIODELAY");
    else
        qputenv("SDL_DISKAUDIODELAY", milliseconds);
}

} // namespace SongFiles
