// The SDL/libsndfile player on a PulseAudio server that the test starts in a
// private runtime folder, with two null sinks whose monitors are recorded.
#include "PlayContorller/Player/sdlSndfilePlayer/sdlsndfileplayer.h"
#include "songfiles.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

namespace {

constexpr int kRate = 44100;

struct Recording
{
    std::vector<float> left; // left channel, -1..1
    long first = -1; // first and last sample that is not silence
    long last = -1;
    float at(long i) const { return left[static_cast<size_t>(i)]; }
};

Recording readRecording(const QString &path)
{
    Recording r;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return r;
    const QByteArray bytes = file.readAll();
    const long frames = bytes.size() / 4;
    r.left.resize(static_cast<size_t>(frames));
    for (long i = 0; i < frames; ++i) {
        qint16 v;
        std::memcpy(&v, bytes.constData() + i * 4, 2);
        r.left[static_cast<size_t>(i)] = v / 32768.0f;
        // The ramp crosses zero for a few samples mid-song; anything above
        // a few quantisation steps is sound.
        if (std::fabs(r.left[static_cast<size_t>(i)]) > 0.0005f) {
            if (r.first < 0)
                r.first = i;
            r.last = i;
        }
    }
    return r;
}

// Whether the sound goes up steadily: no jump back to an earlier place.
// Silence is passed over: on a loaded machine the sound server may fill an
// underrun with zeros, which breaks the ramp's rise below zero without
// anything having been played out of order.
bool rising(const Recording &r)
{
    float previous = r.at(r.first);
    for (long i = r.first + 1; i <= r.last; ++i) {
        const float v = r.at(i);
        if (std::fabs(v) <= 0.0005f)
            continue;
        if (v < previous - 0.001f)
            return false;
        previous = v;
    }
    return true;
}

} // namespace

class TestPlayerPulse : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void listsBothSinks();
    void followsTheChosenDeviceMidSong();
    void fallsBackToDefaultWhenDeviceRemoved();
    void noDeviceLeft();
    void stalledOutputIsLeft_data();
    void stalledOutputIsLeft();

private:
    QProcessEnvironment clientEnvironment() const;
    QString pactl(const QStringList &args);
    QProcess *record(const QString &sink, const QString &file);
    void stopRecorders();
    bool waitFor(const std::function<bool()> &condition, int timeoutMs);
    // Until every recorder has written something: it hears the sink.
    bool waitForRecording(const QStringList &files);
    // Until the recording holds the ramp's last samples (at most a while:
    // the checks after it tell what is missing).
    void waitForEnd(const QString &file);
    void loadSink(const QString &name);
    void keepRunning(const QString &sink);
    int sinkLatencyUsec(const QString &sink);
    void unloadSink(const QString &name);
    QString makeRamp(const QString &name, double seconds);
    // Plays song to its end, polling like the play loop; at about atMs runs
    // action once. Returns false if the song stopped early or hung.
    bool playThrough(SdlSndfilePlayer &player, int atMs, const std::function<void()> &action);

    QTemporaryDir _dir;
    QProcess _server;
    QList<QProcess *> _recorders;
    QMap<QString, QProcess *> _keepAlive;
};

QProcessEnvironment TestPlayerPulse::clientEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", _dir.path());
    env.insert("PULSE_RUNTIME_PATH", _dir.path());
    env.insert("HOME", _dir.path());
    env.insert("PULSE_SERVER", "unix:" + _dir.filePath("native"));
    return env;
}

