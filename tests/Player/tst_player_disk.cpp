// The SDL/libsndfile player against SDL's disk driver: the bytes SDL writes
// are exactly what the callback produced, so the output can be compared with
// the decoded song times the volume.
#include "PlayContorller/Player/sdlSndfilePlayer/sdlsndfileplayer.h"
#include "PlayContorller/messagesingalsender.h"
#include "PlayContorller/playcontorller.h"
#include "Settings/settings.h"
#include "Util/clock.h"
#include "playtick.h"
#include "songfiles.h"
#include "taskfixtures.h"
#include "warningrecorder.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTranslator>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

Q_DECLARE_METATYPE(SongFiles::Kind)

namespace {

std::atomic<int> g_lastPlaySec { -1 };
std::atomic<int> g_lastAllSec { -1 };
std::atomic<int> g_calls { 0 };
std::atomic<bool> g_calledOnOtherThread { false };
std::atomic<Qt::HANDLE> g_testThread { nullptr };

void recordProgress(int playSec, int allSec)
{
    g_lastPlaySec = playSec;
    g_lastAllSec = allSec;
    ++g_calls;
    if (QThread::currentThreadId() != g_testThread.load())
        g_calledOnOtherThread = true;
}

constexpr int kPeriodFrames = 4096; // the player's period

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

bool waitEnd(Player &player, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (player.isPlaying()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(5);
    }
    return true;
}

// Where the song starts in the output: SDL writes whole periods of silence
// while the device is open but not yet started.
long songOffset(const std::vector<float> &out, int channels)
{
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] != 0.0f)
            return static_cast<long>(i / (kPeriodFrames * channels) * (kPeriodFrames * channels));
    }
    return -1;
}

} // namespace

class TestPlayerDisk : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void playsToEnd_data();
    void playsToEnd();
    void volumeChangeTakesEffectBetweenPeriods();
    void openErrors_data();
    void openErrors();
    void everyResultHasItsEnglishText();
    void controllerDestroyedWhileItsSongPlays();
    void songPlaysOnWhenItsDocumentComesAgain();
    void songStillDownloadingIsPassedOver();
    void songsFollowWithoutAGap();

private:
    QTemporaryDir _dir;
};

void TestPlayerDisk::initTestCase()
{
    QVERIFY(_dir.isValid());
    QCOMPARE(qgetenv("SDL_AUDIODRIVER"), QByteArray("disk"));
    g_testThread = QThread::currentThreadId();
}

void TestPlayerDisk::playsToEnd_data()
{
    QTest::addColumn<SongFiles::Kind>("kind");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<float>("volume");
    QTest::addColumn<QString>("device");

    QTest::newRow("wav full volume, default device") << SongFiles::Kind::Wav << 44100 << 2 << 1.0f << "default";
    QTest::newRow("wav half volume, no device chosen") << SongFiles::Kind::Wav << 44100 << 2 << 0.5f << "";
    QTest::newRow("flac mono 22.05 kHz, unknown device")
        << SongFiles::Kind::Flac << 22050 << 1 << 0.3f << "no such device";
    QTest::newRow("flac stereo 48 kHz") << SongFiles::Kind::Flac << 48000 << 2 << 0.75f << "default";
    QTest::newRow("mp3 stereo, the device by name")
        << SongFiles::Kind::Mp3 << 44100 << 2 << 0.8f << "System audio output";
    QTest::newRow("mp3 silent") << SongFiles::Kind::Mp3 << 44100 << 2 << 0.0f << "default";
    QTest::newRow("ogg vorbis") << SongFiles::Kind::Ogg << 44100 << 2 << 0.6f << "default";
}

