// Drives and measures the silence between songs for bench/gap/gap_bench.sh.
//   bench_gap songs                        the songs to make: id task seconds
//                                          rate frequency, one a line
//   bench_gap make <file> <seconds> <rate> <freq>
//                                          writes a stereo MP3 that is never
//                                          near silence
//   bench_gap play <music folder> <events> runs the real play loop through the
//                                          scenario below and writes when each
//                                          song started, and of which kind the
//                                          change was, into <events>
//   bench_gap events <file>...             the events of the files played one
//                                          after the other without any gap
//                                          (what mpg123 gets)
//   bench_gap analyse <raw> <events>       finds the silences in a recording
//                                          (s16le, 44.1 kHz, stereo) and puts
//                                          each at the song change nearest to
//                                          it
//   bench_gap fadesongs                    the songs of the crossfade run: id
//                                          seconds rate frequency amplitude
//   bench_gap tone <file> <seconds> <rate> <freq> <amplitude>
//                                          writes a stereo MP3 of one tone
//   bench_gap crossfade <music folder> <events> <ms>
//                                          the real play loop with CrossfadeMs
//                                          = ms through the crossfade songs
//   bench_gap overlap <raw> <events> <ms>  measures each crossfade in a
//                                          recording: its length (from the
//                                          two tones' envelopes), the level
//                                          through it and the true peak
// Prints figures only; nothing here passes or fails.
#include "PlayContorller/Loudness/loudnessanalyzer.h"
#include "PlayContorller/messagesingalsender.h"
#include "PlayContorller/playcontorller.h"
#include "Settings/settings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <sndfile.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

constexpr int kRecordRate = 44100;
// Both channels below this (of full scale) for at least kMinSilenceMs count
// as silence. The songs never come near it: two tones per channel and a
// little noise, never faded.
constexpr double kSilenceLevel = 0.001;
constexpr double kMinSilenceMs = 1.0;
// A silence further than this from every song change is a dropout inside a
// song. Songs are at least 4 s long, so a change is never ambiguous.
constexpr double kChangeWindowMs = 1500.0;

struct Song
{
    int id;
    char task; // A, B, C: scheduled tasks; N: the announcement
    double seconds;
    int rate;
    double freq;
};

// Task A is what mpg123 also plays (all 44.1 kHz, so both play at the
// sink's rate). Task B changes rate within the task; the announcement and
// task C come back to 44.1 kHz.
const std::vector<Song> kSongs = {
    { 101, 'A', 4.0, 44100, 330.0 },
    { 102, 'A', 5.5, 44100, 392.0 },
    { 103, 'A', 4.5, 44100, 440.0 },
    { 104, 'A', 6.0, 44100, 494.0 },
    { 105, 'A', 5.0, 44100, 523.0 },
    { 201, 'B', 5.0, 48000, 587.0 },
    { 202, 'B', 6.0, 22050, 659.0 },
    { 301, 'C', 5.0, 44100, 698.0 },
    { 302, 'C', 4.5, 44100, 784.0 },
    { 901, 'N', 4.0, 44100, 880.0 },
};

// The crossfade run: one task of songs long enough for a 3 s crossfade (at
// least twice that), each one tone of its own, far enough from the others
// for a 100 ms analysis window to tell them apart, loud enough that two of
// them together would pass -1 dBTP; one at 48 kHz, converted by the output.
struct FadeSong
{
    int id;
    double seconds;
    int rate;
    double freq;
    double amplitude;
};

const std::vector<FadeSong> kFadeSongs = {
    { 401, 9.0, 44100, 300.0, 0.70 },
    { 402, 8.0, 44100, 520.0, 0.50 },
    { 403, 10.0, 48000, 740.0, 0.70 },
    { 404, 9.0, 44100, 960.0, 0.60 },
};

const FadeSong *fadeSongById(int id)
{
    for (const FadeSong &s : kFadeSongs)
        if (s.id == id)
            return &s;
    return nullptr;
}

const Song *songById(int id)
{
    for (const Song &s : kSongs)
        if (s.id == id)
            return &s;
    return nullptr;
}

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

