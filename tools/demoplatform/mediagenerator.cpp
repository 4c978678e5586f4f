/*
 * Makes the demo's audio files and reports the path, size and length of each. generate() walks the
 * scenario's media and compares the settings stored beside each file with the current ones; only
 * missing or outdated files are synthesized. Music is mixed from plucked notes and noise bursts
 * into a stereo buffer, while an announcement is a mono chime followed by speech if a synthesizer
 * is available. Both mix freely in floating point, then scale the finished buffer to a fixed peak
 * and hand it to writeAudio(). The helpers keep no state between calls, apart from the random
 * generator passed to addNoise().
 */
#include "mediagenerator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cmath>
#include <random>
#include <sndfile.h>
#include <vector>

namespace {

// Bump when the synthesis changes, so old files are made again.
constexpr int kGeneratorVersion = 2;
// Peaks of a piece and of an announcement at level 0. Announcements leave
// room for one mastered louder.
constexpr double kMusicPeak = 0.8;
// At 0.45 a level of +6 dB still peaks near 0.90, below full scale; +7 dB would reach about 1.01.
constexpr double kAnnouncementPeak = 0.45;
constexpr double kPi = 3.14159265358979323846;

// A format not listed here falls through to 16-bit WAV and is not reported as an error.
int formatCode(const std::string &format)
{
    if (format == "flac")
        return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    if (format == "mp3")
        return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    if (format == "ogg")
        return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
}

// Takes interleaved samples. On failure it sets the error and may leave an incomplete file behind;
// generate() removes it.
bool writeAudio(const QString &path, const std::string &format, int rate, int channels,
    const std::vector<float> &frames, QString *error)
{
    SF_INFO info {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = formatCode(format);
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, QString::fromUtf8(sf_strerror(nullptr)));
        return false;
    }
    // libsndfile counts frames here, not single samples: 88200 floats in two channels are 44100
    // frames.
    const sf_count_t count = static_cast<sf_count_t>(frames.size()) / channels;
    // In small blocks: libsndfile's Vorbis encoder crashes on one large write.
    constexpr sf_count_t block = 4096;
    sf_count_t written = 0;
    while (written < count) {
        // The last block is whatever remains: 10000 frames go out as 4096, 4096 and 1808. A short
        // write leaves the loop, since retrying on a full disk might never finish.
        const sf_count_t n = std::min(block, count - written);
        const sf_count_t done = sf_writef_float(file, frames.data() + written * channels, n);
        written += done;
        if (done != n)
            break;
    }
    // Read before sf_close(), because the handle that holds the error is gone afterwards.
    const QString text = QString::fromUtf8(sf_strerror(file));
    sf_close(file);
    if (written != count) {
        *error = QStringLiteral("short write to %1: %2").arg(path, text);
        return false;
    }
    return true;
}

// Semitones above C for a key name such as "D", "F#", "Bb", "Am".
int keyOffset(const std::string &key, bool *minor)
{
    static const int letters[] = { 9, 11, 0, 2, 4, 5, 7 }; // A..G
    int offset = 0;
    *minor = false;
    if (!key.empty() && key[0] >= 'A' && key[0] <= 'G')
        offset = letters[key[0] - 'A'];
    // Accidentals add up and may stand in any order with "m". A key that is empty or does not
    // begin with A to G counts from C.
    for (size_t i = 1; i < key.size(); ++i) {
        if (key[i] == '#')
            ++offset;
        else if (key[i] == 'b')
            --offset;
        else if (key[i] == 'm')
            *minor = true;
    }
    // Wraps into 0 to 11: "Cb" is -1 and becomes 11, "B#" is 12 and becomes 0.
    return (offset + 12) % 12;
}

double noteFrequency(int semitonesFromC4)
{
    return 261.6256 * std::pow(2.0, semitonesFromC4 / 12.0);
}

