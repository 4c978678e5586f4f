// Loudness: the measurement of a file and its record, the gain a song is
// played at, the fade of a song cut short and the dead-air guard. Audio goes
// to SDL's disk driver, whose file holds exactly what the output produced.
#include "PlayContorller/Loudness/loudnessanalyzer.h"
#include "PlayContorller/Loudness/loudnessmeter.h"
#include "PlayContorller/Loudness/loudnessstore.h"
#include "PlayContorller/Loudness/songlevels.h"
#include "PlayContorller/Player/sdlSndfilePlayer/sdlsndfileplayer.h"
#include "PlayContorller/messagesingalsender.h"
#include "PlayContorller/playcontorller.h"
#include "Settings/settings.h"
#include "Util/clock.h"
#include "playtick.h"
#include "songfiles.h"
#include "taskfixtures.h"
#include "warningrecorder.h"

#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

constexpr int kRate = 44100;

float sineAt(long frame, double amplitude, double hz = 997.0)
{
    // Never zero at the start: where a song begins shows in the output.
    return static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(frame) / kRate + 0.5));
}

// Test signals (SongFiles::Signal takes no captures).
float loud(long frame, int, long, int)
{
    return sineAt(frame, 0.7);
}
float quiet(long frame, int, long, int)
{
    return sineAt(frame, 0.02);
}
// Quiet music with a short burst near full scale every two seconds: the peak, not
// the loudness, limits its gain.
float peaky(long frame, int, long, int)
{
    return sineAt(frame, frame % (2 * kRate) < 200 ? 0.95 : 0.005);
}
float silent(long, int, long, int)
{
    return 0.0f;
}
// One second of music, four of zeros, one of music.
float zerosMidSong(long frame, int channel, long frames, int rate)
{
    return frame >= kRate && frame < 5 * kRate ? 0.0f : SongFiles::music(frame, channel, frames, rate);
}
// The same with the middle at -45 dBFS instead of zeros: quiet, but music.
float quietMidSong(long frame, int channel, long frames, int rate)
{
    return frame >= kRate && frame < 5 * kRate ? sineAt(frame, std::pow(10.0, -45.0 / 20.0))
                                               : SongFiles::music(frame, channel, frames, rate);
}
// One second of music, then five of silence up to the end.
float silentEnd(long frame, int channel, long frames, int rate)
{
    return frame >= kRate ? 0.0f : SongFiles::music(frame, channel, frames, rate);
}

std::vector<float> readFloats(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<float> out(static_cast<size_t>(bytes.size()) / sizeof(float));
    std::memcpy(out.data(), bytes.constData(), out.size() * sizeof(float));
    return out;
}

// The first sample of the output that is not silence, at a frame boundary.
size_t firstSound(const std::vector<float> &out)
{
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] != 0.0f)
            return i / 2 * 2;
    }
    return out.size();
}

LevelPolicy policy(int fadeOutMs, int deadAirSeconds)
{
    LevelPolicy p;
    p.fadeOutMs = fadeOutMs;
    p.deadAirSeconds = deadAirSeconds;
    return p;
}

} // namespace

Q_DECLARE_METATYPE(SongFiles::Signal)

class TestLoudness : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void gainOfAFile_data();
    void gainOfAFile();
    void changedFileIsMeasuredAgain();
    void insertMaterialIsMeasuredFirst();
    void damagedRecordIsSetAside_data();
    void damagedRecordIsSetAside();
    void gainChangesAtTheSongBoundary();
    void cutFadesOut();
    void taskTakingOverFadesTheSongOut();
    void silenceInASong_data();
    void silenceInASong();

private:
    QString song(int id, long frames, int channels, SongFiles::Signal signal);
    // Measures the file and keeps the measurement, as the meter does.
    void measureInto(SongLevels &levels, int id);
    // The output holds cutSong at factor up to a cut, then its continuation
    // ramped down to zero over fadeMs, then nextSong at factor.
    void checkFade(const QString &cutSong, const QString &nextSong, float factor, int fadeMs);

    QTemporaryDir _dir;
    QString _music;
    QString _output;
};