int makeMp3(const QString &path, double seconds, int rate, double freq)
{
    SF_INFO info {};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file) {
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), sf_strerror(nullptr));
        return 1;
    }
    const long frames = static_cast<long>(seconds * rate);
    std::vector<float> block(4096 * 2);
    unsigned noise = static_cast<unsigned>(freq);
    for (long start = 0; start < frames; start += 4096) {
        const long n = std::min(4096L, frames - start);
        for (long i = 0; i < n; ++i) {
            const double t = static_cast<double>(start + i) / rate;
            noise = noise * 1103515245u + 12345u;
            const double hiss = ((noise >> 16 & 0xff) / 255.0 - 0.5) * 0.02;
            // Each channel two tones of other frequencies and phases: they
            // never cross zero together for a millisecond, and both channels
            // never at once.
            const double left = 0.25 * std::sin(2 * M_PI * freq * t) + 0.12 * std::sin(2 * M_PI * freq * 1.5 * t + 1.0);
            const double right
                = 0.25 * std::sin(2 * M_PI * freq * 1.01 * t + 0.7) + 0.12 * std::sin(2 * M_PI * freq * 2.0 * t + 2.0);
            block[static_cast<size_t>(2 * i)] = static_cast<float>(left + hiss);
            block[static_cast<size_t>(2 * i + 1)] = static_cast<float>(right - hiss);
        }
        sf_writef_float(file, block.data(), n);
    }
    sf_close(file);
    return 0;
}

int makeTone(const QString &path, double seconds, int rate, double freq, double amplitude)
{
    SF_INFO info {};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file) {
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), sf_strerror(nullptr));
        return 1;
    }
    const long frames = static_cast<long>(seconds * rate);
    std::vector<float> block(4096 * 2);
    for (long start = 0; start < frames; start += 4096) {
        const long n = std::min(4096L, frames - start);
        for (long i = 0; i < n; ++i) {
            const double t = static_cast<double>(start + i) / rate;
            const float v = static_cast<float>(amplitude * std::sin(2 * M_PI * freq * t));
            block[static_cast<size_t>(2 * i)] = v;
            block[static_cast<size_t>(2 * i + 1)] = v;
        }
        sf_writef_float(file, block.data(), n);
    }
    sf_close(file);
    return 0;
}

QSharedPointer<stru_Task> makeTask(int id, char which, int playEffect)
{
    auto t = QSharedPointer<stru_Task>::create();
    t->id = id;
    t->name = QStringLiteral("task %1").arg(which);
    t->playEffect = playEffect;
    t->weekdays = QVector<bool>(7, true);
    t->startDate = QDate(2000, 1, 1);
    t->endDate = QDate(2100, 1, 1);
    auto slot = QSharedPointer<TaskTimeSlot>::create();
    slot->start = QTime(0, 0);
    slot->end = QTime(23, 59, 59);
    t->timeSlots << slot;
    for (const Song &s : kSongs) {
        if (s.task != which)
            continue;
        auto r = QSharedPointer<stru_Resources>::create();
        r->id = s.id;
        r->name = QString::number(s.id);
        r->duration = static_cast<int>(std::ceil(s.seconds));
        t->resources << r;
    }
    return t;
}

QString wallClock()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz"));
}

// The loop's warnings (a song's end, a failed open) with the time they came,
// beside the song starts; its debug lines would drown the figures.
void logWarnings(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    std::printf("%s  player says: %s\n", qPrintable(wallClock()), qPrintable(text));
    std::fflush(stdout);
}

// The scenario, one run: task A plays through (changes within a task, one
// with a change of rate in task B); task B takes over letting A's last song
// finish (playEffect 1); task C takes over cutting B's song (playEffect 0);
// an announcement cuts into C, and C returns after it. Each action waits a
// moment into the song that triggers it, so the song is clearly playing.
class Scenario : public QObject
{
public:
    Scenario(PlayContorller &c, QFile &events)
        : _c(c)
        , _events(events)
    {
        _clock.start();
    }

