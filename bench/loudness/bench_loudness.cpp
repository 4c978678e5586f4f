// Loudness as heard, for bench/loudness/loudness_bench.sh:
//   bench_loudness <work folder>
// Makes the demo media, measures each file as the player's meter does,
// plays each through the player's shared output on SDL's disk driver (set
// SDL_AUDIODRIVER=disk) with levelling off and then on, and measures what
// came out with libebur128. Then plays the demo mix in real time for a while
// and prints the process's CPU share. Prints figures only; nothing here
// passes or fails.
#include "PlayContorller/Loudness/loudnessanalyzer.h"
#include "PlayContorller/Loudness/songlevels.h"
#include "PlayContorller/Player/sdlSndfilePlayer/sdlsndfileplayer.h"
#include "mediagenerator.h"
#include "scenario.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <ebur128.h>
#include <sndfile.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// What came out of the speaker side for one playback, loudness in LUFS. Both figures start at
// minus infinity, so a playback or recording that failed prints as -inf and never raises a
// maximum.
struct Heard
{
    double loudness = -HUGE_VAL;
    double truePeak = -HUGE_VAL; // linear
    bool ok = false;
};

// One demo medium through the whole run: the level the player's meter gave its file, then what
// libebur128 heard with levelling off and on.
struct Item
{
    int id = 0;
    QString name;
    bool announcement = false;
    QString path;
    SongLevel level;
    Heard off;
    Heard on;
};

// User plus system time of the whole process, all threads together, so decoding and audio threads
// count too. Only the difference of two calls is used.
double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The loudness and true peak of a recording of the output (32-bit float).
Heard measureRecording(const QString &file, const SdlAudioOutput::Format &format)
{
    Heard heard;
    QFile in(file);
    // Returns before the libebur128 state exists, so there is nothing to free on this path.
    if (!in.open(QIODevice::ReadOnly) || format.channels <= 0)
        return heard;
    // Both modes are needed: the integrated loudness and the true peak read below are each only
    // available when asked for here.
    ebur128_state *state = ebur128_init(static_cast<unsigned>(format.channels), static_cast<unsigned long>(format.rate),
        EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    // Sized in whole frames, so a full read never splits one: for stereo 16384 floats, 65536
    // bytes.
    std::vector<float> block(static_cast<size_t>(8192 * format.channels));
    for (;;) {
        const qint64 bytes = in.read(reinterpret_cast<char *>(block.data()), qint64(block.size() * sizeof(float)));
        if (bytes <= 0)
            break;
        // libebur128 counts frames, not samples or bytes: 65536 bytes / 4 / 2 channels = 8192
        // frames. The last, shorter block simply gives fewer.
        ebur128_add_frames_float(state, block.data(), static_cast<size_t>(bytes) / sizeof(float) / format.channels);
    }
    ebur128_loudness_global(state, &heard.loudness);
    // Linear peaks are never negative, so the search starts at 0; the loudest channel gives the
    // result.
    heard.truePeak = 0;
    for (int c = 0; c < format.channels; ++c) {
        double peak = 0;
        ebur128_true_peak(state, static_cast<unsigned>(c), &peak);
        heard.truePeak = std::max(heard.truePeak, peak);
    }
    ebur128_destroy(&state);
    heard.ok = true;
    return heard;
}

// Plays one file through a shared output of its own (so the recording is
// that file's alone) at volume 1, as fast as the disk driver takes it.
Heard playAndMeasure(const QString &path, const std::shared_ptr<SongLevels> &levels, const QString &recording)
{
    // The disk driver reads both variables when a device is opened, so they must be set before the
    // output and its player are made.
    qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(recording));
    qputenv("SDL_DISKAUDIODELAY", "0");
    auto output = std::make_shared<SdlAudioOutput>();
    SdlAudioOutput::Format format;
    {
        SdlSndfilePlayer player(output, levels);
        QString error;
        player.setVolume(1.0f);
        // A file that will not play leaves the default figures and the run goes on with the next
        // one.
        if (!player.open(path, error) || !player.play()) {
            std::printf("cannot play %s: %s\n", qPrintable(path), qPrintable(error));
            return {};
        }
        // The recording is raw samples without a header, so its rate and channel count have to be
        // kept from the output for measuring after the player is gone.
        format = output->format();
        while (player.isPlaying())
            QThread::msleep(1);
    }
    // The player has already left its scope; the output is let go as well before its recording is
    // read and deleted.
    output.reset();
    Heard heard = measureRecording(recording, format);
    QFile::remove(recording);
    return heard;
}