void TestPlayerDisk::playsToEnd()
{
    QFETCH(SongFiles::Kind, kind);
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(float, volume);
    QFETCH(QString, device);

    // No extension: the format is recognised by content.
    const QString song = _dir.filePath(QString("song%1").arg(QTest::currentDataTag()).remove(' ').remove(','));
    const long frames = rate * 3 / 2 + 123;
    QString error;
    QVERIFY2(SongFiles::write(song, kind, frames, rate, channels, &SongFiles::music, error), qPrintable(error));
    int decodedChannels = 0;
    int decodedRate = 0;
    const std::vector<float> decoded = SongFiles::decode(song, &decodedChannels, &decodedRate);
    QCOMPARE(decodedChannels, channels);
    QVERIFY(!decoded.empty());
    const long decodedFrames = static_cast<long>(decoded.size()) / channels;

    const QString output = song + ".out";
    qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(output));
    qputenv("SDL_DISKAUDIODELAY", "0");
    g_calls = 0;
    g_lastPlaySec = -1;
    g_calledOnOtherThread = false;
    {
        SdlSndfilePlayer player;
        QCOMPARE(player.volume(), 0.5f);
        QCOMPARE(player.duration(), 0.0f);
        player.setDevice(device);
        player.setVolume(volume);
        player.setProgressCallback(&recordProgress);
        QVERIFY2(player.open(song, error), qPrintable(error));
        QCOMPARE(player.duration(), static_cast<float>(static_cast<double>(decodedFrames) / decodedRate));
        QVERIFY(!player.isPlaying()); // opened, not started
        QVERIFY(player.play());
        QVERIFY(waitEnd(player, 20000));
        QCOMPARE(player.position(), player.duration());
        QVERIFY(player.stop());
        QVERIFY(!player.isPlaying());
    }
    QVERIFY(g_calls > 0);
    QVERIFY(g_calledOnOtherThread);
    QCOMPARE(g_lastPlaySec.load(), static_cast<int>(static_cast<double>(decodedFrames) / decodedRate));
    QCOMPARE(g_lastAllSec.load(), g_lastPlaySec.load());

    // Each output sample is the decoded sample times the volume, computed the
    // same way in single precision, so the comparison is exact.
    const std::vector<float> out = readFloats(output);
    const long offset = volume == 0.0f ? 0 : songOffset(out, channels);
    QVERIFY2(offset >= 0, "no audio in the output");
    QVERIFY(out.size() >= offset + decoded.size());
    for (long i = 0; i < offset; ++i)
        QCOMPARE(out[static_cast<size_t>(i)], 0.0f);
    for (size_t i = 0; i < decoded.size(); ++i) {
        const float expected = decoded[i] * volume;
        // A silent song cannot be told from the silence SDL writes before it
        // starts (more of it on a busy machine), so its start is unknown and
        // its samples are compared by value: 0 and -0 are the same there.
        const bool same = volume == 0.0f ? out[offset + i] == expected
                                         : std::memcmp(&out[offset + i], &expected, sizeof(float)) == 0;
        if (!same)
            QFAIL(qPrintable(QString("sample %1: %2 instead of %3").arg(i).arg(out[offset + i]).arg(expected)));
    }
    for (size_t i = offset + decoded.size(); i < out.size(); ++i) {
        if (out[i] != 0.0f)
            QFAIL(qPrintable(QString("sound after the end at %1").arg(i)));
    }
}

void TestPlayerDisk::volumeChangeTakesEffectBetweenPeriods()
{
    const QString song = _dir.filePath("volumesong");
    const int rate = 44100;
    const long frames = rate * 6;
    QString error;
    QVERIFY(SongFiles::write(song, SongFiles::Kind::Wav, frames, rate, 2, &SongFiles::music, error));
    const std::vector<float> decoded = SongFiles::decode(song);

    const QString output = song + ".out";
    qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(output));
    qputenv("SDL_DISKAUDIODELAY", "5"); // about 330 ms for the song
    {
        SdlSndfilePlayer player;
        player.setVolume(1.0f);
        QVERIFY(player.open(song, error));
        QVERIFY(player.play());
        // Another thread turns the volume down mid-song, as the window does:
        // once a few periods of the song have reached the output, whatever the
        // machine's load.
        std::thread gui([&player, output] {
            const size_t enough = size_t(3 * kPeriodFrames * 2);
            QElapsedTimer waited;
            waited.start();
            while (waited.elapsed() < 10000) {
                const std::vector<float> written = readFloats(output);
                const auto first = std::find_if(written.begin(), written.end(), [](float v) { return v != 0.0f; });
                if (first != written.end() && size_t(written.end() - first) >= enough)
                    break;
                QThread::msleep(2);
            }
            player.setVolume(0.25f);
        });
        const bool ended = waitEnd(player, 20000);
        gui.join();
        QVERIFY(ended);
    }
    qputenv("SDL_DISKAUDIODELAY", "0");

    const std::vector<float> out = readFloats(output);
    const long offset = songOffset(out, 2);
    QVERIFY(offset >= 0);
    QVERIFY(out.size() >= offset + decoded.size());
    const size_t period = kPeriodFrames * 2;
    int loud = 0;
    int quiet = 0;
    bool turnedDown = false;
    for (size_t start = 0; start < decoded.size(); start += period) {
        const size_t end = std::min(decoded.size(), start + period);
        // One gain per period, and never back up once turned down.
        const float gain = turnedDown ? 0.25f : (out[offset + start] == decoded[start] ? 1.0f : 0.25f);
        turnedDown = gain == 0.25f;
        for (size_t i = start; i < end; ++i)
            QCOMPARE(out[offset + i], decoded[i] * gain);
        (gain == 1.0f ? loud : quiet)++;
    }
    QVERIFY2(loud > 0 && quiet > 0, qPrintable(QString("loud %1 quiet %2").arg(loud).arg(quiet)));
}