    // On the play thread, as the loop reports it: only the time is taken
    // there; the rest runs on this (the GUI) thread, where the controller
    // wants its updates.
    void songStarted(const QString &name)
    {
        const qint64 ms = _clock.elapsed();
        const QString wall = wallClock();
        QMetaObject::invokeMethod(
            this, [this, name, ms, wall] { onStart(name, ms, wall); }, Qt::QueuedConnection);
    }

    void onStart(const QString &name, qint64 ms, const QString &wall)
    {
        const int id = name.toInt();
        const Song *song = songById(id);
        QString kind;
        if (_previousId == 0)
            kind = QStringLiteral("first");
        else if (!_pending.isEmpty())
            kind = _pending;
        else if (_previousId == 901)
            kind = QStringLiteral("announce-return");
        else if (song && songById(_previousId) && song->rate != songById(_previousId)->rate)
            kind = QStringLiteral("within-rates");
        else
            kind = QStringLiteral("within");
        _pending.clear();
        if (_previousId == 0) {
            _cpuStart = cpuSeconds();
            _playStartMs = ms;
        }
        std::printf("%s  +%7.3f s  song %s starts (%s, %d Hz)\n", qPrintable(wall), ms / 1000.0, qPrintable(name),
            qPrintable(kind), song ? song->rate : 0);
        std::fflush(stdout);
        QTextStream(&_events) << ms << ' ' << kind << ' ' << name << '\n';
        _events.flush();
        _previousId = id;

        if (id == 105)
            after(1500, "updateTask: task B, playEffect 1 (the song playing finishes)", "switch-finish",
                [this] { _c.updateTask({ makeTask(2, 'B', 1) }); });
        else if (id == 202)
            after(2000, "updateTask: task C, playEffect 0 (cuts the song playing)", "switch-cut",
                [this] { _c.updateTask({ makeTask(3, 'C', 0) }); });
        else if (id == 301 && !_announced) {
            _announced = true;
            after(2000, "addInsertTask: announcement, task -9002", "announce-in",
                [this] { _c.addInsertTask(makeTask(-9002, 'N', 0)); });
        } else if (id == 302)
            after(1500, "end of scenario", QString(), [this] { finish(); });
    }

    void after(int ms, const char *what, const QString &kind, std::function<void()> action)
    {
        QTimer::singleShot(ms, this, [this, what, kind, action] {
            std::printf("%s  +%7.3f s  %s\n", qPrintable(wallClock()), _clock.elapsed() / 1000.0, what);
            std::fflush(stdout);
            _pending = kind;
            action();
        });
    }

    void finish()
    {
        const double cpu = cpuSeconds() - _cpuStart;
        const double wall = (_clock.elapsed() - _playStartMs) / 1000.0;
        std::printf("player CPU while playing: %.3f s user+system over %.3f s = %.3f %% of one core (target <= 1 %%)\n",
            cpu, wall, wall > 0 ? 100.0 * cpu / wall : 0.0);
        std::fflush(stdout);
        QCoreApplication::quit();
    }

private:
    PlayContorller &_c;
    QFile &_events;
    QElapsedTimer _clock;
    int _previousId = 0;
    bool _announced = false;
    QString _pending; // the kind of the change the last action brings
    double _cpuStart = 0;
    qint64 _playStartMs = 0;
};

int play(const QString &folder, const QString &eventsPath)
{
    qInstallMessageHandler(logWarnings);
    QTemporaryDir dir;
    QFile events(eventsPath);
    if (!dir.isValid() || !events.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(eventsPath));
        return 1;
    }
    auto store = QSharedPointer<QSettings>::create(dir.filePath("device.ini"), QSettings::IniFormat);
    Settings settings(dir.filePath("system.ini"), store);
    settings.setDownloadFilePath(QDir(folder).absolutePath());
    settings.setOutputDevice(QStringLiteral("default"));
    MessageSingalSender hub;
    QObject::connect(&hub, &MessageSingalSender::message, [](const QString &text, ToolTipStatus::Status) {
        std::printf("%s  message: %s\n", qPrintable(wallClock()), qPrintable(text));
    });

    int code = 0;
    {
        PlayContorller c(settings, hub);
        c.setVolume(1.0f);
        Scenario scenario(c, events);
        QObject::connect(
            &c, &PlayContorller::playMusicChange, &scenario,
            [&scenario](const QString &name) { scenario.songStarted(name); }, Qt::DirectConnection);
        // Whatever the loop does, the run ends: a stuck scenario shows as
        // missing songs in the figures.
        QTimer::singleShot(180000, &scenario, [&code] {
            std::printf("%s  scenario did not finish within 180 s\n", qPrintable(wallClock()));
            code = 1;
            QCoreApplication::quit();
        });
        std::printf("%s  +  0.000 s  updateTask: task A, start\n", qPrintable(wallClock()));
        c.updateTask({ makeTask(1, 'A', 1) });
        c.start();
        QCoreApplication::exec();
    }
    return code;
}