// One decimal; anything not finite, such as the loudness of pure silence, prints as -inf.
QString lufs(double value)
{
    return std::isfinite(value) ? QString::number(value, 'f', 1) : QStringLiteral("-inf");
}

// Full scale, 1.0, gives 0 dBTP and 0.5 gives about -6.0. Zero is caught first and gives minus
// infinity.
double dbtp(double linear)
{
    return linear > 0 ? 20 * std::log10(linear) : -HUGE_VAL;
}

// Compares only the items of one kind, since songs and announcements have different targets. Songs
// heard at -20 and -9 LUFS, for example, give a spread of 11 LU; the last figure is the largest
// distance from the target in either direction.
void spread(const char *what, const std::vector<Item> &items, bool announcements, double target)
{
    double lowOff = HUGE_VAL, highOff = -HUGE_VAL, lowOn = HUGE_VAL, highOn = -HUGE_VAL, worst = 0;
    for (const Item &item : items) {
        if (item.announcement != announcements)
            continue;
        lowOff = std::min(lowOff, item.off.loudness);
        highOff = std::max(highOff, item.off.loudness);
        lowOn = std::min(lowOn, item.on.loudness);
        highOn = std::max(highOn, item.on.loudness);
        worst = std::max(worst, std::abs(item.on.loudness - target));
    }
    std::printf("%-14s spread off: %5.1f LU (%s .. %s LUFS)   on: %4.1f LU (%s .. %s LUFS), furthest from %s LUFS: "
                "%.2f LU\n",
        what, highOff - lowOff, qPrintable(lufs(lowOff)), qPrintable(lufs(highOff)), highOn - lowOn,
        qPrintable(lufs(lowOn)), qPrintable(lufs(highOn)), qPrintable(lufs(target)), worst);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_loudness <work folder>\n");
        return 2;
    }
    const QString work = QString::fromLocal8Bit(argv[1]);
    QFile scenarioFile(QStringLiteral(DEMO_SCENARIO));
    if (!scenarioFile.open(QIODevice::ReadOnly))
        return 1;
    QString error;
    const auto scenario = Scenario::parse(scenarioFile.readAll(), QDateTime::currentDateTime(), &error);
    if (!scenario) {
        std::fprintf(stderr, "scenario: %s\n", qPrintable(error));
        return 1;
    }
    MediaGenerator generator(work + QStringLiteral("/media"));
    const auto made = generator.generate(scenario->media, &error);
    if (made.empty()) {
        std::fprintf(stderr, "media: %s\n", qPrintable(error));
        return 1;
    }

    // The music folder as the player keeps it: files named by id.
    const QString music = work + QStringLiteral("/music");
    QDir().mkpath(music);
    LevelPolicy policy;
    // The function refers to policy instead of copying it, so switching normalise later reaches
    // these same levels. policy must therefore outlive them.
    auto levels = std::make_shared<SongLevels>(work + QStringLiteral("/loudness.json"), [&policy] { return policy; });
    std::vector<Item> items;
    double measureMs = 0;
    double audioSeconds = 0;
    for (const Scenario::Media &media : scenario->media) {
        Item item;
        item.id = media.id;
        item.name = QString::fromStdString(media.name);
        item.announcement = media.kind == Scenario::MediaKind::Announcement;
        item.path = music + QLatin1Char('/') + QString::number(media.id);
        // QFile::copy does not overwrite, so without this a file left by an earlier run would be
        // measured again.
        QFile::remove(item.path);
        QFile::copy(made.at(media.id).path, item.path);
        QElapsedTimer timer;
        // Only the measuring is timed, not the copying, and in nanoseconds so that short files
        // still count.
        timer.start();
        if (!LoudnessAnalyzer::measure(item.path, item.level, error)) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(item.path), qPrintable(error));
            return 1;
        }
        measureMs += static_cast<double>(timer.nsecsElapsed()) / 1e6;
        item.level.size = QFileInfo(item.path).size();
        SF_INFO info {};
        // Opened only for its length; a failure here just leaves the file out of the minutes of
        // audio.
        if (SNDFILE *file = sf_open(QFile::encodeName(item.path).constData(), SFM_READ, &info)) {
            audioSeconds += static_cast<double>(info.frames) / info.samplerate;
            sf_close(file);
        }
        // Must come before any playback, because every player below is given these shared levels.
        levels->record(item.id, item.level);
        if (item.announcement)
            levels->markAnnouncements({ item.id });
        items.push_back(item);
    }
    std::printf("measuring: %.0f ms for %.1f min of audio: %.1f ms per minute of audio\n", measureMs, audioSeconds / 60,
        measureMs / (audioSeconds / 60));

    double wholePeak = 0;
    for (Item &item : items) {
        const QString recording = work + QStringLiteral("/out.raw");
        // Set before each playback, as each one makes a new player. Both may use the same
        // recording path because playAndMeasure deletes the file when done.
        policy.normalise = false;
        item.off = playAndMeasure(item.path, levels, recording);
        policy.normalise = true;
        item.on = playAndMeasure(item.path, levels, recording);
        wholePeak = std::max(wholePeak, item.on.truePeak);
    }

    std::printf("\n%-6s %-14s %-13s %9s %8s %9s %9s %8s\n", "id", "name", "kind", "mastered", "gain", "heard off",
        "heard on", "peak on");
    std::printf("%-6s %-14s %-13s %9s %8s %9s %9s %8s\n", "", "", "", "LUFS", "dB", "LUFS", "LUFS", "dBTP");
    for (const Item &item : items) {
        // The gain is calculated here from the measured level and printed beside the loudness
        // heard, so the two can be compared. Songs get no offset.
        const double gain
            = SongLevels::gainDb(item.level, policy.targetLufs, item.announcement ? policy.announcementOffsetLu : 0.0);
        std::printf("%-6d %-14s %-13s %9s %8.1f %9s %9s %8.1f\n", item.id, qPrintable(item.name),
            item.announcement ? "announcement" : "music", qPrintable(lufs(item.level.loudness)), gain,
            qPrintable(lufs(item.off.loudness)), qPrintable(lufs(item.on.loudness)), dbtp(item.on.truePeak));
    }
    std::printf("\n");
    spread("songs", items, false, policy.targetLufs);
    // Announcements aim at the song target shifted by their offset, the same sum as in the gain
    // column.
    spread("announcements", items, true, policy.targetLufs + policy.announcementOffsetLu);
    std::printf("true peak of everything played with levelling on (volume 1): %.2f dBTP\n", dbtp(wholePeak));

    // CPU: the scheduled mix in real time, each song queued behind the one
    // before as the play loop does, for 30 s.
    qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(work + QStringLiteral("/realtime.raw")));
    // With a delay the driver waits between buffers instead of running flat out as in
    // playAndMeasure; otherwise the CPU share would not be that of real time.
    qputenv("SDL_DISKAUDIODELAY", "93");
    {
        auto output = std::make_shared<SdlAudioOutput>();
        // Keeps every player opened until the end. The vector may move its pointers as it grows,
        // but the players stay put, so current and queued remain valid.
        std::vector<std::unique_ptr<SdlSndfilePlayer>> players;
        QElapsedTimer wall;
        wall.start();
        const double cpuStart = cpuSeconds();
        size_t next = 0;
        const auto open = [&]() -> SdlSndfilePlayer * {
            auto player = std::make_unique<SdlSndfilePlayer>(output, levels);
            // Goes round the list: with three items the order is 0, 1, 2, 0.
            const Item &item = items[next++ % items.size()];
            if (!player->open(item.path, error))
                return nullptr;
            players.push_back(std::move(player));
            return players.back().get();
        };
        SdlSndfilePlayer *current = open();
        current->play();
        SdlSndfilePlayer *queued = open();
        queued->playAfterCurrent();
        while (wall.elapsed() < 30000) {
            QThread::msleep(200);
            // The queued song follows by itself, so this only shifts the roles and queues another.
            // Checking every 200 ms is enough as long as it happens before the queued song ends
            // too.
            if (!current->isPlaying()) {
                current = queued;
                queued = open();
                queued->playAfterCurrent();
            }
        }
        // Taken before the players are destroyed, so clearing up is not counted. 0.6 s of CPU over
        // 30 s would print as 2 %.
        const double cpu = cpuSeconds() - cpuStart;
        std::printf("player CPU while playing in real time (shared output, levelling on, disk driver): %.2f %% of a "
                    "core over %.1f s\n",
            100.0 * cpu / (wall.elapsed() / 1000.0), wall.elapsed() / 1000.0);
        players.clear();
    }
    // Removed only after the block above has released the players and the output writing to it.
    QFile::remove(work + QStringLiteral("/realtime.raw"));
    return 0;
}