void TestLoudness::initTestCase()
{
    QVERIFY(_dir.isValid());
    QCOMPARE(qgetenv("SDL_AUDIODRIVER"), QByteArray("disk"));
    _music = _dir.filePath("music");
    QVERIFY(QDir().mkpath(_music));
}

void TestLoudness::init()
{
    SongFiles::setDiskAudioDelay("0");
    _output = _dir.filePath(QStringLiteral("%1.out").arg(QTest::currentTestFunction()));
    QFile::remove(_output);
    qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(_output));
}

void TestLoudness::cleanup()
{
    SongFiles::setDiskAudioDelay("0");
}

QString TestLoudness::song(int id, long frames, int channels, SongFiles::Signal signal)
{
    const QString path = _music + "/" + QString::number(id);
    QString error;
    if (!SongFiles::write(path, SongFiles::Kind::Wav, frames, kRate, channels, signal, error))
        qWarning() << "cannot write" << path << error;
    return path;
}

void TestLoudness::measureInto(SongLevels &levels, int id)
{
    const QString path = _music + "/" + QString::number(id);
    SongLevel level;
    QString error;
    QVERIFY2(LoudnessAnalyzer::measure(path, level, error), qPrintable(error));
    level.size = QFileInfo(path).size();
    levels.record(id, level);
}

void TestLoudness::gainOfAFile_data()
{
    QTest::addColumn<SongFiles::Signal>("signal");
    QTest::addColumn<bool>("isAnnouncement");
    // What limits the gain: the target (0), the true peak (1) or nothing,
    // the file being silent (2).
    QTest::addColumn<int>("limit");
    QTest::newRow("loud song, turned down") << &loud << false << 0;
    QTest::newRow("quiet song, turned up") << &quiet << false << 0;
    QTest::newRow("quiet announcement, above the music") << &quiet << true << 0;
    QTest::newRow("peaky song, held by its peak") << &peaky << false << 1;
    QTest::newRow("silent file, no gain") << &silent << false << 2;
}

void TestLoudness::gainOfAFile()
{
    QFETCH(SongFiles::Signal, signal);
    QFETCH(bool, isAnnouncement);
    QFETCH(int, limit);
    static int nextId = 100;
    const int id = nextId++;
    const QString path = song(id, 5 * kRate, 1, signal);

    SongLevel level;
    QString error;
    QVERIFY2(LoudnessAnalyzer::measure(path, level, error), qPrintable(error));
    level.size = QFileInfo(path).size();
    const LevelPolicy p; // -18 LUFS, announcements +2 LU
    SongLevels levels(_dir.filePath("gain.json"), [] { return LevelPolicy(); });
    levels.record(id, level);
    if (isAnnouncement)
        levels.markAnnouncements({ id });
    const double target = p.targetLufs + (isAnnouncement ? p.announcementOffsetLu : 0.0);
    const double gain = SongLevels::gainDb(level, p.targetLufs, isAnnouncement ? p.announcementOffsetLu : 0.0);
    qInfo().noquote() << QStringLiteral("loudness %1 LUFS, true peak %2 dBTP, gain %3 dB")
                             .arg(level.loudness)
                             .arg(level.truePeak)
                             .arg(gain);
    const float applied = levels.playbackFor(path).gain;
    QVERIFY(std::isfinite(applied));
    QVERIFY(std::abs(20.0 * std::log10(applied) - gain) < 1e-3);

    switch (limit) {
    case 0:
        QVERIFY2(std::abs(level.loudness + gain - target) < 0.01, "brought to the target");
        QVERIFY(level.truePeak + gain <= SongLevels::kPeakCeilingDbtp);
        break;
    case 1:
        QVERIFY2(level.loudness + gain < target - 1.0, "the peak holds it below the target");
        QVERIFY(std::abs(level.truePeak + gain - (SongLevels::kPeakCeilingDbtp - SongLevels::kPeakMarginDb)) < 0.01);
        break;
    default:
        QVERIFY(std::isinf(level.loudness));
        QCOMPARE(gain, 0.0);
        QCOMPARE(applied, 1.0f);
        break;
    }

    // With the setting off, every song plays at its own level.
    SongLevels off(_dir.filePath("gain.json"), [] {
        LevelPolicy p;
        p.normalise = false;
        return p;
    });
    off.record(id, level);
    QCOMPARE(off.playbackFor(path).gain, 1.0f);
}