int eventsOf(const QStringList &files)
{
    double at = 0;
    bool first = true;
    for (const QString &path : files) {
        SF_INFO info {};
        SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
        if (!file) {
            std::fprintf(stderr, "cannot read %s: %s\n", qPrintable(path), sf_strerror(nullptr));
            return 1;
        }
        sf_close(file);
        std::printf("%.0f %s %s\n", at, first ? "first" : "mpg123", qPrintable(QFileInfo(path).fileName()));
        first = false;
        at += 1000.0 * static_cast<double>(info.frames) / info.samplerate;
    }
    return 0;
}

struct Event
{
    double ms; // after the first song started
    QString kind;
    QString name;
    double silenceMs = 0;
    int stretches = 0;
    double silenceEndMs = 0; // where the last stretch put at it ends
};

struct Silence
{
    double startMs; // after the first sound
    double endMs;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

QString describe(const QString &kind)
{
    static const std::map<QString, QString> names = {
        { "within", "within a task, same rate (player)" },
        { "within-rates", "within a task, rate changes (player)" },
        { "switch-finish", "task switch, song finishes (player)" },
        { "switch-cut", "task switch, cut (player)" },
        { "announce-in", "announcement cut-in (player)" },
        { "announce-return", "return from announcement (player)" },
        { "mpg123", "mpg123, within the same songs" },
    };
    const auto it = names.find(kind);
    return it == names.end() ? kind : it->second;
}

QString target(const QString &kind)
{
    if (kind == "within" || kind == "within-rates")
        return QStringLiteral("target median <= 10 ms, max <= 50 ms");
    if (kind.startsWith("switch") || kind == "announce-return")
        return QStringLiteral("target median <= 10 ms");
    if (kind.startsWith("announce"))
        return QStringLiteral("target max <= 200 ms");
    return QStringLiteral("reference");
}

int analyse(const QString &rawPath, const QString &eventsPath)
{
    QFile raw(rawPath);
    QFile eventsFile(eventsPath);
    if (!raw.open(QIODevice::ReadOnly) || !eventsFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s or %s\n", qPrintable(rawPath), qPrintable(eventsPath));
        return 1;
    }
    std::vector<Event> events;
    QTextStream in(&eventsFile);
    while (!in.atEnd()) {
        const QStringList f = in.readLine().split(' ', Qt::SkipEmptyParts);
        if (f.size() >= 3)
            events.push_back({ f[0].toDouble(), f[1], f[2] });
    }
    if (events.empty()) {
        std::printf("%s: no song started\n", qPrintable(rawPath));
        return 0;
    }
    const double origin = events.front().ms;
    for (Event &e : events)
        e.ms -= origin;

    const QByteArray bytes = raw.readAll();
    const long frames = bytes.size() / 4;
    const int level = static_cast<int>(kSilenceLevel * 32768);
    auto quiet = [&bytes, level](long i) {
        qint16 v[2];
        std::memcpy(v, bytes.constData() + i * 4, 4);
        return std::abs(v[0]) < level && std::abs(v[1]) < level;
    };
    long first = 0;
    while (first < frames && quiet(first))
        ++first;
    long last = frames - 1;
    while (last > first && quiet(last))
        --last;
    if (first >= frames) {
        std::printf("%s: no sound recorded\n", qPrintable(rawPath));
        return 0;
    }

    std::vector<Silence> silences;
    const long minFrames = static_cast<long>(std::ceil(kMinSilenceMs * kRecordRate / 1000.0));
    for (long i = first; i <= last;) {
        if (!quiet(i)) {
            ++i;
            continue;
        }
        long j = i;
        while (j <= last && quiet(j))
            ++j;
        if (j - i >= minFrames)
            silences.push_back({ 1000.0 * (i - first) / kRecordRate, 1000.0 * (j - first) / kRecordRate });
        i = j;
    }

    // The first sound is the first song's start; every other change is
    // expected where its song started, relative to that. A silence goes to
    // the change nearest to it (zero distance when the change lies inside).
    std::vector<Silence> dropouts;
    for (const Silence &s : silences) {
        size_t best = 0;
        double bestDistance = 1e18;
        for (size_t k = 1; k < events.size(); ++k) {
            const double at = events[k].ms;
            const double d = at < s.startMs ? s.startMs - at : (at > s.endMs ? at - s.endMs : 0.0);
            if (d < bestDistance) {
                bestDistance = d;
                best = k;
            }
        }
        if (best == 0 || bestDistance > kChangeWindowMs) {
            dropouts.push_back(s);
            continue;
        }
        events[best].silenceMs += s.endMs - s.startMs;
        events[best].silenceEndMs = s.endMs;
        ++events[best].stretches;
    }

    std::printf("%s: sound %.3f s, %zu silent stretches of >= %.0f ms below %.3f of full scale; changes at s after "
                "the first song started\n",
        qPrintable(QFileInfo(rawPath).fileName()), (last - first) / double(kRecordRate), silences.size(), kMinSilenceMs,
        kSilenceLevel);
    std::map<QString, std::vector<double>> byKind;
    std::vector<QString> order;
    for (size_t k = 1; k < events.size(); ++k) {
        const Event &e = events[k];
        // Where the silence ends against the logged start: shows that the
        // right silence went to the right change.
        QString where;
        if (e.stretches > 0)
            where = QStringLiteral("  ends %1 ms from the start logged").arg(qRound(e.silenceEndMs - e.ms));
        if (e.stretches > 1)
            where += QStringLiteral(", %1 stretches").arg(e.stretches);
        std::printf("  change %2zu at %8.3f s  %-8s -> %-8s %-16s silence %8.1f ms%s\n", k, e.ms / 1000.0,
            qPrintable(events[k - 1].name), qPrintable(e.name), qPrintable(e.kind), e.silenceMs, qPrintable(where));
        if (!byKind.count(e.kind))
            order.push_back(e.kind);
        byKind[e.kind].push_back(e.silenceMs);
    }
    for (const Silence &s : dropouts)
        std::printf("  silence away from any change at %.3f s: %.1f ms\n", s.startMs / 1000.0, s.endMs - s.startMs);
    for (const QString &kind : order) {
        const std::vector<double> &v = byKind[kind];
        std::printf("  %-40s n=%zu  min %7.1f  median %7.1f  max %7.1f ms   (%s)\n", qPrintable(describe(kind)),
            v.size(), *std::min_element(v.begin(), v.end()), median(v), *std::max_element(v.begin(), v.end()),
            qPrintable(target(kind)));
    }
    return 0;
}

// The crossfade run: the songs in order, once round and into the first again.
int playCrossfade(const QString &folder, const QString &eventsPath, int crossfadeMs)
{
    qInstallMessageHandler(logWarnings);
    QTemporaryDir dir;
    QFile events(eventsPath);
    if (!dir.isValid() || !events.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(eventsPath));
        return 1;
    }
    auto store = QSharedPointer<QSettings>::create(dir.filePath("device.ini"), QSettings::IniFormat);
    Settings settings(dir.filePath("system.ini"), store);
    settings.setDownloadFilePath(QDir(folder).absolutePath());
    settings.setOutputDevice(QStringLiteral("default"));
    settings.setCrossfadeMs(crossfadeMs);
    MessageSingalSender hub;