// A plucked tone with a few harmonics, decaying from its onset.
void addPluck(std::vector<float> &out, int rate, size_t start, double seconds, double freq, double gain, double pan)
{
    // The buffer must be interleaved stereo, hence size() / 2 for its frames. Notes are added to
    // what is already there and cut at the buffer's end, so callers may start one close to it.
    const size_t length = static_cast<size_t>(seconds * rate);
    for (size_t i = 0; i < length && start + i < out.size() / 2; ++i) {
        const double t = double(i) / rate;
        // The second factor rises from 0 to 1 in 5 ms, which avoids a click at the onset; the
        // exponential then lets the note die away.
        const double env = std::exp(-t * 4.0) * std::min(1.0, t * 200.0);
        const double s
            = std::sin(2 * kPi * freq * t) + 0.35 * std::sin(4 * kPi * freq * t) + 0.12 * std::sin(6 * kPi * freq * t);
        const float v = static_cast<float>(s * env * gain);
        // Pan runs from 0 (left) to 1 (right): 0.65 puts 35% of the note left and 65% right.
        out[(start + i) * 2] += v * static_cast<float>(1.0 - pan);
        out[(start + i) * 2 + 1] += v * static_cast<float>(pan);
    }
}

void addNoise(std::vector<float> &out, int rate, size_t start, double seconds, double gain, std::mt19937 &rng)
{
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    const size_t length = static_cast<size_t>(seconds * rate);
    for (size_t i = 0; i < length && start + i < out.size() / 2; ++i) {
        // Decays fast enough that a burst of 0.08 s has dropped to about 4% when it ends. Both
        // channels get the same noise, so it sits in the middle.
        const float env = static_cast<float>(gain * std::exp(-double(i) / rate * 40.0));
        const float v = dist(rng) * env;
        out[(start + i) * 2] += v;
        out[(start + i) * 2 + 1] += v;
    }
}

std::vector<float> chime(int rate, int channels, int variant)
{
    // The variant raises the pitch by 0 to 4 semitones; variant 3 starts at about 784 Hz.
    const double base = 659.25 * std::pow(2.0, (variant % 5) / 12.0);
    const double notes[] = { base, base * 0.7937 }; // a falling major third: "ding-dong"
    const double noteSeconds = 0.7;
    // 1.82 s in all: the second note starts at 0.7 s and has 1.12 s to ring. The cast rounds to
    // whole frames before multiplying by the channels, so the buffer never ends inside a frame.
    std::vector<float> out(static_cast<size_t>(rate * noteSeconds * 2.6) * channels, 0.f);
    for (int n = 0; n < 2; ++n) {
        const size_t start = static_cast<size_t>(n * noteSeconds * rate);
        // Each note runs to the end of the buffer, so the first keeps ringing under the second.
        for (size_t i = 0; start + i < out.size() / channels; ++i) {
            const double t = double(i) / rate;
            const double s = (std::sin(2 * kPi * notes[n] * t) + 0.3 * std::sin(2 * kPi * notes[n] * 2.01 * t))
                * std::exp(-t * 2.5) * std::min(1.0, t * 300.0) * 0.35;
            for (int c = 0; c < channels; ++c)
                out[(start + i) * channels + c] += static_cast<float>(s);
        }
    }
    return out;
}

} // namespace

MediaGenerator::MediaGenerator(QString folder, bool speech)
    : _folder(std::move(folder))
    , _speech(speech)
{
}

// The text stored beside a file to tell whether it is still current. It includes whether espeak-ng
// can be found, so installing or removing it makes the files again.
QString MediaGenerator::parameters(const Scenario::Media &m) const
{
    const bool speak = _speech && !QStandardPaths::findExecutable(QStringLiteral("espeak-ng")).isEmpty();
    return QStringLiteral("v%1 kind=%2 format=%3 seconds=%4 key=%5 tempo=%6 text=%7 speech=%8 level=%9")
        .arg(kGeneratorVersion)
        .arg(m.kind == Scenario::MediaKind::Music ? "music" : "announcement")
        .arg(QString::fromStdString(m.format))
        .arg(m.seconds)
        .arg(QString::fromStdString(m.key))
        .arg(m.tempo)
        .arg(QString::fromStdString(m.text))
        .arg(speak ? 1 : 0)
        .arg(m.level);
}

