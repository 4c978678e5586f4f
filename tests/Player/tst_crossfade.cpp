// Crossfades through the play loop, sample by sample: the next song fades in
// under the end of the one playing with equal-power curves, each song at its
// own loudness gain; announcements, songs shorter than twice the crossfade
// and task changes that cut follow without one. Audio goes to SDL's disk
// driver, whose file holds exactly what the output produced.
#include "PlayContorller/Loudness/loudnessanalyzer.h"
#include "PlayContorller/Loudness/songlevels.h"
#include "PlayContorller/Player/sdlSndfilePlayer/sdlaudiooutput.h"
#include "PlayContorller/messagesingalsender.h"
#include "PlayContorller/playcontorller.h"
#include "Settings/settings.h"
#include "Util/clock.h"
#include "playtick.h"
#include "songfiles.h"
#include "taskfixtures.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

constexpr int kRate = 44100;
constexpr int kFadeOutMs = 300;

float sineAt(long frame, int channel, double amplitude, double hz)
{
    // Never zero at the start: where a song begins shows in the output.
    return static_cast<float>(
        amplitude * std::sin(2 * M_PI * hz * static_cast<double>(frame) / kRate + 0.5 + 0.3 * channel));
}

// Two songs of other loudness and pitch, so that their gains differ and
// either shows in the mix; and two loud ones of one pitch and phase, whose
// mix would pass the ceiling.
float going(long frame, int channel, long, int)
{
    return sineAt(frame, channel, 0.3, 997.0);
}
float coming(long frame, int channel, long, int)
{
    return sineAt(frame, channel, 0.08, 440.0);
}
float loud(long frame, int channel, long, int)
{
    return sineAt(frame, channel, 0.9, 220.0);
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

// The first frame of the output that is not silence.
size_t firstSoundFrame(const std::vector<float> &out)
{
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] != 0.0f)
            return i / 2;
    }
    return out.size() / 2;
}

} // namespace

Q_DECLARE_METATYPE(SongFiles::Signal)

class TestCrossfade : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void songChange_data();
    void songChange();

private:
    QString song(int id, double seconds, SongFiles::Signal signal);
    void measureInto(SongLevels &levels, int id);

    QTemporaryDir _dir;
    QString _music;
};

void TestCrossfade::initTestCase()
{
    QVERIFY(_dir.isValid());
    QCOMPARE(qgetenv("SDL_AUDIODRIVER"), QByteArray("disk"));
    _music = _dir.filePath("music");
    QVERIFY(QDir().mkpath(_music));
}

void TestCrossfade::cleanup()
{
    Clock::setSource({});
}

QString TestCrossfade::song(int id, double seconds, SongFiles::Signal signal)
{
    const QString path = _music + "/" + QString::number(id);
    QString error;
    if (!SongFiles::write(path, SongFiles::Kind::Wav, static_cast<long>(seconds * kRate), kRate, 2, signal, error))
        qWarning() << "cannot write" << path << error;
    return path;
}

void TestCrossfade::measureInto(SongLevels &levels, int id)
{
    const QString path = _music + "/" + QString::number(id);
    SongLevel level;
    QString error;
    QVERIFY2(LoudnessAnalyzer::measure(path, level, error), qPrintable(error));
    level.size = QFileInfo(path).size();
    levels.record(id, level);
}

void TestCrossfade::songChange_data()
{
    QTest::addColumn<int>("crossfadeMs");
    QTest::addColumn<double>("firstSeconds");
    QTest::addColumn<double>("secondSeconds");
    // Which song is an announcement: 0 none, 1 the first, 2 the second.
    QTest::addColumn<int>("announcement");
    // Whether a task that takes over at once cuts the first song.
    QTest::addColumn<bool>("cut");
    QTest::addColumn<bool>("loudSongs");
    // What the output shows: the songs overlap, or the second begins after
    // the first (its last sample, or its fade when cut).
    QTest::addColumn<bool>("overlap");

    QTest::newRow("two songs fade into each other") << 1000 << 3.0 << 2.5 << 0 << false << false << true;
    QTest::newRow("loud songs: the mix is held below the ceiling") << 1000 << 3.0 << 2.5 << 0 << false << true << true;
    QTest::newRow("crossfade off: gapless") << 0 << 3.0 << 2.5 << 0 << false << false << false;
    QTest::newRow("into an announcement: none") << 1000 << 3.0 << 2.5 << 2 << false << false << false;
    QTest::newRow("out of an announcement: none") << 1000 << 3.0 << 2.5 << 1 << false << false << false;
    QTest::newRow("next song shorter than twice the crossfade: none")
        << 1000 << 3.0 << 1.9 << 0 << false << false << false;
    QTest::newRow("song playing shorter than twice the crossfade: none")
        << 1000 << 1.9 << 2.5 << 0 << false << false << false;
    QTest::newRow("task change that cuts: fade out, then start") << 1000 << 20.0 << 2.5 << 0 << true << false << false;
}