void TestPlayerDisk::openErrors_data()
{
    QTest::addColumn<QByteArray>("content"); // "": no file; "<dir>", "<song>", "<empty>"
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("unreadable");
    QTest::addColumn<QString>("diskFile");
    QTest::addColumn<QString>("message");

    // A WAV whose format chunk is cut short, one with no channels, and a FLAC
    // signature followed by junk.
    const QByteArray shortFmt("RIFF\x24\x00\x00\x00WAVEfmt \x02\x00\x00\x00\x01\x00"
                              "data\x04\x00\x00\x00\x00\x00\x00\x00",
        34);
    const QByteArray noChannels("RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x00\x00"
                                "\x44\xac\x00\x00\x00\x00\x00\x00\x04\x00\x10\x00"
                                "data\x04\x00\x00\x00\x00\x00\x00\x00",
        52);
    const QByteArray flacJunk = QByteArray("fLaC") + QByteArray(100, '\0');
    QTest::newRow("empty path") << QByteArray() << "" << false << ""
                                << "打开文件路径不存在";
    QTest::newRow("missing file") << QByteArray() << "missing" << false << ""
                                  << "资源不存在";
    QTest::newRow("a directory") << QByteArray("<dir>") << "folder" << false << ""
                                 << "目标是一个目录";
    QTest::newRow("unreadable") << QByteArray("RIFF") << "locked" << true << ""
                                << "没有权限";
    QTest::newRow("not audio") << QByteArray("this is a text file, not a song\n") << "text" << false << ""
                               << "不支持格式";
    QTest::newRow("wav, short format chunk") << shortFmt << "short" << false << ""
                                             << "无效的文件";
    QTest::newRow("wav without channels") << noChannels << "nochannels" << false << ""
                                          << "无效的文件";
    QTest::newRow("flac signature, junk") << flacJunk << "flacjunk" << false << ""
                                          << "不支持格式";
    QTest::newRow("empty file") << QByteArray("<empty>") << "empty" << false << ""
                                << "不支持格式";
    QTest::newRow("device cannot open") << QByteArray("<song>") << "fine" << false << "/nonexistent/dir/out.raw"
                                        << "打开后端设备失败";
}

void TestPlayerDisk::openErrors()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, path);
    QFETCH(bool, unreadable);
    QFETCH(QString, diskFile);
    QFETCH(QString, message);

    if (unreadable && geteuid() == 0)
        QSKIP("root reads every file");

    const QString full = path.isEmpty() ? QString() : _dir.filePath(path);
    if (content == "<dir>") {
        QVERIFY(QDir(_dir.path()).mkpath(path));
    } else if (content == "<song>") {
        QString error;
        QVERIFY(SongFiles::write(full, SongFiles::Kind::Wav, 1000, 44100, 2, &SongFiles::music, error));
    } else if (!content.isEmpty()) {
        QFile file(full);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (content != "<empty>")
            file.write(content);
        if (unreadable)
            QVERIFY(file.setPermissions({}));
    }
    qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(diskFile.isEmpty() ? _dir.filePath("errors.out") : diskFile));

    SdlSndfilePlayer player;
    QString error;
    QVERIFY(!player.open(full, error));
    QCOMPARE(error, message);
    // Nothing is left open.
    QVERIFY(!player.play());
    QVERIFY(!player.isPlaying());
    QVERIFY(player.stop());
}

