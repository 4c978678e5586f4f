#include "e2esupport.h"
#include "watchdog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>

namespace {
using E2e::readFile;
using E2e::waitFor;

int countLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().count('\n');
}
} // namespace

class TestLauncher : public QObject
{
    Q_OBJECT

private:
    // A folder with the real launcher and, unless withPlayer is false, the
    // stand-in player under the player's name.
    void prepare(QTemporaryDir &dir, const QByteArray &plan, bool withPlayer = true)
    {
        QVERIFY(QFile::copy(E2e::launcherProgram(), dir.filePath("Tonvale_Launcher")));
        if (withPlayer)
            QVERIFY(QFile::copy(TONVALE_TEST_BIN_DIR "/fake_player", dir.filePath("Tonvale")));
        QFile file(dir.filePath("plan.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(plan);
    }

private slots:
    // A segment left by a killed launcher would make the tests' players
    // think a launcher runs. The test runs in an IPC namespace of its own
    // (tonvale_add_test ISOLATED): only its own segments are reached.
    void init() { E2e::removeLauncherSegment(); }
    void cleanup() { E2e::removeLauncherSegment(); }

    void pauseGrowsAndResets()
    {
        Watchdog watchdog(QStringLiteral("/nonexistent"), QDir::tempPath(), E2e::runtimeFolder());
        // Cannot start: 1 s doubling up to 30 s.
        const int expected[] = { 1000, 2000, 4000, 8000, 16000, 30000, 30000 };
        for (int pause : expected)
            QCOMPARE(watchdog.nextPauseMs(-2, 0), pause);
        // A run of a few seconds that crashed still backs off.
        QCOMPARE(watchdog.nextPauseMs(-1, 3000), 30000);
        // A run of medium length restarts at once and keeps the back-off.
        QCOMPARE(watchdog.nextPauseMs(-1, 20000), 0);
        QCOMPARE(watchdog.nextPauseMs(-1, 1000), 30000);
        // A run that lasted a minute was healthy: start over.
        QCOMPARE(watchdog.nextPauseMs(-1, 60000), 0);
        QCOMPARE(watchdog.nextPauseMs(-1, 100), 1000);
    }

    void restartsUntilExitZero_data()
    {
        QTest::addColumn<QByteArray>("plan");
        QTest::addColumn<int>("runs");
        QTest::newRow("exit 0 at once") << QByteArray("exit 0\n") << 1;
        QTest::newRow("crash, then quit") << QByteArray("crash\nexit 0\n") << 2;
        QTest::newRow("unbound (-1), then quit") << QByteArray("exit 255\nexit 5\nexit 0\n") << 3;
        // The launcher that holds the folder's lock goes on after "another
        // player runs" (3): it adopts that player, or starts one again.
        QTest::newRow("another player runs, then quit") << QByteArray("exit 3\nexit 0\n") << 2;
    }

    void restartsUntilExitZero()
    {
        QFETCH(QByteArray, plan);
        QFETCH(int, runs);
        QTemporaryDir dir;
        prepare(dir, plan);
        QProcess launcher;
        launcher.setProcessChannelMode(QProcess::MergedChannels);
        launcher.start(dir.filePath("Tonvale_Launcher"), QStringList());
        QVERIFY(launcher.waitForFinished(30000));
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), 0);
        QCOMPARE(countLines(dir.filePath("runs.txt")), runs);
        const QByteArray output = launcher.readAll();
        QCOMPARE(output.count("ret:"), runs);
        QVERIFY(output.contains(QDir::toNativeSeparators(dir.filePath("Tonvale")).toLocal8Bit()));
        if (plan.startsWith("crash"))
            QVERIFY2(output.contains("ret: -1"), output.constData());
    }

    void segmentExistsWhileRunning()
    {
        QTemporaryDir dir;
        prepare(dir, "sleep 4000 exit 0\n");
        QProcess launcher;
        launcher.start(dir.filePath("Tonvale_Launcher"), QStringList());
        QVERIFY(launcher.waitForStarted());
        // The launcher creates it first thing; the stand-in player keeps it
        // running for 2 + 4 s.
        // Its key file is in the account's private run-time folder.
        QSharedMemory segment;
        segment.setNativeKey(E2e::runtimeFolder() + QStringLiteral("/TonvaleLauncher"));
        QTRY_VERIFY_WITH_TIMEOUT(segment.isAttached() || segment.attach(), 5000);
        QCOMPARE(segment.size(), 1);
        segment.detach();
        QVERIFY(launcher.waitForFinished(30000));
        QCOMPARE(launcher.exitCode(), 0);
        QVERIFY(!segment.attach());
    }