// Returns an empty map and sets the error at the first failure. Files finished before that stay on
// disk and are reused by the next run. If two media share an id, the later one takes the map
// entry.
std::map<int, MediaGenerator::Made> MediaGenerator::generate(const std::vector<Scenario::Media> &media, QString *error)
{
    std::map<int, Made> made;
    if (!QDir().mkpath(_folder)) {
        *error = QStringLiteral("cannot create %1").arg(_folder);
        return {};
    }
    for (const Scenario::Media &m : media) {
        const QString path = _folder + QLatin1Char('/') + QString::fromStdString(m.fileName());
        const QString paramsPath = path + QStringLiteral(".params");
        const QByteArray params = parameters(m).toUtf8();
        QFile paramsFile(paramsPath);
        const bool current
            = QFileInfo::exists(path) && paramsFile.open(QIODevice::ReadOnly) && paramsFile.readAll() == params;
        // Closed here because the same object is opened again for writing below, which would fail
        // while it is still open.
        paramsFile.close();
        if (!current) {
            // Written beside the target and renamed, so an interrupted run never
            // leaves a half file that a later run would take for finished.
            const QString partial = path + QStringLiteral(".part.") + QString::fromStdString(m.format);
            QFile::remove(partial);
            const bool ok = m.kind == Scenario::MediaKind::Music ? makeMusic(m, partial, error)
                                                                 : makeAnnouncement(m, partial, error);
            if (!ok) {
                QFile::remove(partial);
                return {};
            }
            // QFile::rename() does not overwrite, so the old file has to go first. The settings
            // are written last: if the run stops before that, outdated settings no longer match
            // and the file is made again.
            QFile::remove(path);
            if (!QFile::rename(partial, path) || !paramsFile.open(QIODevice::WriteOnly | QIODevice::Truncate)
                || paramsFile.write(params) != params.size()) {
                *error = QStringLiteral("cannot store %1").arg(path);
                return {};
            }
            paramsFile.close();
        }
        // Reused files are opened too, so the length comes from the real audio and an unreadable
        // file is noticed here.
        SF_INFO info {};
        SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
        if (!file) {
            *error = QStringLiteral("cannot read back %1").arg(path);
            return {};
        }
        sf_close(file);
        Made item;
        item.path = path;
        item.bytes = QFileInfo(path).size();
        // Rounds up to whole seconds: 100000 frames at 44100 Hz last 2.27 s and are reported as 3.
        item.seconds = info.samplerate > 0 ? int((info.frames + info.samplerate - 1) / info.samplerate) : 0;
        made[m.id] = item;
    }
    return made;
}

bool MediaGenerator::makeMusic(const Scenario::Media &m, const QString &path, QString *error) const
{
    constexpr int rate = 44100;
    bool minor = false;
    const int tonic = keyOffset(m.key, &minor);
    // Chord roots (in semitones above the tonic) and their thirds.
    const int majorRoots[] = { 0, 7, 9, 5 };
    const int minorRoots[] = { 0, 8, 3, 10 };
    const int *roots = minor ? minorRoots : majorRoots;
    // Seeded with the id, so making the same piece again repeats its noise.
    std::mt19937 rng(static_cast<unsigned>(m.id));
    // Id 6 gives pattern 2 with swing, since 6 / 4 is odd; id 2 gives the same pattern without it.
    const int pattern = m.id % 4; // up, down, up-down, broken: each piece has its own figure
    const bool swing = (m.id / 4) % 2 == 1;

    std::vector<float> out(size_t(rate) * m.seconds * 2, 0.f);
    // At tempo 120 a beat lasts 0.5 s, an eighth 0.25 s and a bar 2 s.
    const double beat = 60.0 / m.tempo;
    const double eighth = beat / 2;
    const size_t totalFrames = out.size() / 2;
    int bar = 0;
    // The last bar may reach past the end; addPluck() and addNoise() cut what does not fit.
    for (double barStart = 0; size_t(barStart * rate) < totalFrames; barStart += 4 * beat, ++bar) {
        const int root = roots[bar % 4];
        // In a major key only the third chord of the four is minor (root 9, the sixth degree); in
        // a minor key only the first, the tonic.
        const bool minorChord = minor ? (bar % 4 == 0) : (bar % 4 == 2);
        const int chord[] = { root, root + (minorChord ? 3 : 4), root + 7, root + 12 };
        // Indexes into chord for the eight eighths of a bar: pattern 2 plays 0 1 2 3 3 2 1 0, and
        // the default 0 3 2 1 0 3 2 1.
        int order[8];
        for (int i = 0; i < 8; ++i) {
            switch (pattern) {
            case 0:
                order[i] = i % 4;
                break;
            case 1:
                order[i] = 3 - i % 4;
                break;
            case 2:
                order[i] = i < 4 ? i : 7 - i;
                break;
            default:
                order[i] = (i * 3) % 4;
                break;
            }
        }
        for (int i = 0; i < 8; ++i) {
            double at = barStart + i * eighth;
            // Moves the off-beat eighth to two thirds of the beat: at tempo 120 from 0.25 s to
            // 0.333 s.
            if (swing && i % 2 == 1)
                at += eighth / 3;
            addPluck(out, rate, size_t(at * rate), eighth * 3, noteFrequency(tonic + chord[order[i]]), 0.18, 0.65);
        }
        // Bass on the first and third beats, two octaves below the chord root and slightly to the
        // left, opposite the melody.
        for (int b = 0; b < 4; b += 2)
            addPluck(out, rate, size_t((barStart + b * beat) * rate), beat * 1.8, noteFrequency(tonic + root - 24),
                0.30, 0.4);
        // Counting beats from 0, the bursts fall on 0.5, 1, 2.5 and 3.
        for (int b = 0; b < 4; ++b)
            addNoise(out, rate, size_t((barStart + b * beat + (b % 2 ? 0 : eighth)) * rate), 0.08, 0.06, rng);
    }
    // Fade in and out so pieces join without clicks; keep the peak below full scale.
    const size_t fade = std::min<size_t>(rate, totalFrames / 4);
    float peak = 0.f;
    for (float v : out)
        peak = std::max(peak, std::fabs(v));
    // The level is in decibels: -6 brings the peak from 0.8 to about 0.40. A silent buffer keeps a
    // factor of 1, which avoids dividing by zero.
    const float scale = peak > 0.f ? static_cast<float>(kMusicPeak * std::pow(10.0, m.level / 20.0)) / peak : 1.f;
    for (size_t i = 0; i < totalFrames; ++i) {
        float g = scale;
        // The fade is one second, or a quarter of a piece shorter than four seconds, so the two
        // ramps never overlap.
        if (i < fade)
            g *= float(i) / fade;
        if (totalFrames - i < fade)
            g *= float(totalFrames - i) / fade;
        out[i * 2] *= g;
        out[i * 2 + 1] *= g;
    }
    return writeAudio(path, m.format, rate, 2, out, error);
}