void TestLoudness::changedFileIsMeasuredAgain()
{
    const int id = 200;
    const QString path = song(id, 2 * kRate, 2, &loud);
    const QString record = _dir.filePath("meter/loudness.json");
    auto levels = std::make_shared<SongLevels>(record, [] { return LevelPolicy(); });
    {
        LoudnessMeter meter(
            levels, [this] { return _music; }, [](int) { return true; });
        QSignalSpy measured(&meter, &LoudnessMeter::measured);
        meter.measure({ id });
        QTRY_COMPARE(measured.count(), 1);
    }
    SongLevel first;
    QVERIFY(levels->find(id, QFileInfo(path).size(), first));
    QVERIFY(QFile::exists(record));

    // The record survives a restart.
    auto reread = std::make_shared<SongLevels>(record, [] { return LevelPolicy(); });
    reread->load();
    QVERIFY(!reread->needsMeasuring(id, QFileInfo(path).size()));

    // Another file under the same id: another size, measured again.
    song(id, 3 * kRate, 2, &quiet);
    const qint64 newSize = QFileInfo(path).size();
    QVERIFY(reread->needsMeasuring(id, newSize));
    {
        LoudnessMeter meter(
            reread, [this] { return _music; }, [](int) { return true; });
        QSignalSpy measured(&meter, &LoudnessMeter::measured);
        meter.measure({ id });
        QTRY_COMPARE(measured.count(), 1);
    }
    SongLevel second;
    QVERIFY(reread->find(id, newSize, second));
    QCOMPARE(second.frames, static_cast<qint64>(3 * kRate));
    QVERIFY(second.loudness < first.loudness - 20);
}

void TestLoudness::insertMaterialIsMeasuredFirst()
{
    // A library waits to be measured; an announcement pushed now is measured
    // before it is handed on, whatever the meter was doing.
    QList<int> library;
    for (int id = 250; id < 254; ++id) {
        song(id, 30 * kRate, 2, &SongFiles::music);
        library << id;
    }
    const int announcement = 260;
    song(announcement, kRate, 1, &quiet);
    auto levels = std::make_shared<SongLevels>(_dir.filePath("first.json"), [] { return LevelPolicy(); });
    LoudnessMeter meter(
        levels, [this] { return _music; }, [](int) { return true; });
    QSignalSpy measured(&meter, &LoudnessMeter::measured);
    meter.measure(library);
    std::atomic<bool> handedOn { false };
    std::atomic<bool> measuredWhenHandedOn { false };
    meter.measureFirst({ announcement }, [&] {
        measuredWhenHandedOn = !levels->needsMeasuring(announcement, QFileInfo(_music + "/260").size());
        handedOn = true;
    });
    QTRY_VERIFY(handedOn.load());
    QVERIFY(measuredWhenHandedOn.load());
    // The library is measured all the same, the file broken off included.
    QTRY_COMPARE_WITH_TIMEOUT(measured.count(), library.size() + 1, 60000);
    for (int id : library)
        QVERIFY(!levels->needsMeasuring(id, QFileInfo(_music + "/" + QString::number(id)).size()));
}