    auto task = QSharedPointer<stru_Task>::create();
    task->id = 4;
    task->name = QStringLiteral("crossfade");
    task->weekdays = QVector<bool>(7, true);
    task->startDate = QDate(2000, 1, 1);
    task->endDate = QDate(2100, 1, 1);
    auto slot = QSharedPointer<TaskTimeSlot>::create();
    slot->start = QTime(0, 0);
    slot->end = QTime(23, 59, 59);
    task->timeSlots << slot;
    for (const FadeSong &s : kFadeSongs) {
        auto r = QSharedPointer<stru_Resources>::create();
        r->id = s.id;
        r->name = QString::number(s.id);
        r->duration = static_cast<int>(std::ceil(s.seconds));
        task->resources << r;
    }

    int code = 0;
    {
        PlayContorller c(settings, hub);
        c.setVolume(1.0f);
        QElapsedTimer clock;
        clock.start();
        QObject context;
        int starts = 0;
        QObject::connect(
            &c, &PlayContorller::playMusicChange, &context,
            [&](const QString &name) {
                const qint64 ms = clock.elapsed();
                QMetaObject::invokeMethod(
                    &context,
                    [&, name, ms] {
                        std::printf(
                            "%s  +%7.3f s  song %s is heard\n", qPrintable(wallClock()), ms / 1000.0, qPrintable(name));
                        std::fflush(stdout);
                        QTextStream(&events) << ms << " crossfade " << name << '\n';
                        events.flush();
                        // Into the first song again, then a while of it.
                        if (++starts == static_cast<int>(kFadeSongs.size()) + 1)
                            QTimer::singleShot(crossfadeMs + 2000, &context, [] { QCoreApplication::quit(); });
                    },
                    Qt::QueuedConnection);
            },
            Qt::DirectConnection);
        QTimer::singleShot(180000, &context, [&code] {
            std::printf("%s  the crossfade run did not finish within 180 s\n", qPrintable(wallClock()));
            code = 1;
            QCoreApplication::quit();
        });
        c.updateTask({ task });
        c.start();
        QCoreApplication::exec();
    }
    return code;
}