// Speech is optional: if espeak-ng is missing, fails or takes too long, the announcement is the
// chime alone and still counts as made.
bool MediaGenerator::makeAnnouncement(const Scenario::Media &m, const QString &path, QString *error) const
{
    int rate = 22050;
    std::vector<float> speech;
    const QString espeak = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
    if (_speech && !espeak.isEmpty()) {
        // The folder and the WAV file in it are deleted at the end of this block, so the samples
        // are copied into speech before that.
        QTemporaryDir tmp;
        const QString wav = tmp.path() + QStringLiteral("/speech.wav");
        QProcess process;
        // The text goes in as one argument: no shell sees it.
        process.start(espeak,
            { QStringLiteral("-w"), wav, QStringLiteral("-s"), QStringLiteral("150"), QString::fromStdString(m.text) });
        if (process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) {
            SF_INFO info {};
            if (SNDFILE *file = sf_open(QFile::encodeName(wav).constData(), SFM_READ, &info)) {
                std::vector<float> raw(size_t(info.frames) * info.channels);
                sf_readf_float(file, raw.data(), info.frames);
                sf_close(file);
                // The chime is made later at this rate, so speech and chime can be joined without
                // resampling.
                rate = info.samplerate;
                speech.reserve(size_t(info.frames));
                // Keeps the first channel only, since the announcement is written in mono.
                for (sf_count_t f = 0; f < info.frames; ++f)
                    speech.push_back(raw[size_t(f) * info.channels]);
            }
        }
    }
    std::vector<float> out = chime(rate, 1, m.id);
    out.insert(out.end(), speech.begin(), speech.end());
    // Half a second of silence at the end, 11025 samples at 22050 Hz.
    out.insert(out.end(), size_t(rate / 2), 0.f);
    float peak = 0.f;
    for (float v : out)
        peak = std::max(peak, std::fabs(v));
    // One factor for chime and speech together, so their relative loudness stays as mixed and the
    // louder of them sets the peak.
    const float scale
        = peak > 0.f ? static_cast<float>(kAnnouncementPeak * std::pow(10.0, m.level / 20.0)) / peak : 1.f;
    for (float &v : out)
        v *= scale;
    return writeAudio(path, m.format, rate, 1, out, error);
}