void TestLoudness::damagedRecordIsSetAside_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("cut short") << QByteArray(R"({"format":1,"files":[{"id":1,"size":10,"loud)");
    QTest::newRow("not JSON") << QByteArray("\x00\x01garbage", 9);
    QTest::newRow("another format") << QByteArray(R"({"format":7,"files":[]})");
    QTest::newRow("an entry without its size")
        << QByteArray(R"({"format":1,"files":[{"id":1,"loudness":-20,"truePeak":-3,"frames":5,"audibleEnd":5}]})");
}

void TestLoudness::damagedRecordIsSetAside()
{
    QFETCH(QByteArray, content);
    const QString path = _dir.filePath("damaged.json");
    QFile::remove(path + ".corrupt");
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    WarningRecorder log;
    LoudnessStore store(path);
    store.load();
    QCOMPARE(store.count(), 0);
    QVERIFY(!QFile::exists(path));
    QFile aside(path + ".corrupt");
    QVERIFY(aside.open(QIODevice::ReadOnly));
    QCOMPARE(aside.readAll(), content);
    QCOMPARE(log.lines("loudness record is corrupt").size(), 1);

    // Rebuilt: what is measured now is kept.
    SongLevel level;
    level.size = 10;
    level.loudness = -20;
    level.truePeak = -3;
    level.frames = level.audibleEnd = 5;
    store.put(1, level);
    QVERIFY(store.save());
    LoudnessStore again(path);
    again.load();
    SongLevel read;
    QVERIFY(again.find(1, 10, read));
    QCOMPARE(read.loudness, -20.0);
}