void TestPlayerPulse::initTestCase()
{
    QVERIFY(_dir.isValid());
    QFile script(_dir.filePath("server.pa"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(QString("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n")
                     .arg(_dir.filePath("native"))
                     .toUtf8());
    // A recorder whose monitor vanishes is moved to the default source: a
    // silent one, so it records nothing more.
    script.write("load-module module-null-source source_name=quiet\nset-default-source quiet\n");
    script.close();

    _server.setProcessEnvironment(clientEnvironment());
    _server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _server.start(
        "pulseaudio", { "-n", "--daemonize=no", "--exit-idle-time=-1", "--log-level=error", "-F", script.fileName() });
    QVERIFY2(_server.waitForStarted(), "pulseaudio did not start");
    QVERIFY2(waitFor([this] { return pactl({ "info" }).contains("Server Name"); }, 10000), "pulseaudio not ready");

    const QProcessEnvironment env = clientEnvironment();
    for (const QString &key : { "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "HOME", "PULSE_SERVER" })
        qputenv(key.toUtf8(), env.value(key).toUtf8());
    QCOMPARE(qgetenv("SDL_AUDIODRIVER"), QByteArray("pulseaudio"));
}

void TestPlayerPulse::cleanupTestCase()
{
    stopRecorders();
    for (QProcess *p : qAsConst(_keepAlive)) {
        p->kill();
        p->waitForFinished(2000);
        delete p;
    }
    _keepAlive.clear();
    _server.terminate();
    if (!_server.waitForFinished(5000))
        _server.kill();
    _server.waitForFinished(2000);
}

void TestPlayerPulse::init()
{
    // Every test starts with both sinks, A being the default.
    const QString sinks = pactl({ "list", "short", "sinks" });
    if (!sinks.contains("sinkA"))
        loadSink("sinkA");
    if (!sinks.contains("sinkB"))
        loadSink("sinkB");
    pactl({ "set-default-sink", "sinkA" });
    pactl({ "suspend-sink", "sinkA", "0" });
    pactl({ "suspend-sink", "sinkB", "0" });
    keepRunning("sinkA");
    keepRunning("sinkB");
}

// A null sink that has been idle renders in blocks of up to two seconds and
// only takes up a new stream's low latency after its current block: the
// first stream on an idle sink stalls for up to two seconds. A silent stream
// kept on each sink holds it at low latency (adding zeros changes nothing
// in the recordings).
void TestPlayerPulse::keepRunning(const QString &sink)
{
    QProcess *&p = _keepAlive[sink];
    if (p && p->state() == QProcess::Running)
        return;
    delete p;
    p = new QProcess;
    p->setProcessEnvironment(clientEnvironment());
    p->start("pacat",
        { "--raw", "--format=s16le", "--rate=44100", "--channels=2", "--latency-msec=20", "-d", sink, "/dev/zero" });
    QVERIFY(p->waitForStarted());
    QVERIFY2(waitFor([this, sink] { return sinkLatencyUsec(sink) < 100000; }, 5000), "sink stays slow");
}

int TestPlayerPulse::sinkLatencyUsec(const QString &sink)
{
    const QStringList lines = pactl({ "list", "sinks" }).split('\n');
    bool inSink = false;
    for (const QString &line : lines) {
        const QString t = line.trimmed();
        if (t.startsWith("Name:"))
            inSink = t == "Name: " + sink;
        else if (inSink && t.startsWith("Latency:"))
            return t.section(' ', 1, 1).toInt();
    }
    return std::numeric_limits<int>::max();
}

QString TestPlayerPulse::pactl(const QStringList &args)
{
    QProcess p;
    p.setProcessEnvironment(clientEnvironment());
    p.start("pactl", args);
    p.waitForFinished(5000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

void TestPlayerPulse::loadSink(const QString &name)
{
    const QString description = name == "sinkA" ? "SinkA" : "SinkB";
    pactl({ "load-module", "module-null-sink", "sink_name=" + name,
        "sink_properties=device.description=" + description });
}

void TestPlayerPulse::unloadSink(const QString &name)
{
    const QStringList modules = pactl({ "list", "short", "modules" }).split('\n');
    for (const QString &line : modules) {
        if (line.contains("sink_name=" + name + " "))
            pactl({ "unload-module", line.section('\t', 0, 0) });
    }
}

QProcess *TestPlayerPulse::record(const QString &sink, const QString &file)
{
    auto *p = new QProcess(this);
    p->setProcessEnvironment(clientEnvironment());
    p->setStandardOutputFile(file);
    p->start("parec",
        { "-d", sink + ".monitor", "--format=s16le", "--rate=44100", "--channels=2", "--latency-msec=20", "--raw" });
    p->waitForStarted();
    _recorders << p;
    return p;
}

void TestPlayerPulse::stopRecorders()
{
    for (QProcess *p : qAsConst(_recorders)) {
        p->terminate();
        if (!p->waitForFinished(3000))
            p->kill();
        p->waitForFinished(1000);
        delete p;
    }
    _recorders.clear();
}

bool TestPlayerPulse::waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(50);
    }
    return true;
}

bool TestPlayerPulse::waitForRecording(const QStringList &files)
{
    return waitFor(
        [&files] {
            for (const QString &file : files) {
                if (QFileInfo(file).size() == 0)
                    return false;
            }
            return true;
        },
        20000);
}

void TestPlayerPulse::waitForEnd(const QString &file)
{
    waitFor(
        [&file] {
            const Recording r = readRecording(file);
            return r.last >= 0 && std::fabs(r.at(r.last) - 0.8f) < 0.01f;
        },
        20000);
}

QString TestPlayerPulse::makeRamp(const QString &name, double seconds)
{
    const QString path = _dir.filePath(name);
    QString error;
    if (!SongFiles::write(
            path, SongFiles::Kind::Wav, static_cast<long>(kRate * seconds), kRate, 2, &SongFiles::ramp, error))
        qWarning() << error;
    return path;
}

bool TestPlayerPulse::playThrough(SdlSndfilePlayer &player, int atMs, const std::function<void()> &action)
{
    QElapsedTimer timer;
    timer.start();
    bool acted = false;
    const qint64 limit = static_cast<qint64>(player.duration() * 1000) + 20000;
    while (player.isPlaying()) {
        if (!acted && timer.elapsed() >= atMs) {
            action();
            acted = true;
        }
        if (timer.elapsed() > limit)
            return false;
        QThread::msleep(100); // the play loop's insert tick
    }
    // Stopped early means the song was lost, not finished.
    return acted && player.position() >= player.duration() - 0.01f;
}

void TestPlayerPulse::listsBothSinks()
{
    SdlSndfilePlayer player;
    QVERIFY(waitFor(
        [&player] {
            const QStringList devices = player.playbackDevices();
            return devices.contains("SinkA") && devices.contains("SinkB");
        },
        3000));
}

void TestPlayerPulse::followsTheChosenDeviceMidSong()
{
    const QString song = makeRamp("move", 3.0);
    record("sinkA", _dir.filePath("moveA.raw"));
    record("sinkB", _dir.filePath("moveB.raw"));
    QVERIFY(waitForRecording({ _dir.filePath("moveA.raw"), _dir.filePath("moveB.raw") }));
    {
        SdlSndfilePlayer player;
        player.setDevice("SinkA");
        player.setVolume(1.0f);
        QString error;
        QVERIFY2(player.open(song, error), qPrintable(error));
        QVERIFY(player.play());
        // The choice changes on another thread, as from the settings page.
        QVERIFY(playThrough(player, 1000, [&player] { std::thread([&player] { player.setDevice("SinkB"); }).join(); }));
    }
    // The song's last samples reach the recording through the server.
    waitForEnd(_dir.filePath("moveB.raw"));
    stopRecorders();

    const Recording a = readRecording(_dir.filePath("moveA.raw"));
    const Recording b = readRecording(_dir.filePath("moveB.raw"));
    QVERIFY2(a.first >= 0 && b.first >= 0, "both sinks should have heard the song");
    // A heard the beginning, B the rest, each part in order.
    QVERIFY2(std::fabs(a.at(a.first) + 0.8f) < 0.01f, qPrintable(QString::number(a.at(a.first))));
    QVERIFY2(std::fabs(b.at(b.last) - 0.8f) < 0.01f, qPrintable(QString::number(b.at(b.last))));
    QVERIFY(rising(a));
    QVERIFY(rising(b));
    // B continues where A stopped (a restart would begin again at -0.8);
    // only what sat in A's buffer at the switch may be missing (< 0.3 s).
    const float gap = b.at(b.first) - a.at(a.last);
    QVERIFY2(gap >= 0.0f && gap < 1.6f * 0.3f / 3.0f,
        qPrintable(QString("A ended at %1, B began at %2").arg(a.at(a.last)).arg(b.at(b.first))));
    QVERIFY2(a.at(a.last) > -0.6f && a.at(a.last) < 0.2f, qPrintable(QString::number(a.at(a.last))));
}

void TestPlayerPulse::fallsBackToDefaultWhenDeviceRemoved()
{
    const QString song = makeRamp("fallback", 3.0);
    record("sinkA", _dir.filePath("fallbackA.raw"));
    record("sinkB", _dir.filePath("fallbackB.raw"));
    QVERIFY(waitForRecording({ _dir.filePath("fallbackA.raw"), _dir.filePath("fallbackB.raw") }));
    {
        SdlSndfilePlayer player;
        player.setDevice("SinkB");
        player.setVolume(1.0f);
        QString error;
        QVERIFY2(player.open(song, error), qPrintable(error));
        QVERIFY(player.play());
        QVERIFY(playThrough(player, 1000, [this] { unloadSink("sinkB"); }));
        QCOMPARE(player.deviceName(), QString("SinkB")); // the choice stays for when B returns
    }
    waitForEnd(_dir.filePath("fallbackA.raw"));
    stopRecorders();

    const Recording b = readRecording(_dir.filePath("fallbackB.raw"));
    const Recording a = readRecording(_dir.filePath("fallbackA.raw"));
    QVERIFY2(a.first >= 0 && b.first >= 0, "both sinks should have heard the song");
    QVERIFY(std::fabs(b.at(b.first) + 0.8f) < 0.01f);
    QVERIFY(std::fabs(a.at(a.last) - 0.8f) < 0.01f);
    QVERIFY(rising(a));
    // A goes on where B stopped: nothing is played twice, and the song is not
    // skipped ahead. How much is lost depends on when the loss is noticed,
    // which a loaded machine delays; the bound is a second of the ramp (the
    // gap's size is a figure to measure, not to assert).
    const float gap = a.at(a.first) - b.at(b.last);
    QVERIFY2(gap >= 0.0f && gap < 1.6f * 1.0f / 3.0f,
        qPrintable(QString("B ended at %1, A began at %2").arg(b.at(b.last)).arg(a.at(a.first))));
}

void TestPlayerPulse::noDeviceLeft()
{
    // Far longer than the waits below: it cannot end by itself meanwhile.
    const QString song = makeRamp("nodevice", 30.0);
    SdlSndfilePlayer player;
    QString error;
    QVERIFY2(player.open(song, error), qPrintable(error));
    QVERIFY(player.play());
    QVERIFY(player.isPlaying());
    unloadSink("sinkB");
    unloadSink("sinkA");
    // Gone from the server first (the server answers: its silent source is
    // listed); the player learns of it from PulseAudio's events, later.
    QVERIFY2(waitFor(
                 [this] {
                     const QString all = pactl({ "list", "short" });
                     return all.contains("quiet") && !all.contains("sinkA") && !all.contains("sinkB");
                 },
                 20000),
        qPrintable(pactl({ "list", "short" })));
    // With no output left the song counts as ended.
    QVERIFY(waitFor([&player] { return !player.isPlaying(); }, 20000));
    QVERIFY(player.position() < player.duration());
    QVERIFY2(waitFor([&player] { return player.playbackDevices().isEmpty(); }, 20000),
        qPrintable(player.playbackDevices().join(", ")));

    SdlSndfilePlayer next;
    QVERIFY(!next.open(song, error));
    QCOMPARE(error, QString("没有检测到声卡设备"));
}

void TestPlayerPulse::stalledOutputIsLeft_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("stalls");
    QTest::addColumn<QString>("takesOver");
    QTest::newRow("the chosen sink suspended: the default goes on") << "SinkB"
                                                                    << "sinkB"
                                                                    << "sinkA";
    QTest::newRow("the default sink suspended: another goes on") << "default"
                                                                 << "sinkA"
                                                                 << "sinkB";
}

void TestPlayerPulse::stalledOutputIsLeft()
{
    // A suspended sink takes no more samples, and SDL reports nothing: the
    // stream stays "playing". The shared output of the play loop notices
    // that nothing is taken and moves the song on.
    QFETCH(QString, chosen);
    QFETCH(QString, stalls);
    QFETCH(QString, takesOver);
    const double seconds = 10.0;
    const QString song = makeRamp("stall" + stalls, seconds);
    const QString stalledFile = _dir.filePath("stalled" + stalls + ".raw");
    const QString otherFile = _dir.filePath("other" + takesOver + ".raw");
    record(stalls, stalledFile);
    record(takesOver, otherFile);
    QVERIFY(waitFor([&] { return QFileInfo(stalledFile).size() > 0 && QFileInfo(otherFile).size() > 0; }, 20000));

    auto output = std::make_shared<SdlAudioOutput>();
    {
        SdlSndfilePlayer player(output);
        player.setDevice(chosen);
        player.setVolume(1.0f);
        QString error;
        QVERIFY2(player.open(song, error), qPrintable(error));
        QVERIFY(player.play());
        // Polled like the play loop; the sink is suspended once the song
        // sounds on it.
        QVERIFY(waitFor(
            [&] {
                player.isPlaying();
                return readRecording(stalledFile).first >= 0;
            },
            20000));
        pactl({ "suspend-sink", stalls, "1" });
        QElapsedTimer sinceStall;
        sinceStall.start();
        const bool goesOn = waitFor(
            [&] {
                if (!player.isPlaying())
                    return true;
                return readRecording(otherFile).first >= 0;
            },
            20000);
        const qint64 took = sinceStall.elapsed();
        QVERIFY2(goesOn && player.isPlaying(), qPrintable(QString("silent for %1 ms").arg(took)));
        qInfo() << "the song went on" << took << "ms after the sink was suspended";
        // Some more of the song on the new sink, then the song is left.
        QVERIFY(waitFor(
            [&] {
                player.isPlaying();
                const Recording r = readRecording(otherFile);
                return r.first >= 0 && r.last - r.first > kRate / 2;
            },
            20000));
    }
    pactl({ "suspend-sink", stalls, "0" });
    stopRecorders();

    const Recording before = readRecording(stalledFile);
    const Recording after = readRecording(otherFile);
    QVERIFY(rising(before));
    QVERIFY(rising(after));
    // The song goes on near where it stopped: not from its start, and with
    // at most what sat in the stalled device's buffers lost.
    const float step = after.at(after.first) - before.at(before.last);
    QVERIFY2(step > -0.05f && step < 1.6f * 1.0f / seconds,
        qPrintable(QString("stopped at %1, went on at %2").arg(before.at(before.last)).arg(after.at(after.first))));
}

QTEST_GUILESS_MAIN(TestPlayerPulse)
#include "tst_player_pulse.moc"