void TestPlayerDisk::everyResultHasItsEnglishText()
{
    QTranslator translator;
    QVERIFY(translator.load(":/Tonvale/translations/tonvale_en.qm"));
    QCoreApplication::installTranslator(&translator);
    for (int i = 0; i < Player::resultCount(); ++i) {
        const auto result = static_cast<PlayerResult>(i);
        QCOMPARE(Player::resultMessage(result), QString::fromLatin1(Player::resultDescription(result)));
    }
    QCOMPARE(Player::resultMessage(PlayerResult::FormatNotSupported), QString("Format not supported"));
    SdlSndfilePlayer player;
    QString error;
    QVERIFY(!player.open(QString(), error));
    QCOMPARE(error, QString("The file path does not exist"));
    QCoreApplication::removeTranslator(&translator);
    QCOMPARE(Player::resultMessage(PlayerResult::FormatNotSupported), QString("不支持格式"));
}

void TestPlayerDisk::controllerDestroyedWhileItsSongPlays()
{
    // The play loop with this player, its song still playing, goes away: the
    // song, the device probe and the progress timer end on the play thread
    // without a word of complaint.
    const QString music = _dir.filePath("controllermusic");
    QVERIFY(QDir().mkpath(music));
    QString error;
    QVERIFY(SongFiles::write(music + "/7", SongFiles::Kind::Wav, 44100 * 30, 44100, 2, &SongFiles::music, error));
    qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(_dir.filePath("controller.out")));
    qputenv("SDL_DISKAUDIODELAY", "20"); // real time, near enough: the song lasts
    Settings settings(_dir.filePath("system.ini"),
        QSharedPointer<QSettings>::create(_dir.filePath("device.ini"), QSettings::IniFormat));
    settings.setDownloadFilePath(music);
    MessageSingalSender messages;
    Clock::setSource([] { return QDateTime(QDate(2026, 1, 5), QTime(10, 0)); });

    auto task = fixtures::task(1);
    task->resources << fixtures::resource(7, "long song");

    auto controller = std::make_unique<PlayContorller>(settings, messages);
    controller->updateTask({ task });
    controller->start();
    QTRY_COMPARE_WITH_TIMEOUT(controller->currentMusicName(), QString("long song"), 10000);

    QStringList warnings;
    {
        WarningRecorder recorder;
        controller.reset();
        warnings = recorder.warnings();
    }
    Clock::setSource({});
    qputenv("SDL_DISKAUDIODELAY", "0");
    QCOMPARE(warnings, QStringList());
}

