// Drives the audio player for bench/player_bench.sh.
//   player_bench make <file> <seconds>   writes a stereo 44.1 kHz MP3
//   player_bench decode <file>           plays the file as fast as the output
//                                        takes it (SDL disk driver, delay 0)
//   player_bench play <file> <seconds>   plays in real time, polling once a
//                                        second like the play loop
// Each run prints wall time, CPU time and peak memory of this process.
#include "PlayContorller/Player/sdlSndfilePlayer/sdlsndfileplayer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <sndfile.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

double cpuSeconds(long *maxRssKb)
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    if (maxRssKb)
        *maxRssKb = usage.ru_maxrss;
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

int makeMp3(const QString &path, double seconds)
{
    SF_INFO info {};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file) {
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), sf_strerror(nullptr));
        return 1;
    }
    const long frames = static_cast<long>(seconds * info.samplerate);
    std::vector<float> block(8192 * 2);
    for (long start = 0; start < frames; start += 8192) {
        const long n = std::min(8192L, frames - start);
        for (long i = 0; i < n; ++i) {
            const double t = static_cast<double>(start + i) / info.samplerate;
            // Chords that change every second: something like music for the
            // encoder, not a single tone it compresses to nothing.
            const double base = 220.0 * std::pow(2.0, static_cast<int>(t) % 12 / 12.0);
            const double v = 0.2 * std::sin(2 * M_PI * base * t) + 0.15 * std::sin(2 * M_PI * base * 1.5 * t)
                + 0.1 * std::sin(2 * M_PI * base * 2.52 * t);
            block[static_cast<size_t>(2 * i)] = static_cast<float>(v);
            block[static_cast<size_t>(2 * i + 1)] = static_cast<float>(v * 0.9);
        }
        sf_writef_float(file, block.data(), n);
    }
    sf_close(file);
    return 0;
}

int run(const QString &path, double limitSeconds, int pollMs)
{
    QElapsedTimer wall;
    wall.start();
    const double cpuStart = cpuSeconds(nullptr);
    SdlSndfilePlayer player;
    SdlSndfilePlayer probe; // the play loop keeps one for the device list
    player.setVolume(0.5f);
    QString error;
    if (!player.open(path, error) || !player.play()) {
        std::fprintf(stderr, "cannot play %s: %s\n", qPrintable(path), qPrintable(error));
        return 1;
    }
    while (player.isPlaying() && (limitSeconds <= 0 || wall.elapsed() < limitSeconds * 1000)) {
        probe.playbackDevices();
        QThread::msleep(static_cast<unsigned long>(pollMs));
    }
    const double played = player.position();
    player.stop();
    long maxRss = 0;
    const double cpu = cpuSeconds(&maxRss) - cpuStart;
    const double seconds = wall.elapsed() / 1000.0;
    std::printf("audio_seconds=%.3f wall_seconds=%.3f cpu_seconds=%.3f cpu_percent_of_core=%.3f max_rss_kb=%ld\n",
        played, seconds, cpu, 100.0 * cpu / seconds, maxRss);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qSetMessagePattern("%{if-warning}%{message}%{endif}"); // quiet: only warnings
    const QStringList args = app.arguments();
    if (args.size() >= 4 && args[1] == "make")
        return makeMp3(args[2], args[3].toDouble());
    if (args.size() >= 3 && args[1] == "decode")
        return run(args[2], 0, 100);
    if (args.size() >= 4 && args[1] == "play")
        return run(args[2], args[3].toDouble(), 1000);
    std::fprintf(stderr, "usage: player_bench make <file> <seconds> | decode <file> | play <file> <seconds>\n");
    return 2;
}