// The amplitude of a tone around a frame of one channel: a 100 ms
// Blackman-Harris window (its side lobes lie 92 dB down, the tones are
// 200 Hz apart).
class ToneMeter
{
public:
    explicit ToneMeter(const std::vector<float> &left)
        : _left(left)
    {
        _window.resize(kLength);
        double sum = 0;
        for (int n = 0; n < kLength; ++n) {
            const double x = 2 * M_PI * n / (kLength - 1);
            _window[static_cast<size_t>(n)]
                = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
            sum += _window[static_cast<size_t>(n)];
        }
        _sum = sum;
    }
    double amplitude(long centre, double freq) const
    {
        double re = 0;
        double im = 0;
        const long from = centre - kLength / 2;
        for (int n = 0; n < kLength; ++n) {
            const long i = from + n;
            if (i < 0 || i >= static_cast<long>(_left.size()))
                continue;
            const double phase = 2 * M_PI * freq * static_cast<double>(i) / kRecordRate;
            const double v = _left[static_cast<size_t>(i)] * _window[static_cast<size_t>(n)];
            re += v * std::cos(phase);
            im -= v * std::sin(phase);
        }
        return 2.0 * std::sqrt(re * re + im * im) / _sum;
    }

private:
    static constexpr int kLength = kRecordRate / 10;
    const std::vector<float> &_left;
    std::vector<double> _window;
    double _sum = 0;
};

double rmsDb(const std::vector<float> &left, const std::vector<float> &right, long from, long frames)
{
    double sum = 0;
    long n = 0;
    for (long i = std::max(0L, from); i < from + frames && i < static_cast<long>(left.size()); ++i, ++n)
        sum += 0.5
            * (left[static_cast<size_t>(i)] * left[static_cast<size_t>(i)]
                + right[static_cast<size_t>(i)] * right[static_cast<size_t>(i)]);
    return n > 0 && sum > 0 ? 10.0 * std::log10(sum / n) : -200.0;
}