void TestPlayerDisk::songPlaysOnWhenItsDocumentComesAgain()
{
    // The platform sends the same new-format document again and again (its
    // tasks with fresh ids each time) while the song plays: the song plays
    // on to its end, once, exactly as without the documents, and the task's
    // one song then starts again right after it.
    const QString music = _dir.filePath("reapplymusic");
    QVERIFY(QDir().mkpath(music));
    const int rate = 44100;
    QString error;
    QVERIFY(SongFiles::write(music + "/7", SongFiles::Kind::Wav, rate * 3, rate, 2, &SongFiles::music, error));
    const std::vector<float> decoded = SongFiles::decode(music + "/7");
    QVERIFY(!decoded.empty());
    const QString output = _dir.filePath("reapply.out");
    qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(output));
    qputenv("SDL_DISKAUDIODELAY", "10"); // the song lasts about a third of a second
    Settings settings(_dir.filePath("system.ini"),
        QSharedPointer<QSettings>::create(_dir.filePath("device.ini"), QSettings::IniFormat));
    settings.setDownloadFilePath(music);
    MessageSingalSender messages;
    Clock::setSource([] { return QDateTime(QDate(2026, 1, 5), QTime(10, 0)); });
    const auto document = [] {
        auto task = fixtures::task(stru_Task::nextTaskId());
        task->name = QStringLiteral("all day");
        task->isNewTask = true;
        task->resources << fixtures::resource(7, "the song");
        return QList<QSharedPointer<stru_Task>> { task };
    };

    auto controller = std::make_unique<PlayContorller>(settings, messages);
    std::atomic<int> starts { 0 };
    connect(
        controller.get(), &PlayContorller::playMusicChange, this, [&starts] { ++starts; }, Qt::DirectConnection);
    controller->updateTask(document());
    tickOnPlayThread(*controller); // the song starts
    QCOMPARE(controller->currentMusicName(), QString("the song"));
    const int id = controller->currentTaskId();

    // A document before every tick, until the song has ended: the next one
    // (the same song again) has started.
    bool ended = false;
    const auto reapplyAndTick = [&] {
        if (!ended) {
            controller->updateTask(document());
            tickOnPlayThread(*controller);
            ended = !controller->hasSong() || starts.load() > 1;
        }
        return ended;
    };
    QTRY_VERIFY_WITH_TIMEOUT(reapplyAndTick(), 20000);
    QCOMPARE(starts.load(), 2);
    QCOMPARE(controller->currentTaskId(), id);
    controller.reset();
    Clock::setSource({});
    qputenv("SDL_DISKAUDIODELAY", "0");

    // Silence while the device opens, the song whole at the controller's
    // volume, and right after its last sample the song again (cut short
    // where the controller went), then silence.
    const float volume = 0.5f;
    const std::vector<float> out = readFloats(output);
    const long offset = songOffset(out, 2);
    QVERIFY2(offset >= 0, "no audio in the output");
    QVERIFY(out.size() >= offset + decoded.size());
    for (long i = 0; i < offset; ++i)
        QCOMPARE(out[static_cast<size_t>(i)], 0.0f);
    for (size_t i = 0; i < decoded.size(); ++i) {
        const float expected = decoded[i] * volume;
        if (std::memcmp(&out[offset + i], &expected, sizeof(float)) != 0)
            QFAIL(qPrintable(QString("sample %1: %2 instead of %3").arg(i).arg(out[offset + i]).arg(expected)));
    }
    // Up to the last sound in the output, the repeat matches the song from
    // its first sample.
    size_t end = out.size();
    while (end > offset + decoded.size() && out[end - 1] == 0.0f)
        --end;
    QVERIFY(end - (offset + decoded.size()) <= decoded.size());
    for (size_t at = offset + decoded.size(), i = 0; at < end; ++at, ++i) {
        const float expected = decoded[i] * volume;
        if (std::memcmp(&out[at], &expected, sizeof(float)) != 0)
            QFAIL(qPrintable(QString("repeat sample %1: %2 instead of %3").arg(i).arg(out[at]).arg(expected)));
    }
}