    // A second launcher of the folder (the session's autostart again, staff
    // from the menu) runs a player that finds the first one and only asks it
    // to show its window (exit code 3): that launcher ends, once.
    void secondLauncherEndsWhenAPlayerRuns()
    {
        QTemporaryDir dir;
        prepare(dir, "exit 3\n");
        // The first launcher's lock.
        E2e::LauncherStandIn first(dir.path());
        QVERIFY2(first.error().isEmpty(), qPrintable(first.error()));
        QProcess launcher;
        launcher.setProcessChannelMode(QProcess::MergedChannels);
        launcher.start(dir.filePath("Tonvale_Launcher"), QStringList());
        QVERIFY(launcher.waitForFinished(30000));
        QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.exitCode(), 0);
        QCOMPARE(countLines(dir.filePath("runs.txt")), 1);
    }

    // The player takes only a launcher that is alive for one: a segment
    // whose launcher was killed is still there (attached by a player that
    // outlived it), but the launcher's lock died with it.
    void deadSegmentNeverCountsAsLive_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("segment of a killed launcher") << true;
        QTest::newRow("segment of a live launcher") << false;
    }

    void deadSegmentNeverCountsAsLive()
    {
        QFETCH(bool, killed);
        QTemporaryDir dir;
        const QString segmentKey = E2e::runtimeFolder() + QStringLiteral("/TonvaleLauncher");
        QSharedMemory segment;
        segment.setNativeKey(segmentKey);
        std::unique_ptr<E2e::LauncherStandIn> standIn;
        if (killed) {
            // The real launcher with a stand-in player that outlives it.
            prepare(dir, "hold exit 0\n");
            QProcess launcher;
            launcher.start(dir.filePath("Tonvale_Launcher"), QStringList());
            QVERIFY(launcher.waitForStarted());
            QVERIFY(waitFor([&] { return countLines(dir.filePath("runs.txt")) == 1; }, 10000));
            QVERIFY(segment.attach());
            launcher.kill();
            launcher.waitForFinished();
            // The stand-in player ends too; the segment stays, held by this
            // test as by a player that outlived its launcher.
            QFile(dir.filePath("release")).open(QIODevice::WriteOnly);
            QVERIFY(waitFor([&] { return E2e::processesOf(dir.filePath("Tonvale")).isEmpty(); }, 10000));
            QSharedMemory stays;
            stays.setNativeKey(segmentKey);
            QVERIFY(stays.attach());
        } else {
            standIn.reset(new E2e::LauncherStandIn(dir.path()));
            QVERIFY2(standIn->error().isEmpty(), qPrintable(standIn->error()));
        }

        // The real player, started by hand; its launcher a stand-in that
        // records that it was started.
        QFile::remove(dir.filePath("Tonvale"));
        QFile::remove(dir.filePath("Tonvale_Launcher"));
        QVERIFY(QFile::copy(E2e::playerProgram(), dir.filePath("Tonvale")));
        {
            QFile launcher(dir.filePath("Tonvale_Launcher"));
            QVERIFY(launcher.open(QIODevice::WriteOnly));
            launcher.write("#!/bin/sh\necho started > \"$(dirname \"$0\")/launcher-started\"\n");
            launcher.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        {
            // Keep the player's queries on this machine, at a closed port.
            QFile ini(dir.filePath("system.ini"));
            QVERIFY(ini.open(QIODevice::WriteOnly));
            ini.write("[System]\nHttpServer=http://127.0.0.1:9\nWebSocketServer=ws://127.0.0.1:9\n");
        }
        QProcess player;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("SDL_AUDIODRIVER", "disk");
        env.insert("SDL_DISKAUDIOFILE", "/dev/null");
        env.insert("TONVALE_DEVICE_STORE", dir.filePath("device.ini"));
        player.setProcessEnvironment(env);
        player.setProcessChannelMode(QProcess::MergedChannels);
        player.start(dir.filePath("Tonvale"), QStringList());
        QVERIFY(player.waitForStarted());
        const QString log = dir.filePath("logs/log.txt");
        if (killed) {
            QVERIFY(player.waitForFinished(20000));
            QCOMPARE(player.exitStatus(), QProcess::NormalExit);
            QCOMPARE(player.exitCode(), 255); // -1
            QVERIFY(waitFor([&] { return QFile::exists(dir.filePath("launcher-started")); }, 5000));
            QVERIFY(!QFile::exists(log));
        } else {
            QVERIFY2(waitFor([&] { return readFile(log).contains("Tonvale start"); }, 20000), player.readAll());
            QCOMPARE(player.state(), QProcess::Running);
            QVERIFY(!QFile::exists(dir.filePath("launcher-started")));
            player.kill();
            player.waitForFinished();
        }
        segment.detach();
    }

    // A launcher started while a player of its folder runs without one (the
    // autostart after the launcher was killed, or a player's call) watches
    // that player instead of starting a second: its exit code 0 ends the
    // launcher, anything else has it started again.
    void adoptsRunningPlayer_data()
    {
        QTest::addColumn<QByteArray>("plan");
        QTest::addColumn<int>("runs");
        QTest::addColumn<QByteArray>("firstRet");
        QTest::newRow("quits from its tray") << QByteArray("hold exit 0\n") << 1 << QByteArray("ret: 0");
        QTest::newRow("crashes") << QByteArray("hold crash\nexit 0\n") << 2 << QByteArray("ret: -1");
        QTest::newRow("ends with an error") << QByteArray("hold exit 5\nexit 0\n") << 2 << QByteArray("ret: 5");
    }

    void adoptsRunningPlayer()
    {
        QFETCH(QByteArray, plan);
        QFETCH(int, runs);
        QFETCH(QByteArray, firstRet);
        QTemporaryDir dir;
        prepare(dir, plan);
        // The player, running alone.
        QProcess running;
        running.start(dir.filePath("Tonvale"), QStringList());
        QVERIFY(running.waitForStarted());
        const QString playerLock = E2e::runtimeFolder() + QLatin1Char('/') + E2e::instanceKey(dir.path()) + ".lock";
        QVERIFY(waitFor([&] { return QFile::exists(playerLock); }, 5000));

        QProcess launcher;
        launcher.setProcessChannelMode(QProcess::MergedChannels);
        launcher.start(dir.filePath("Tonvale_Launcher"), QStringList());
        QVERIFY(launcher.waitForStarted());
        QByteArray output;
        const QByteArray adopted = "adopt player, pid: " + QByteArray::number(running.processId());
        QVERIFY2(waitFor(
                     [&] {
                         output += launcher.readAll();
                         return output.contains(adopted);
                     },
                     10000),
            output.constData());
        // No second player.
        QCOMPARE(countLines(dir.filePath("runs.txt")), 1);

        QFile(dir.filePath("release")).open(QIODevice::WriteOnly);
        QVERIFY(running.waitForFinished(10000));
        QVERIFY(launcher.waitForFinished(30000));
        output += launcher.readAll();
        QCOMPARE(launcher.exitCode(), 0);
        QCOMPARE(countLines(dir.filePath("runs.txt")), runs);
        QVERIFY2(output.contains(firstRet + "\n"), output.constData());
        QCOMPARE(output.count("ret:"), runs);
    }

    void backsOffWhenPlayerCannotStart()
    {
        QTemporaryDir dir;
        prepare(dir, QByteArray(), false);
        QProcess launcher;
        launcher.setProcessChannelMode(QProcess::MergedChannels);
        launcher.start(dir.filePath("Tonvale_Launcher"), QStringList());
        QVERIFY(launcher.waitForStarted());
        // 2 s before the first attempt, then pauses of 1, 2, 4 s: attempts at
        // about 2, 3, 5 and 9 s. Without a pause there would be thousands.
        QTest::qWait(6500);
        const QByteArray output = launcher.readAll();
        launcher.kill();
        launcher.waitForFinished();
        const int attempts = output.count("ret: -2");
        QVERIFY2(attempts >= 2 && attempts <= 4, output.constData());
    }
};

QTEST_GUILESS_MAIN(TestLauncher)
#include "tst_launcher.moc"
