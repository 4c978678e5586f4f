// End to end: the watchdog cannot be lost. The launcher is killed, a new one
// adopts the running player, and when the player is killed in turn the new
// launcher has it playing again; five times in a row, with never more than
// one launcher and one player of the program folder. A player that is
// stopped (kill -STOP) is ended by its launcher for want of a heartbeat and
// replaced. The launcher, the
// player (test build) and the demo platform run as separate processes; the
// processes are counted through /proc by their program file, which is this
// test's own copy.
//
// The cases are steps of one run and depend on their order.
#include "e2esupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <csignal>

namespace {
using E2e::readFile;
using E2e::waitFor;

// The scenario's pause between the launcher's death and the player's.
const qint64 kPlayerKillAfterMs = 15000;
// What the watchdog promises: a launcher back, and music again, within this.
const int kBackWithinMs = 10000;
// A player that stops (kill -STOP, a deadlock) plays again within this: the
// launcher ends it after a minute without a heartbeat and starts another.
const int kStoppedBackWithinMs = 75000;
} // namespace

class TestEndToEndWatchdog : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    QString _prog;
    QProcess _platform;
    QProcess _launcher;

    QProcessEnvironment playerEnvironment() const
    {
        QProcessEnvironment env = E2e::playerEnvironment(_dir.path());
        env.insert("TONVALE_TEST_WAIT_SCALE", "0.02");
        return env;
    }

    QString log() const { return QString::fromUtf8(readFile(_prog + "/logs/log.txt")); }
    int logMark() const { return log().size(); }
    QString logFrom(int mark) const { return log().mid(mark); }
    // What every launcher printed: the first one writes to this file, and
    // the ones a player starts inherit it from the player.
    QString launcherOutput() const { return QString::fromUtf8(readFile(_dir.filePath("launcher.txt"))); }

    QList<qint64> launchers() const { return E2e::processesOf(_prog + "/Tonvale_Launcher"); }
    QList<qint64> players() const { return E2e::processesOf(_prog + "/Tonvale"); }
    QString processes() const
    {
        QStringList text;
        for (qint64 pid : launchers())
            text << QStringLiteral("launcher %1").arg(pid);
        for (qint64 pid : players())
            text << QStringLiteral("player %1").arg(pid);
        return text.join(QStringLiteral(", "));
    }

    // The one launcher and the one player; false when there are more or none.
    bool onePair(qint64 *launcher, qint64 *player) const
    {
        const QList<qint64> l = launchers();
        const QList<qint64> p = players();
        if (l.size() != 1 || p.size() != 1)
            return false;
        *launcher = l.first();
        *player = p.first();
        return true;
    }

    // A player has started since mark, a song of it has started, and sound
    // (not silence) has come out since the audio file was last removed.
    bool playingSince(int mark) const
    {
        const QString text = logFrom(mark);
        const int start = text.indexOf("Tonvale start");
        return start >= 0 && text.indexOf("current play : ", start) > start && audioIsNotSilence();
    }

    // SDL's disk driver writes 32-bit float samples.
    bool audioIsNotSilence() const { return E2e::audioIsNotSilence(_dir.filePath("audio.raw")); }

    void killAll()
    {
        for (qint64 pid : launchers())
            ::kill(pid_t(pid), SIGKILL);
        for (qint64 pid : players())
            ::kill(pid_t(pid), SIGKILL);
        waitFor([&] { return launchers().isEmpty() && players().isEmpty(); }, 10000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _dir.setAutoRemove(qEnvironmentVariableIsEmpty("TONVALE_E2E_KEEP"));
        qInfo() << "test folder" << _dir.path();
        _prog = E2e::makeProgramFolder(_dir.path());
        QVERIFY(!_prog.isEmpty());

        QString httpUrl;
        QString gatewayUrl;
        QString error;
        QVERIFY2(E2e::startDemoPlatform(_platform,
                     { "--state", _dir.filePath("state"), "--scenario", TONVALE_TEST_DATA_DIR "/e2e-scenario.json",
                         "--no-speech", "--auto-bind" },
                     _dir.filePath("platform.txt"), &httpUrl, &gatewayUrl, &error),
            qPrintable(error));
        E2e::pointPlayerAt(_prog, httpUrl, gatewayUrl);
    }

    void cleanupTestCase()
    {
        killAll();
        _launcher.waitForFinished(1000);
        _platform.terminate();
        if (!_platform.waitForFinished(10000)) {
            _platform.kill();
            _platform.waitForFinished();
        }
        E2e::removeLauncherSegment(_dir.filePath("xdg"));
    }

    // The launcher starts the player, which the platform binds at once and
    // which plays.
    void startsAndPlays()
    {
        _launcher.setProcessEnvironment(playerEnvironment());
        _launcher.setWorkingDirectory(_prog);
        // A file, not a pipe: the players and launchers started after this
        // one is killed write to it too.
        _launcher.setStandardOutputFile(_dir.filePath("launcher.txt"), QIODevice::Append);
        _launcher.setProcessChannelMode(QProcess::MergedChannels);
        _launcher.start(_prog + "/Tonvale_Launcher", QStringList());
        QVERIFY(_launcher.waitForStarted());
        QVERIFY2(waitFor([&] { return playingSince(0); }, 60000), qPrintable(log().right(3000)));
        qint64 launcher = 0;
        qint64 player = 0;
        QVERIFY2(onePair(&launcher, &player), qPrintable(processes()));
        QCOMPARE(launcher, _launcher.processId());
    }

    // kill -9 of the launcher, 15 s later kill -9 of the player: music again
    // within 10 s of the second kill, one launcher and one player afterwards.
    void killLauncherThenPlayer_data()
    {
        QTest::addColumn<int>("round");
        for (int round = 1; round <= 5; ++round)
            QTest::addRow("round %d", round) << round;
    }

    void killLauncherThenPlayer()
    {
        QFETCH(int, round);
        qint64 launcher = 0;
        qint64 player = 0;
        QVERIFY2(onePair(&launcher, &player), qPrintable(processes()));

        const int outputMark = launcherOutput().size();
        QCOMPARE(::kill(pid_t(launcher), SIGKILL), 0);
        QElapsedTimer sinceLauncherKill;
        sinceLauncherKill.start();

        // Back: a new launcher watches the same player.
        const QString adopted = QStringLiteral("adopt player, pid: %1").arg(player);
        QVERIFY2(waitFor([&] { return launcherOutput().mid(outputMark).contains(adopted); }, kBackWithinMs),
            qPrintable(processes() + "\n" + launcherOutput().mid(outputMark) + "\n" + log().right(2000)));
        qint64 newLauncher = 0;
        qint64 samePlayer = 0;
        QVERIFY2(onePair(&newLauncher, &samePlayer), qPrintable(processes()));
        QVERIFY(newLauncher != launcher);
        QCOMPARE(samePlayer, player);
        qInfo() << "round" << round << ": launcher back and watching after" << sinceLauncherKill.elapsed() << "ms";

        // The rest of the 15 s: the player plays on under the new launcher,
        // and nothing else starts or ends meanwhile.
        bool regressed = false;
        waitFor(
            [&] {
                qint64 l = 0;
                qint64 p = 0;
                regressed = !onePair(&l, &p) || l != newLauncher || p != player;
                return regressed || sinceLauncherKill.elapsed() >= kPlayerKillAfterMs;
            },
            2 * kPlayerKillAfterMs);
        QVERIFY2(!regressed, qPrintable(processes()));

        const int mark = logMark();
        QCOMPARE(::kill(pid_t(player), SIGKILL), 0);
        QElapsedTimer sincePlayerKill;
        sincePlayerKill.start();
        // What the killed player wrote goes; the next player writes anew.
        QFile::remove(_dir.filePath("audio.raw"));
        QVERIFY2(waitFor([&] { return playingSince(mark); }, kBackWithinMs),
            qPrintable(processes() + "\n" + logFrom(mark).right(3000) + "\n" + launcherOutput().mid(outputMark)));
        qInfo() << "round" << round << ": music again" << sincePlayerKill.elapsed() << "ms after the player's kill";

        // The new launcher started the new player; nothing else is left.
        const qint64 newPlayer = E2e::playerPid(logFrom(mark));
        QVERIFY(newPlayer > 0 && newPlayer != player);
        qint64 l = 0;
        qint64 p = 0;
        QVERIFY2(onePair(&l, &p), qPrintable(processes()));
        QCOMPARE(l, newLauncher);
        QCOMPARE(p, newPlayer);
    }

    // kill -STOP of the playing player: it neither plays nor ends. Its
    // launcher sees no heartbeat for a minute, kills it and starts another.
    void stoppedPlayerIsReplaced()
    {
        qint64 launcher = 0;
        qint64 player = 0;
        QVERIFY2(onePair(&launcher, &player), qPrintable(processes()));
        QVERIFY2(waitFor([&] { return playingSince(0); }, kBackWithinMs), qPrintable(log().right(3000)));
        const int outputMark = launcherOutput().size();
        const int mark = logMark();
        QCOMPARE(::kill(pid_t(player), SIGSTOP), 0);
        QElapsedTimer sinceStop;
        sinceStop.start();
        QFile::remove(_dir.filePath("audio.raw"));
        QVERIFY2(waitFor([&] { return playingSince(mark); }, kStoppedBackWithinMs),
            qPrintable(processes() + "\n" + logFrom(mark).right(3000) + "\n" + launcherOutput().mid(outputMark)));
        qInfo() << "music again" << sinceStop.elapsed() << "ms after the player was stopped";
        QVERIFY2(launcherOutput().mid(outputMark).contains("player hung, killed"),
            qPrintable(launcherOutput().mid(outputMark)));
        const qint64 newPlayer = E2e::playerPid(logFrom(mark));
        QVERIFY(newPlayer > 0 && newPlayer != player);
        qint64 l = 0;
        qint64 p = 0;
        QVERIFY2(onePair(&l, &p), qPrintable(processes()));
        QCOMPARE(l, launcher);
        QCOMPARE(p, newPlayer);
    }

    // Leaving through the tray (exit code 0) ends a launcher that adopted
    // the player, as it ends one that started it.
    void trayExitEndsTheAdoptingLauncher()
    {
        qint64 launcher = 0;
        qint64 player = 0;
        QVERIFY2(onePair(&launcher, &player), qPrintable(processes()));
        const int outputMark = launcherOutput().size();
        QCOMPARE(::kill(pid_t(launcher), SIGKILL), 0);
        const QString adopted = QStringLiteral("adopt player, pid: %1").arg(player);
        QVERIFY(waitFor([&] { return launcherOutput().mid(outputMark).contains(adopted); }, kBackWithinMs));

        QVERIFY(E2e::sendToPlayer(_prog, _dir.filePath("xdg"), "{\"message\":\"tray-exit\"}"));
        QVERIFY2(waitFor([&] { return launchers().isEmpty() && players().isEmpty(); }, 15000), qPrintable(processes()));
        QVERIFY2(launcherOutput().mid(outputMark).contains("ret: 0"), qPrintable(launcherOutput().mid(outputMark)));
    }
};

QTEST_GUILESS_MAIN(TestEndToEndWatchdog)
#include "tst_e2ewatchdog.moc"