void TestPlayerDisk::songStillDownloadingIsPassedOver()
{
    // The second song's file holds the first half of its bytes, as during
    // its download: the loop plays the first and the third, says nothing
    // about the second, and plays it in its turn once the file is whole.
    const QString music = _dir.filePath("partialmusic");
    QVERIFY(QDir().mkpath(music));
    const int rate = 44100;
    QString error;
    for (int id : { 7, 8, 9 })
        QVERIFY(SongFiles::write(
            music + QString("/%1").arg(id), SongFiles::Kind::Wav, rate / 2, rate, 2, &SongFiles::music, error));
    QFile whole(music + "/8");
    QVERIFY(whole.open(QIODevice::ReadWrite));
    const QByteArray bytes = whole.readAll();
    QVERIFY(whole.resize(bytes.size() / 2));
    whole.close();
    qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(_dir.filePath("partial.out")));
    // In real time: each song ends by itself and the next one follows.
    qputenv("SDL_DISKAUDIODELAY", "93");
    Settings settings(_dir.filePath("system.ini"),
        QSharedPointer<QSettings>::create(_dir.filePath("device.ini"), QSettings::IniFormat));
    settings.setDownloadFilePath(music);
    MessageSingalSender messages;
    QStringList shown;
    std::mutex mutex;
    connect(
        &messages, &MessageSingalSender::message, this,
        [&](const QString &text) {
            std::lock_guard<std::mutex> lock(mutex);
            shown << text;
        },
        Qt::DirectConnection);
    Clock::setSource([] { return QDateTime(QDate(2026, 1, 5), QTime(10, 0)); });
    auto task = fixtures::task(1);
    task->resources << fixtures::resource(7, "first") << fixtures::resource(8, "second")
                    << fixtures::resource(9, "third");

    auto controller = std::make_unique<PlayContorller>(settings, messages);
    std::atomic<bool> downloading { true };
    controller->setFileCompleteCheck([&downloading](int id, const QString &) { return id != 8 || !downloading; });
    QStringList started;
    connect(
        controller.get(), &PlayContorller::playMusicChange, this,
        [&](const QString &name) {
            std::lock_guard<std::mutex> lock(mutex);
            started << name;
        },
        Qt::DirectConnection);
    // Ticks as the loop's timer would, until count songs have started.
    const auto playedUntil = [&](int count) {
        tickOnPlayThread(*controller);
        std::lock_guard<std::mutex> lock(mutex);
        return started.size() >= count;
    };
    controller->updateTask({ task });
    QTRY_VERIFY_WITH_TIMEOUT(playedUntil(3), 20000);
    {
        std::lock_guard<std::mutex> lock(mutex);
        QCOMPARE(started.mid(0, 3), QStringList({ "first", "third", "first" }));
    }

    QVERIFY(whole.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(whole.write(bytes), bytes.size());
    whole.close();
    downloading = false;
    const auto secondFollowed = [&] {
        tickOnPlayThread(*controller);
        std::lock_guard<std::mutex> lock(mutex);
        const int at = started.indexOf("second");
        return at >= 0 && started.size() > at + 1;
    };
    QTRY_VERIFY_WITH_TIMEOUT(secondFollowed(), 20000);
    controller.reset();
    Clock::setSource({});
    qputenv("SDL_DISKAUDIODELAY", "0");
    // Until the file was whole, the first and the third in turn; then the
    // second in its turn, after the first and before the third.
    const int at = started.indexOf("second");
    for (int i = 0; i < at; ++i)
        QCOMPARE(started.at(i), QString(i % 2 == 0 ? "first" : "third"));
    QCOMPARE(started.at(at - 1), QString("first"));
    QCOMPARE(started.at(at + 1), QString("third"));
    QCOMPARE(shown, QStringList());
}