void TestCrossfade::songChange()
{
    QFETCH(int, crossfadeMs);
    QFETCH(double, firstSeconds);
    QFETCH(double, secondSeconds);
    QFETCH(int, announcement);
    QFETCH(bool, cut);
    QFETCH(bool, loudSongs);
    QFETCH(bool, overlap);

    static int row = 0;
    ++row;
    const int firstId = 1000 + 2 * row;
    const int secondId = firstId + 1;
    const QString first = song(firstId, firstSeconds, loudSongs ? &loud : &going);
    const QString second = song(secondId, secondSeconds, loudSongs ? &loud : &coming);
    const QString output = _dir.filePath(QStringLiteral("row%1.out").arg(row));
    qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(output));
    // About five times as fast as a sound card takes the samples: time
    // enough for the loop to queue the next song.
    qputenv("SDL_DISKAUDIODELAY", "20");

    // Loud songs play at their own level (no levelling), near full scale.
    auto levels = std::make_shared<SongLevels>(_dir.filePath(QStringLiteral("row%1.json").arg(row)), [loudSongs] {
        LevelPolicy p;
        p.fadeOutMs = kFadeOutMs;
        p.normalise = !loudSongs;
        return p;
    });
    measureInto(*levels, firstId);
    measureInto(*levels, secondId);
    if (announcement == 1)
        levels->markAnnouncements({ firstId });
    if (announcement == 2)
        levels->markAnnouncements({ secondId });
    const float firstGain = levels->playbackFor(first).gain;
    const float secondGain = levels->playbackFor(second).gain;
    if (!loudSongs)
        QVERIFY(std::abs(firstGain - secondGain) > 0.1f);

    Settings settings(_dir.filePath(QStringLiteral("row%1.ini").arg(row)),
        QSharedPointer<QSettings>::create(
            _dir.filePath(QStringLiteral("row%1device.ini").arg(row)), QSettings::IniFormat));
    settings.setDownloadFilePath(_music);
    settings.setCrossfadeMs(crossfadeMs);
    MessageSingalSender messages;
    std::atomic<int> second_ { 0 };
    Clock::setSource([&second_] { return QDateTime(QDate(2026, 1, 5), QTime(10, 0).addSecs(second_.load())); });
    QList<QSharedPointer<stru_Task>> tasks;
    if (cut) {
        auto a = fixtures::task(1, { firstId });
        a->timeSlots.first()->end = QTime(10, 0, 30);
        auto b = fixtures::task(2, { secondId });
        b->timeSlots.first()->start = QTime(10, 0, 30);
        b->playEffect = 0;
        tasks = { a, b };
    } else {
        tasks = { fixtures::task(1, { firstId, secondId }) };
    }
    {
        PlayContorller controller(settings, messages);
        controller.setSongLevels(levels);
        controller.setVolume(1.0f);
        std::atomic<int> starts { 0 };
        std::atomic<int> played { 0 };
        connect(
            &controller, &PlayContorller::playMusicChange, this, [&starts] { ++starts; }, Qt::DirectConnection);
        connect(
            &controller, &PlayContorller::playProgress, this, [&played](int playSec, int) { played = playSec; },
            Qt::DirectConnection);
        controller.updateTask(tasks);
        tickOnPlayThread(controller);
        if (cut) {
            // A second into the song, the next task's time comes.
            QTRY_VERIFY_WITH_TIMEOUT(played.load() >= 1, 20000);
            second_ = 31;
            tickOnPlayThread(controller);
            QCOMPARE(controller.currentTaskId(), 2);
        }
        // The second song has started and played through to the ones after.
        QTRY_VERIFY_WITH_TIMEOUT(starts.load() >= 4, 30000);
    }
    qputenv("SDL_DISKAUDIODELAY", "0");

    const std::vector<float> a = SongFiles::decode(first);
    const std::vector<float> b = SongFiles::decode(second);
    const std::vector<float> out = readFloats(output);
    const size_t aFrames = a.size() / 2;
    const size_t bFrames = b.size() / 2;
    const size_t start = firstSoundFrame(out);
    const auto outAt = [&out](size_t frame, int c) { return out[frame * 2 + static_cast<size_t>(c)]; };
    const float ga = 1.0f * firstGain;
    const float gb = 1.0f * secondGain;

    // Where the second song begins, and how much of the first was heard
    // alone before it.
    size_t aloneFrames = aFrames;
    size_t secondStart = start + aFrames;
    if (cut) {
        // Up to the cut, the first song as it is; a cut comes between two
        // audio periods; then its fade, then the second song.
        size_t heard = 0;
        while (heard < aFrames && outAt(start + heard, 0) == a[heard * 2] * ga)
            ++heard;
        heard = heard / 4096 * 4096;
        QVERIFY2(heard >= static_cast<size_t>(kRate), "the song played a second before the cut");
        aloneFrames = heard;
        secondStart = start + heard + static_cast<size_t>(kFadeOutMs) * kRate / 1000;
    } else if (overlap) {
        aloneFrames = aFrames - static_cast<size_t>(crossfadeMs) * kRate / 1000;
        secondStart = start + aloneFrames;
    }
    QVERIFY(out.size() / 2 >= secondStart + bFrames);

    for (size_t f = 0; f < aloneFrames; ++f)
        for (int c = 0; c < 2; ++c)
            if (outAt(start + f, c) != a[f * 2 + c] * ga)
                QFAIL(qPrintable(QStringLiteral("first song, frame %1: %2 instead of %3")
                                     .arg(f)
                                     .arg(outAt(start + f, c))
                                     .arg(a[f * 2 + c] * ga)));

    // The overlap: the first song under cos, the second under sin, each at
    // its own gain; loud songs are turned down where the mix would pass the
    // ceiling, never up.
    const size_t overlapFrames = overlap ? aFrames - aloneFrames : 0;
    const float ceiling = SdlAudioOutput::mixCeiling();
    float peak = 0.0f;
    for (size_t f = 0; f < overlapFrames; ++f) {
        const double angle = M_PI_2 * static_cast<double>(f) / static_cast<double>(overlapFrames);
        const float down = static_cast<float>(std::cos(angle));
        const float up = static_cast<float>(std::sin(angle));
        for (int c = 0; c < 2; ++c) {
            const float mix = a[(aloneFrames + f) * 2 + c] * ga * down + b[f * 2 + c] * gb * up;
            const float heard = outAt(secondStart + f, c);
            peak = std::max(peak, std::abs(heard));
            if (loudSongs) {
                if (std::abs(heard) > std::abs(mix) + 1e-6f || heard * mix < 0.0f)
                    QFAIL(
                        qPrintable(QStringLiteral("overlap frame %1: %2 for a mix of %3").arg(f).arg(heard).arg(mix)));
            } else if (heard != mix) {
                QFAIL(qPrintable(QStringLiteral("overlap frame %1: %2 instead of %3").arg(f).arg(heard).arg(mix)));
            }
        }
    }
    QVERIFY2(peak <= ceiling, qPrintable(QStringLiteral("peak %1 above %2").arg(peak).arg(ceiling)));
    if (loudSongs)
        QVERIFY2(peak > 0.8f * ceiling, "the mix was held at the ceiling, not far below it");

    // Then the second song alone, at its gain, to its end, or to where the
    // song after it fades in (after a crossfade, and after the cut, whose
    // task plays the second song again).
    const size_t bAlone = overlap || cut ? bFrames - static_cast<size_t>(crossfadeMs) * kRate / 1000 : bFrames;
    for (size_t f = overlapFrames; f < bAlone; ++f)
        for (int c = 0; c < 2; ++c)
            if (outAt(secondStart + f, c) != b[f * 2 + c] * gb)
                QFAIL(qPrintable(QStringLiteral("second song, frame %1: %2 instead of %3")
                                     .arg(f)
                                     .arg(outAt(secondStart + f, c))
                                     .arg(b[f * 2 + c] * gb)));
}

QTEST_GUILESS_MAIN(TestCrossfade)
#include "tst_crossfade.moc"