int analyseOverlap(const QString &rawPath, const QString &eventsPath, int crossfadeMs)
{
    QFile raw(rawPath);
    QFile eventsFile(eventsPath);
    if (!raw.open(QIODevice::ReadOnly) || !eventsFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s or %s\n", qPrintable(rawPath), qPrintable(eventsPath));
        return 1;
    }
    std::vector<std::pair<double, int>> starts; // ms after the first, song id
    QTextStream in(&eventsFile);
    while (!in.atEnd()) {
        const QStringList f = in.readLine().split(' ', Qt::SkipEmptyParts);
        if (f.size() >= 3)
            starts.emplace_back(f[0].toDouble(), f[2].toInt());
    }
    const QByteArray bytes = raw.readAll();
    const long frames = bytes.size() / 4;
    std::vector<float> left(static_cast<size_t>(frames));
    std::vector<float> right(static_cast<size_t>(frames));
    for (long i = 0; i < frames; ++i) {
        qint16 v[2];
        std::memcpy(v, bytes.constData() + i * 4, 4);
        left[static_cast<size_t>(i)] = v[0] / 32768.0f;
        right[static_cast<size_t>(i)] = v[1] / 32768.0f;
    }
    long first = 0;
    while (first < frames && std::abs(left[static_cast<size_t>(first)]) < 0.001f)
        ++first;
    if (starts.size() < 2 || first >= frames) {
        std::printf("%s: no song change recorded\n", qPrintable(rawPath));
        return 0;
    }

    // True peak of the whole recording, as the loudness analyser measures
    // a song (libebur128, 4x oversampled).
    {
        QTemporaryDir dir;
        const QString wav = dir.filePath("recording.wav");
        SF_INFO info {};
        info.samplerate = kRecordRate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        if (SNDFILE *file = sf_open(QFile::encodeName(wav).constData(), SFM_WRITE, &info)) {
            sf_write_raw(file, bytes.constData(), bytes.size());
            sf_close(file);
        }
        SongLevel level;
        QString error;
        if (LoudnessAnalyzer::measure(wav, level, error))
            std::printf("true peak of the recording: %.2f dBTP (target <= -1 dBTP); loudness %.1f LUFS\n",
                level.truePeak, level.loudness);
        else
            std::printf("true peak not measured: %s\n", qPrintable(error));
    }

    const ToneMeter meter(left);
    const double origin = starts.front().first;
    const long hop = kRecordRate / 1000; // 1 ms
    const long overlapFrames = static_cast<long>(crossfadeMs) * kRecordRate / 1000;
    std::vector<double> overlaps;
    std::vector<double> drops;
    for (size_t k = 1; k < starts.size(); ++k) {
        const FadeSong *a = fadeSongById(starts[k - 1].second);
        const FadeSong *b = fadeSongById(starts[k].second);
        if (!a || !b)
            continue;
        // The logged moment the coming song is heard: the overlap starts
        // about there (the log runs a little behind the output).
        const long heard = first + static_cast<long>((starts[k].first - origin) * kRecordRate / 1000.0);
        const long scanFrom = heard - kRecordRate;
        const long scanTo = heard + overlapFrames + kRecordRate;
        // Each song's own level, away from the overlap.
        auto plateau = [&](const FadeSong *song, long from, long to) {
            std::vector<double> v;
            for (long i = from; i < to; i += 10 * hop)
                v.push_back(meter.amplitude(i, song->freq));
            return median(v);
        };
        const double aLevel = plateau(a, heard - kRecordRate * 3 / 2, heard - kRecordRate / 4);
        const double bLevel = plateau(b, heard + overlapFrames + kRecordRate / 4, heard + overlapFrames + kRecordRate);
        // The coming song against the going one, each against its own
        // level, is tan of the curves' angle (whatever gain the ceiling
        // takes from both): the angle grows in a straight line from 0 to 90
        // degrees across the crossfade. A line fitted to it through its
        // middle (20 to 80 %) gives the crossfade's length and start.
        double n = 0, st = 0, sa = 0, stt = 0, sta = 0;
        for (long i = scanFrom; i < scanTo; i += hop) {
            const double va = meter.amplitude(i, a->freq) / aLevel;
            const double vb = meter.amplitude(i, b->freq) / bLevel;
            const double angle = std::atan2(vb, va) / M_PI_2;
            if (angle < 0.2 || angle > 0.8)
                continue;
            const double t = static_cast<double>(i - heard);
            n += 1;
            st += t;
            sa += angle;
            stt += t * t;
            sta += t * angle;
        }
        const double slope = n > 2 ? (n * sta - st * sa) / (n * stt - st * st) : 0.0;
        if (slope <= 0) {
            std::printf("  change %zu: %d -> %d: the crossfade was not found\n", k, a->id, b->id);
            continue;
        }
        const double offset = (sa - slope * st) / n;
        const double measured = 1000.0 / slope / kRecordRate;
        const long start = heard + static_cast<long>(-offset / slope);
        const long length = static_cast<long>(measured * kRecordRate / 1000.0);
        // The level through the overlap (50 ms windows) against the quieter
        // of the two songs alone.
        const double aDb = rmsDb(left, right, heard - kRecordRate, kRecordRate / 2);
        const double bDb = rmsDb(left, right, heard + overlapFrames + kRecordRate / 4, kRecordRate / 2);
        const double quieter = std::min(aDb, bDb);
        double lowest = 1e9;
        for (long i = start; i + kRecordRate / 20 <= start + length; i += kRecordRate / 100)
            lowest = std::min(lowest, rmsDb(left, right, i, kRecordRate / 20) - quieter);
        std::printf("  change %zu  %d (%.0f Hz, %d Hz) -> %d (%.0f Hz, %d Hz): overlap %8.1f ms, starts %+6.1f ms "
                    "from the log; level through it at least %+5.2f dB against the quieter song (%.1f dBFS)\n",
            k, a->id, a->freq, a->rate, b->id, b->freq, b->rate, measured, (start - heard) * 1000.0 / kRecordRate,
            lowest, quieter);
        overlaps.push_back(measured);
        drops.push_back(lowest);
    }
    if (!overlaps.empty())
        std::printf("  crossfade %d ms: overlap n=%zu min %.1f median %.1f max %.1f ms (target %d +- 20 ms); "
                    "level through the overlap at worst %+.2f dB against the quieter song (target >= -3 dB)\n",
            crossfadeMs, overlaps.size(), *std::min_element(overlaps.begin(), overlaps.end()), median(overlaps),
            *std::max_element(overlaps.begin(), overlaps.end()), crossfadeMs,
            *std::min_element(drops.begin(), drops.end()));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 2 && args[1] == "songs") {
        for (const Song &s : kSongs)
            std::printf("%d %c %.1f %d %.0f\n", s.id, s.task, s.seconds, s.rate, s.freq);
        return 0;
    }
    if (args.size() == 6 && args[1] == "make")
        return makeMp3(args[2], args[3].toDouble(), args[4].toInt(), args[5].toDouble());
    if (args.size() == 4 && args[1] == "play")
        return play(args[2], args[3]);
    if (args.size() >= 3 && args[1] == "events")
        return eventsOf(args.mid(2));
    if (args.size() == 4 && args[1] == "analyse")
        return analyse(args[2], args[3]);
    if (args.size() == 2 && args[1] == "fadesongs") {
        for (const FadeSong &s : kFadeSongs)
            std::printf("%d %.1f %d %.0f %.2f\n", s.id, s.seconds, s.rate, s.freq, s.amplitude);
        return 0;
    }
    if (args.size() == 7 && args[1] == "tone")
        return makeTone(args[2], args[3].toDouble(), args[4].toInt(), args[5].toDouble(), args[6].toDouble());
    if (args.size() == 5 && args[1] == "crossfade")
        return playCrossfade(args[2], args[3], args[4].toInt());
    if (args.size() == 5 && args[1] == "overlap")
        return analyseOverlap(args[2], args[3], args[4].toInt());
    std::fprintf(stderr,
        "usage: bench_gap songs | make <file> <seconds> <rate> <freq> | play <music folder> <events file>\n"
        "       | events <file>... | analyse <s16le 44.1 kHz stereo raw> <events file>\n"
        "       | fadesongs | tone <file> <seconds> <rate> <freq> <amplitude>\n"
        "       | crossfade <music folder> <events file> <ms> | overlap <raw> <events file> <ms>\n");
    return 2;
}