void TestPlayerDisk::songsFollowWithoutAGap()
{
    // Three songs of different formats, rates and lengths, each a ramp from
    // low to high: in the output, every song change is a drop from the top
    // of one ramp to the bottom of the next, and the stretch between two
    // drops is one song.
    struct Song
    {
        QString name;
        SongFiles::Kind kind;
        int rate;
        int channels;
        double seconds;
    };
    const QList<Song> songs {
        { "wav 22.05 kHz mono", SongFiles::Kind::Wav, 22050, 1, 0.5 },
        { "flac 44.1 kHz", SongFiles::Kind::Flac, 44100, 2, 0.8 },
        { "mp3 48 kHz", SongFiles::Kind::Mp3, 48000, 2, 1.1 },
    };
    const QString music = _dir.filePath("gaplessmusic");
    QVERIFY(QDir().mkpath(music));
    auto task = fixtures::task(1);
    task->name = QStringLiteral("gapless");
    QList<double> lengths; // as the decoder gives them
    for (int i = 0; i < songs.size(); ++i) {
        const Song &song = songs.at(i);
        const QString path = music + "/" + QString::number(100 + i);
        QString error;
        QVERIFY2(SongFiles::write(path, song.kind, static_cast<long>(song.rate * song.seconds), song.rate,
                     song.channels, &SongFiles::ramp, error),
            qPrintable(error));
        int rate = 0;
        int channels = 0;
        const std::vector<float> decoded = SongFiles::decode(path, &channels, &rate);
        QVERIFY(!decoded.empty());
        lengths << static_cast<double>(decoded.size()) / channels / rate;
        task->resources << fixtures::resource(100 + i, song.name);
    }

    const QString output = _dir.filePath("gapless.out");
    qputenv("SDL_DISKAUDIOFILE", QFile::encodeName(output));
    // In real time (a period of 4096 frames at 44.1 kHz lasts 93 ms), as a
    // sound card takes the samples.
    qputenv("SDL_DISKAUDIODELAY", "93");
    Settings settings(_dir.filePath("gapless.ini"),
        QSharedPointer<QSettings>::create(_dir.filePath("gaplessdevice.ini"), QSettings::IniFormat));
    settings.setDownloadFilePath(music);
    MessageSingalSender messages;
    Clock::setSource([] { return QDateTime(QDate(2026, 1, 5), QTime(10, 0)); });
    WarningRecorder log;
    {
        PlayContorller controller(settings, messages);
        std::atomic<int> starts { 0 };
        connect(
            &controller, &PlayContorller::playMusicChange, this, [&starts] { ++starts; }, Qt::DirectConnection);
        controller.updateTask({ task });
        // One tick starts the first song; each end starts the next one
        // without another tick.
        tickOnPlayThread(controller);
        QTRY_VERIFY_WITH_TIMEOUT(starts.load() > songs.size(), 20000);
    }
    Clock::setSource({});
    qputenv("SDL_DISKAUDIODELAY", "0");

    QStringList order;
    for (const QString &line : log.lines("current play : "))
        order << line.section("current play : ", 1).section(" ,id:", 0, 0).remove('"').trimmed();
    QCOMPARE(order.mid(0, 4), QStringList({ songs[0].name, songs[1].name, songs[2].name, songs[0].name }));

    // The output is stereo at 44.1 kHz (the first song's rate is raised).
    const std::vector<float> out = readFloats(output);
    const int rate = 44100;
    std::vector<float> left;
    for (size_t i = 0; i + 1 < out.size(); i += 2)
        left.push_back(out[i]);
    long first = 0;
    while (first < static_cast<long>(left.size()) && left[static_cast<size_t>(first)] == 0.0f)
        ++first;
    QVERIFY2(first < static_cast<long>(left.size()), "no audio in the output");
    // Song changes: the ramp falls from its top to its bottom within a few
    // dozen samples (the converters smooth the edge; an MP3 rings out).
    QList<long> changes;
    long top = -1; // the last sample near the top of a ramp
    for (long i = first; i < static_cast<long>(left.size()) && changes.size() < songs.size(); ++i) {
        const float v = left[static_cast<size_t>(i)];
        if (v > 0.3f) {
            top = i;
        } else if (v < -0.3f && top >= 0 && i - top < 64) {
            changes << top + 1;
            top = -1;
        }
    }
    QCOMPARE(changes.size(), songs.size());
    // No silence anywhere in the three songs: SDL writes exact zeros when
    // the output has nothing to play. (An MP3's last granule may decode to
    // a few dozen zeros of its own.)
    for (long i = first, zeros = 0; i < changes.last(); ++i) {
        zeros = left[static_cast<size_t>(i)] == 0.0f ? zeros + 1 : 0;
        if (zeros >= rate / 1000)
            QFAIL(qPrintable(QString("silence at %1 ms").arg((i - first) * 1000.0 / rate)));
    }
    double total = 0;
    double expected = 0;
    long start = first;
    for (int i = 0; i < songs.size(); ++i) {
        const double seconds = static_cast<double>(changes[i] - start) / rate;
        qInfo().noquote() << songs[i].name << "lasts" << lengths[i] << "s, in the output" << seconds << "s, from"
                          << left[static_cast<size_t>(start)] << "to" << left[static_cast<size_t>(changes[i] - 1)];
        QVERIFY2(std::abs(seconds - lengths[i]) < 0.05, qPrintable(songs[i].name));
        total += seconds;
        expected += lengths[i];
        start = changes[i];
    }
    QVERIFY2(std::abs(total - expected) < 0.05, qPrintable(QString("%1 s instead of %2 s").arg(total).arg(expected)));
}

QTEST_GUILESS_MAIN(TestPlayerDisk)
#include "tst_player_disk.moc"
