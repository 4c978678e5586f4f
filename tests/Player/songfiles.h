#pragma once

#include <QString>

#include <vector>

// Test songs made with libsndfile, and their decoded samples.
namespace SongFiles {

enum class Kind { Wav, Flac, Mp3, Ogg };

// Writes a song of the given length; sampleAt(frame, channel) gives the
// signal. Returns false with a reason in error.
using Signal = float (*)(long frame, int channel, long frames, int rate);
bool write(const QString &path, Kind kind, long frames, int rate, int channels, Signal signal, QString &error);

// A mix of two tones and a little deterministic noise, never exactly zero at
// the start.
float music(long frame, int channel, long frames, int rate);
// A ramp from -0.8 to +0.8 across the song: a sample's value tells where in
// the song it comes from.
float ramp(long frame, int channel, long frames, int rate);

// All samples of a file as libsndfile decodes them to float, interleaved.
std::vector<float> decode(const QString &path, int *channels = nullptr, int *rate = nullptr);

// SDL's disk driver writes each period after waiting this many milliseconds
// ("0": at once). On Windows SDL 2.26's getenv hands out one shared buffer, so
// the driver would take the delay's text for its file name; there the delay is
// left unset, and the driver keeps its own pace, one period's length per
// period (what "93" gives for the 4096-frame periods at 44.1 kHz).
void setDiskAudioDelay(const char *milliseconds);

} // namespace SongFiles