void TestLoudness::gainChangesAtTheSongBoundary()
{
    // Two songs at their own levels, the second queued behind the first:
    // the output is the first song times its factor up to its last sample
    // and the second times its own from its first, bit for bit.
    const QString first = song(300, kRate, 2, &loud);
    const QString second = song(301, kRate, 2, &quiet);
    auto levels = std::make_shared<SongLevels>(_dir.filePath("boundary.json"), [] { return policy(500, 10); });
    measureInto(*levels, 300);
    measureInto(*levels, 301);
    SongFiles::setDiskAudioDelay("93");

    float firstFactor = 0;
    float secondFactor = 0;
    {
        auto output = std::make_shared<SdlAudioOutput>();
        SdlSndfilePlayer a(output, levels);
        SdlSndfilePlayer b(output, levels);
        QString error;
        QVERIFY2(a.open(first, error), qPrintable(error));
        QVERIFY2(b.open(second, error), qPrintable(error));
        QVERIFY(a.playback().gain < 1.0f);
        QVERIFY(b.playback().gain > 1.0f);
        QVERIFY(a.play());
        QVERIFY(b.playAfterCurrent());
        QTRY_VERIFY_WITH_TIMEOUT(!a.isPlaying(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!b.isPlaying(), 10000);
        a.stop();
        b.stop();
        firstFactor = a.volume() * a.playback().gain;
        secondFactor = b.volume() * b.playback().gain;
    }
    // Read once the players and with them the audio device are gone: the
    // device holds the disk file open, and on Windows nobody else may read it
    // meanwhile.

    std::vector<float> expected;
    for (const auto &[path, factor] : { std::make_pair(first, firstFactor), std::make_pair(second, secondFactor) }) {
        for (float sample : SongFiles::decode(path))
            expected.push_back(sample * factor);
    }
    const std::vector<float> out = readFloats(_output);
    const size_t start = firstSound(out);
    QVERIFY2(out.size() >= start + expected.size(),
        qPrintable(QStringLiteral("%1 samples written, the songs from %2 need %3")
                       .arg(out.size())
                       .arg(start)
                       .arg(expected.size())));
    for (size_t i = 0; i < expected.size(); ++i) {
        if (out[start + i] != expected[i])
            QFAIL(qPrintable(QStringLiteral("sample %1 (frame %2 of %3): %4 instead of %5")
                                 .arg(i)
                                 .arg(i / 2)
                                 .arg(kRate)
                                 .arg(out[start + i])
                                 .arg(expected[i])));
    }
}

void TestLoudness::cutFadesOut()
{
    // A long song cut after a second fades out over the set time, never
    // above its own level, and only then does the next one begin.
    const int fadeMs = 300;
    const QString longSong = song(400, 20 * kRate, 2, &loud);
    const QString next = song(401, kRate, 2, &SongFiles::ramp);
    auto levels = std::make_shared<SongLevels>(_dir.filePath("fade.json"), [] { return policy(fadeMs, 10); });
    SongFiles::setDiskAudioDelay("93");

    float volume = 0;
    {
        auto output = std::make_shared<SdlAudioOutput>();
        auto a = std::make_unique<SdlSndfilePlayer>(output, levels);
        SdlSndfilePlayer b(output, levels);
        QString error;
        QVERIFY2(a->open(longSong, error), qPrintable(error));
        QVERIFY(a->play());
        QTRY_VERIFY_WITH_TIMEOUT(a->position() >= 1.0f, 10000);
        // As the play loop cuts a song: the player goes, the next one starts.
        a.reset();
        QVERIFY2(b.open(next, error), qPrintable(error));
        QVERIFY(b.play());
        QTRY_VERIFY_WITH_TIMEOUT(!b.isPlaying(), 10000);
        b.stop();
        volume = b.volume();
    }
    // With the players, the audio device (which holds the disk file open) is gone.

    checkFade(longSong, next, volume, fadeMs); // no record: gain 1
}

void TestLoudness::taskTakingOverFadesTheSongOut()
{
    // The play loop: a task that takes over at once (playEffect 0) cuts the
    // song playing, which fades out before the new task's song starts.
    const int fadeMs = 300;
    const QString longSong = song(710, 20 * kRate, 2, &loud);
    const QString next = song(711, kRate, 2, &SongFiles::ramp);
    auto levels = std::make_shared<SongLevels>(_dir.filePath("switch.json"), [] { return policy(fadeMs, 10); });
    Settings settings(_dir.filePath("switch.ini"),
        QSharedPointer<QSettings>::create(_dir.filePath("switchdevice.ini"), QSettings::IniFormat));
    settings.setDownloadFilePath(_music);
    MessageSingalSender messages;
    std::atomic<int> second { 0 };
    Clock::setSource([&second] { return QDateTime(QDate(2026, 1, 5), QTime(10, 0).addSecs(second.load())); });
    auto first = fixtures::task(71, { 710 });
    first->timeSlots.first()->end = QTime(10, 0, 30);
    auto later = fixtures::task(72, { 711 });
    later->timeSlots.first()->start = QTime(10, 0, 30);
    later->playEffect = 0;
    SongFiles::setDiskAudioDelay("93");
    {
        PlayContorller controller(settings, messages);
        controller.setSongLevels(levels);
        std::atomic<int> starts { 0 };
        std::atomic<int> played { 0 };
        connect(
            &controller, &PlayContorller::playMusicChange, this, [&starts] { ++starts; }, Qt::DirectConnection);
        connect(
            &controller, &PlayContorller::playProgress, this, [&played](int playSec, int) { played = playSec; },
            Qt::DirectConnection);
        controller.updateTask({ first, later });
        tickOnPlayThread(controller);
        QCOMPARE(controller.currentTaskId(), 71);
        // A second into the song, the next task's time comes.
        QTRY_VERIFY_WITH_TIMEOUT(played.load() >= 1, 10000);
        second = 31;
        tickOnPlayThread(controller);
        QCOMPARE(controller.currentTaskId(), 72);
        QTRY_VERIFY_WITH_TIMEOUT(starts.load() >= 3, 10000);
    }
    Clock::setSource({});
    checkFade(longSong, next, 0.5f, fadeMs);
}

void TestLoudness::checkFade(const QString &cutSong, const QString &nextSong, float factor, int fadeMs)
{
    const std::vector<float> song = SongFiles::decode(cutSong);
    const std::vector<float> out = readFloats(_output);
    const size_t start = firstSound(out);
    // Up to the cut, the song as it is.
    size_t cut = start;
    while (cut < out.size() && cut - start < song.size() && out[cut] == song[cut - start] * factor)
        ++cut;
    // A cut comes between two audio periods.
    cut = start + (cut - start) / 2 / 4096 * 4096 * 2;
    QVERIFY2(cut - start >= static_cast<size_t>(kRate * 2), "the song played a second before the cut");
    const size_t fadeFrames = static_cast<size_t>(fadeMs) * kRate / 1000;
    QVERIFY(out.size() >= cut + 2 * fadeFrames);
    float songLevel = 0.0f;
    for (float sample : song)
        songLevel = std::max(songLevel, std::abs(sample * factor));
    // Then the song's own continuation, ramped from its level down to zero.
    for (size_t frame = 0; frame < fadeFrames; ++frame) {
        const float ramp = static_cast<float>(fadeFrames - 1 - frame) / static_cast<float>(fadeFrames);
        for (size_t c = 0; c < 2; ++c) {
            const size_t i = cut + frame * 2 + c;
            const float expected = song[i - start] * factor * ramp;
            if (out[i] != expected)
                QFAIL(
                    qPrintable(QStringLiteral("fade frame %1: %2 instead of %3").arg(frame).arg(out[i]).arg(expected)));
            QVERIFY(std::abs(out[i]) <= songLevel);
        }
    }
    // Then the next song from its first sample.
    const std::vector<float> second = SongFiles::decode(nextSong);
    const size_t after = cut + fadeFrames * 2;
    for (size_t i = 0; i < second.size(); ++i)
        QCOMPARE(out[after + i], second[i] * factor);
}

void TestLoudness::silenceInASong_data()
{
    QTest::addColumn<SongFiles::Signal>("signal");
    QTest::addColumn<bool>("measured");
    // Where the song ends (seconds played) and whether it was dead air.
    QTest::addColumn<double>("endsAt");
    QTest::addColumn<bool>("deadAir");
    QTest::newRow("zeros mid-song: left after the set time") << &zerosMidSong << false << 2.0 << true;
    QTest::newRow("a quiet passage at -45 dBFS is music") << &quietMidSong << false << 6.0 << false;
    QTest::newRow("silence at the end, measured: cut where it begins") << &silentEnd << true << 1.0 << false;
}

void TestLoudness::silenceInASong()
{
    QFETCH(SongFiles::Signal, signal);
    QFETCH(bool, measured);
    QFETCH(double, endsAt);
    QFETCH(bool, deadAir);
    static int nextId = 500;
    const int id = nextId++;
    const QString path = song(id, 6 * kRate, 2, signal);
    // Dead air after one second in this test (ten in the program).
    auto levels = std::make_shared<SongLevels>(_dir.filePath("deadair.json"), [] { return policy(500, 1); });
    if (measured)
        measureInto(*levels, id);

    WarningRecorder log;
    auto output = std::make_shared<SdlAudioOutput>();
    SdlSndfilePlayer player(output, levels);
    QString error;
    QVERIFY2(player.open(path, error), qPrintable(error));
    QVERIFY(player.play());
    QTRY_VERIFY_WITH_TIMEOUT(!player.isPlaying(), 20000);
    QVERIFY2(std::abs(player.position() - endsAt) < 0.05,
        qPrintable(QStringLiteral("ended at %1 s instead of %2 s").arg(player.position()).arg(endsAt)));
    const QStringList lines = log.lines("dead air");
    QCOMPARE(lines.size(), deadAir ? 1 : 0);
    if (deadAir)
        QVERIFY(lines.first().contains(path));
    QCOMPARE(levels->isResting(id), deadAir);
}

QTEST_GUILESS_MAIN(TestLoudness)
#include "tst_loudness.moc"
