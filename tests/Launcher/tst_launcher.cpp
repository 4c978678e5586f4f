#include "Util/launchersegment.h"
#include "e2esupport.h"
#include "playersegment.h"
#include "watchdog.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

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

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// What a watchdog run in this process logs.
QMutex g_logMutex;
QStringList g_log;
void collectLog(QtMsgType, const QMessageLogContext &, const QString &message)
{
    QMutexLocker locker(&g_logMutex);
    g_log << message;
    std::fprintf(stderr, "%s\n", qPrintable(message));
}
QString collectedLog()
{
    QMutexLocker locker(&g_logMutex);
    return g_log.join(QLatin1Char('\n'));
}

// The durations of an in-process watchdog, shortened. The hung time stays
// well above any stall a loaded machine gives a stand-in that beats every
// 100 ms: such a stand-in must never be taken for a hung one.
Watchdog::Options shortOptions()
{
    Watchdog::Options options;
    options.checkIntervalMs = 100;
    options.hungAfterMs = 4000;
    options.stopGraceMs = 500;
    options.updateHealthyWithinMs = 4000;
    return options;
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
        // Room for the player's pid, heartbeat, health and version.
        QCOMPARE(segment.size(), PlayerSegment::kSize);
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

    // What the player writes into the launcher's segment is what the
    // launcher reads; a player that claims it after another one takes it
    // over.
    void segmentLayoutRoundTrip_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("beats");
        QTest::addColumn<bool>("healthy");
        QTest::addColumn<QString>("readVersion");
        QTest::newRow("started, no beat yet") << "4.1.4" << 0 << false << "4.1.4";
        QTest::newRow("beating, not healthy") << "4.1.5" << 3 << false << "4.1.5";
        QTest::newRow("healthy") << "10.20.30.40" << 7 << true << "10.20.30.40";
        QTest::newRow("version cut to the room there is")
            << "1.2.3-a-very-long-build-suffix-of-forty" << 1 << true << "1.2.3-a-very-long-build-suffix-";
        QTest::newRow("no version") << "" << 1 << false << "";
    }

    void segmentLayoutRoundTrip()
    {
        QFETCH(QString, version);
        QFETCH(int, beats);
        QFETCH(bool, healthy);
        QFETCH(QString, readVersion);
        QCOMPARE(LauncherSegment::kSize, PlayerSegment::kSize);
        const QString key = Watchdog::segmentKey(E2e::runtimeFolder());
        PlayerSegment launcher;
        QVERIFY(launcher.open(key));
        QVERIFY(launcher.hasLayout());
        QCOMPARE(launcher.read().pid, qint64(0));

        LauncherSegment player;
        QVERIFY(player.attach(key));
        QVERIFY(player.canBeat());
        player.claim(4242, version);
        for (int i = 0; i < beats; ++i)
            player.beat();
        if (healthy)
            player.setHealthy();
        PlayerSegment::State state = launcher.read();
        QCOMPARE(state.pid, qint64(4242));
        QCOMPARE(state.beats, quint64(beats));
        QCOMPARE(state.healthy, healthy);
        QCOMPARE(state.version, readVersion);

        // The next player: none of the first one's beats or health are its.
        LauncherSegment next;
        QVERIFY(next.attach(key));
        next.claim(4343, QStringLiteral("4.1.6"));
        player.beat();
        player.setHealthy();
        state = launcher.read();
        QCOMPARE(state.pid, qint64(4343));
        QCOMPARE(state.beats, quint64(0));
        QVERIFY(!state.healthy);
        QCOMPARE(state.version, QStringLiteral("4.1.6"));
        next.detach();
        player.detach();
        launcher.close();
    }

    // A segment an older launcher made (1 byte) takes no heartbeat: the
    // player does not beat into it; a launcher makes it anew with the
    // layout once nobody holds it.
    void olderSegmentTakesNoBeat()
    {
        const QString key = Watchdog::segmentKey(E2e::runtimeFolder());
        QSharedMemory older;
        older.setNativeKey(key);
        QVERIFY(older.create(1));
        LauncherSegment player;
        QVERIFY(player.attach(key));
        QVERIFY(!player.canBeat());
        player.claim(4242, QStringLiteral("4.1.4"));
        player.beat();
        QCOMPARE(older.size(), 1);
        QCOMPARE(*static_cast<const char *>(older.constData()), '\0');
        {
            // Held by that player: the launcher keeps it, without a layout.
            PlayerSegment launcher;
            QVERIFY(launcher.open(key));
            QVERIFY(!launcher.hasLayout());
            QCOMPARE(launcher.read().pid, qint64(0));
        }
        player.detach();
        older.detach();
        PlayerSegment launcher;
        QVERIFY(launcher.open(key));
        QVERIFY(launcher.hasLayout());
        launcher.close();
    }

    // A player that has beaten and then stops for the hung time is ended and
    // started again, whether the launcher started it or adopted it; one
    // that never beats (an older version) or keeps beating is left alone.
    void hungPlayerIsKilled_data()
    {
        QTest::addColumn<QByteArray>("plan");
        QTest::addColumn<bool>("adopted");
        QTest::addColumn<int>("runs");
        QTest::addColumn<bool>("killed");
        QTest::newRow("beats, then stops") << QByteArray("beat 3 hang\nexit 0\n") << false << 2 << true;
        QTest::newRow("adopted, beats, then stops") << QByteArray("lock beat 3 hang\nexit 0\n") << true << 2 << true;
        QTest::newRow("never beats") << QByteArray("sleep 6000 exit 0\n") << false << 1 << false;
        QTest::newRow("adopted, never beats") << QByteArray("lock sleep 6000 exit 0\n") << true << 1 << false;
        QTest::newRow("keeps beating") << QByteArray("beat 70 exit 0\n") << false << 1 << false;
    }

    void hungPlayerIsKilled()
    {
        QFETCH(QByteArray, plan);
        QFETCH(bool, adopted);
        QFETCH(int, runs);
        QFETCH(bool, killed);
        QTemporaryDir dir;
        prepare(dir, plan);
        qInstallMessageHandler(collectLog);
        g_log.clear();
        Watchdog watchdog(dir.filePath("Tonvale"), dir.path(), E2e::runtimeFolder(), shortOptions());
        QVERIFY(watchdog.guard());
        QProcess running;
        if (adopted) {
            // The player, running alone, its lock taken.
            running.start(dir.filePath("Tonvale"), QStringList());
            QVERIFY(running.waitForStarted());
            // Only looked at: trying the lock while the player takes it
            // would make the player find it taken.
            const QString playerLock = E2e::runtimeFolder() + QLatin1Char('/') + E2e::instanceKey(dir.path()) + ".lock";
            QVERIFY(waitFor([&] { return QFile::exists(playerLock); }, 5000));
            QCOMPARE(running.state(), QProcess::Running);
        }
        QElapsedTimer clock;
        clock.start();
        watchdog.run();
        qInstallMessageHandler(nullptr);
        const QString log = collectedLog();
        QCOMPARE(countLines(dir.filePath("runs.txt")), runs);
        QVERIFY2(log.contains("player hung, killed") == killed, qPrintable(log));
        if (adopted) {
            QVERIFY(log.contains(QStringLiteral("adopt player, pid: %1").arg(running.processId())));
            QVERIFY(running.waitForFinished(5000));
        }
    }

    // The first starts of a new version: it stays when it starts well in
    // time; otherwise the programs kept before the install are put back (a
    // program-folder install) or the root update service is asked to (a
    // package install), and the version is listed as failed.
    //
    // Each row waits for the event it is about. Where the player turns
    // healthy or exits, the deadline for health is only a guard, far beyond
    // any start (the pauses between the exits alone take seconds). Where the
    // deadline is the event, the stand-in keeps beating until the watchdog
    // acts (ends it, or asks the update service for the old package), so a
    // slow machine cannot have it end on its own first. No row here is about
    // hangs: a stand-in held up by the load is never taken for a hung one.
    void newVersionIsRolledBack_data()
    {
        QTest::addColumn<QByteArray>("plan");
        QTest::addColumn<bool>("package");
        QTest::addColumn<int>("healthyWithinMs");
        QTest::addColumn<int>("runs");
        QTest::addColumn<bool>("rolledBack");
        QTest::addColumn<bool>("windowOver"); // a package install's, of the root service
        const int guard = 60000;
        const int deadline = 4000;
        QTest::newRow("healthy in time") << QByteArray("version 4.1.5 beat 2 healthy beat 5 exit 0\n") << false << guard
                                         << 1 << false << false;
        QTest::newRow("healthy as another version")
            << QByteArray("version 4.1.4 beat 2 healthy beat until never\nexit 0\n") << false << deadline << 2 << true
            << false;
        QTest::newRow("beats, never healthy")
            << QByteArray("version 4.1.5 beat until never\nexit 0\n") << false << deadline << 2 << true << false;
        QTest::newRow("hangs without a beat")
            << QByteArray("hang\nexit 0\n") << false << deadline << 2 << true << false;
        QTest::newRow("3 abnormal exits")
            << QByteArray("exit 5\ncrash\nexit 255\nexit 0\n") << false << guard << 4 << true << false;
        QTest::newRow("an exit 3 is not abnormal")
            << QByteArray("exit 5\nexit 3\nexit 5\nversion 4.1.5 healthy beat 3 exit 0\n") << false << guard << 4
            << false << false;
        // The watchdog leaves a package's player running: this one ends
        // once the request for the old package is there.
        QTest::newRow("package, never healthy")
            << QByteArray("version 4.1.5 beat until ../../../var/lib/tonvale/updates/rollback.json exit 0\n") << true
            << deadline << 1 << true << false;
        QTest::newRow("package, 3 abnormal exits")
            << QByteArray("exit 5\nexit 5\nexit 5\nexit 0\n") << true << guard << 4 << true << false;
        QTest::newRow("package, healthy in time")
            << QByteArray("version 4.1.5 healthy beat 5 exit 0\n") << true << guard << 1 << false << false;
        // The service's window for a rollback is over: the update stands
        // and nothing is watched, although the player is never healthy
        // within the deadline.
        QTest::newRow("package, the service's window is over")
            << QByteArray("version 4.1.5 beat 80 exit 0\n") << true << deadline << 1 << false << true;
    }

    void newVersionIsRolledBack()
    {
        QFETCH(QByteArray, plan);
        QFETCH(bool, package);
        QFETCH(int, healthyWithinMs);
        QFETCH(int, runs);
        QFETCH(bool, rolledBack);
        QFETCH(bool, windowOver);
        QTemporaryDir root;
        // A package install runs root's programs from <root>/usr/lib/tonvale
        // and keeps the state in <root>/var/lib/tonvale.
        const QString prog = package ? root.filePath("usr/lib/tonvale") : root.path();
        const QString state = package ? root.filePath("var/lib/tonvale") : root.path();
        QVERIFY(QDir().mkpath(prog) && QDir().mkpath(state));
        QVERIFY(QFile::copy(TONVALE_TEST_BIN_DIR "/fake_player", prog + "/Tonvale"));
        QVERIFY(writeFile(prog + "/plan.txt", plan));
        QVERIFY(writeFile(prog + "/Update", "new updater"));
        // A package install: the root update service's record in its own
        // folder, with the end of its window for a rollback.
        const QString records = root.filePath("var/lib/tonvale-update");
        const QByteArray pendingRecord
            = QStringLiteral(R"({"from":"4.1.4","to":"4.1.5","installedAt":%1,"rollbackUntil":%2})")
                  .arg(QDateTime::currentSecsSinceEpoch() - 60)
                  .arg(QDateTime::currentSecsSinceEpoch() + (windowOver ? -1 : 600))
                  .toUtf8();
        if (package) {
            QVERIFY(QDir().mkpath(records));
            QVERIFY(writeFile(records + "/update-pending.json", pendingRecord));
            // Nobody but its owner can write it, like root's.
            QVERIFY(QFile::setPermissions(records,
                QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                    | QFile::ReadOther | QFile::ExeOther));
            QVERIFY(QFile::setPermissions(records + "/update-pending.json",
                QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        } else {
            QVERIFY(writeFile(state + "/update-pending.json", R"({"from":"4.1.4","to":"4.1.5"})"));
        }
        if (!package) {
            // As the updater keeps them before the install.
            QVERIFY(QDir().mkpath(state + "/previous"));
            QVERIFY(QFile::copy(TONVALE_TEST_BIN_DIR "/fake_player", state + "/previous/Tonvale"));
            QVERIFY(writeFile(state + "/previous/Update", "old updater"));
            QFile::setPermissions(state + "/previous/Update", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qInstallMessageHandler(collectLog);
        g_log.clear();
        Watchdog::Options options = shortOptions();
        options.updateHealthyWithinMs = healthyWithinMs;
        options.hungAfterMs = 60000;
        Watchdog watchdog(prog + "/Tonvale", prog, E2e::runtimeFolder(), options);
        QVERIFY(watchdog.guard());
        watchdog.run();
        qInstallMessageHandler(nullptr);
        const QString log = collectedLog();

        QCOMPARE(countLines(prog + "/runs.txt"), runs);
        // The watch is over either way. The service's record is root's to
        // change: the launcher leaves it as it is, and writes no record of
        // its own.
        QVERIFY(!QFile::exists(state + "/update-pending.json"));
        if (package) {
            QCOMPARE(readFile(records + "/update-pending.json"), pendingRecord);
            QCOMPARE(QDir(records).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                QStringList { "update-pending.json" });
            QVERIFY(!QFile::exists(state + "/update-failed.json"));
        }
        QVERIFY(!QFile::exists(state + "/previous"));
        const QJsonArray failed
            = QJsonDocument::fromJson(readFile(state + "/update-failed.json")).object().value("versions").toArray();
        if (windowOver) {
            QVERIFY2(!log.contains("update to 4.1.5"), qPrintable(log));
            QVERIFY(!QFile::exists(state + "/updates/rollback.json"));
            return;
        }
        if (!rolledBack) {
            QVERIFY2(log.contains("update to 4.1.5 healthy"), qPrintable(log));
            QVERIFY(!QFile::exists(state + "/update-failed.json"));
            QVERIFY(!QFile::exists(state + "/updates/rollback.json"));
            QCOMPARE(readFile(prog + "/Update"), QByteArray("new updater"));
            return;
        }
        QVERIFY2(!log.contains("healthy"), qPrintable(log));
        if (package) {
            QVERIFY2(log.contains("update to 4.1.5 failed, asked the update service to roll back to 4.1.4"),
                qPrintable(log));
            QCOMPARE(QJsonDocument::fromJson(readFile(state + "/updates/rollback.json")).object(),
                QJsonObject({ { "failed", "4.1.5" } }));
            QCOMPARE(readFile(prog + "/Update"), QByteArray("new updater"));
        } else {
            QCOMPARE(failed, QJsonArray { "4.1.5" });
            QVERIFY2(log.contains("update to 4.1.5 failed, rolled back to 4.1.4"), qPrintable(log));
            QVERIFY(!QFile::exists(state + "/updates/rollback.json"));
            QCOMPARE(readFile(prog + "/Update"), QByteArray("old updater"));
            QVERIFY(QFileInfo(prog + "/Update").isExecutable());
            QVERIFY(QFileInfo(prog + "/Tonvale").isExecutable());
        }
    }

    // Another account made segments of mode 0666, looking like a launcher's
    // with no pid, under the first 300 keys ftok can give on the run-time
    // folder's device, and (to be certain whatever the inodes) under the
    // keys of the first key files: neither the launcher nor the player uses
    // one of them, the player's beats reach the launcher, the strangers'
    // segments stay as they were, and a player that beats is not killed as
    // hung.
    void squattedSegmentsAreNeverUsed()
    {
        if (::geteuid() != 0)
            QSKIP("needs root, to run the squatter as another account with setpriv");
        const QString runtime = E2e::runtimeFolder();
        const QString key = Watchdog::segmentKey(runtime);
        struct stat folder;
        QVERIFY(::stat(QFile::encodeName(runtime).constData(), &folder) == 0);
        QStringList keys;
        for (unsigned inode = 1; inode <= 300; ++inode)
            keys << QString::number(key_t((inode & 0xffff) | ((folder.st_dev & 0xff) << 16) | (key_t('Q') << 24)));
        QList<key_t> keyFileKeys;
        for (int index = 0; index < 3; ++index) {
            // QSharedMemory keeps a key file that is there.
            const QByteArray file = QFile::encodeName(PlayerSegment::candidateKey(key, index));
            QVERIFY(writeFile(QString::fromLocal8Bit(file), QByteArray()));
            keyFileKeys << ::ftok(file.constData(), 'Q');
            keys << QString::number(keyFileKeys.last());
        }
        // The squatter, as another account, from a folder it can read.
        QTemporaryDir tools;
        QVERIFY(QFile::setPermissions(
            tools.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
        QVERIFY(QFile::copy(TONVALE_TEST_BIN_DIR "/squat_segments", tools.filePath("squat_segments")));
        QProcess squatter;
        squatter.setProcessChannelMode(QProcess::MergedChannels);
        squatter.start("setpriv",
            QStringList { "--reuid=4242", "--regid=4242", "--clear-groups", tools.filePath("squat_segments") } + keys);
        QVERIFY(squatter.waitForFinished(30000));
        const QByteArray said = squatter.readAll();
        QVERIFY2(squatter.exitCode() == 0 && said.startsWith("squatted "), said.constData());

        qInstallMessageHandler(collectLog);
        g_log.clear();
        {
            PlayerSegment launcher;
            QVERIFY(launcher.open(key));
            QVERIFY(launcher.hasLayout());
            LauncherSegment player;
            QVERIFY(player.attach(key));
            QVERIFY(player.canBeat());
            player.claim(4343, QStringLiteral("4.1.4"));
            player.beat();
            player.beat();
            const PlayerSegment::State state = launcher.read();
            QCOMPARE(state.pid, qint64(4343));
            QCOMPARE(state.beats, quint64(2));
            player.detach();
            launcher.close();
        }
        QVERIFY2(collectedLog().contains("is not ours"), qPrintable(collectedLog()));
        // The strangers' segments: still theirs, untouched.
        for (const key_t squatted : keyFileKeys) {
            const int id = ::shmget(squatted, 0, 0);
            QVERIFY(id >= 0);
            struct shmid_ds info;
            QVERIFY(::shmctl(id, IPC_STAT, &info) == 0);
            QCOMPARE(int(info.shm_perm.uid), 4242);
            const auto *words = static_cast<const quint32 *>(::shmat(id, nullptr, SHM_RDONLY));
            QVERIFY(words != reinterpret_cast<const quint32 *>(-1));
            QCOMPARE(words[2], quint32(0)); // no pid
            QCOMPARE(words[4], quint32(0x5155415a)); // the marker, no beat
            ::shmdt(words);
        }

        // A whole run: the player beats through the test, nobody kills it.
        QTemporaryDir dir;
        prepare(dir, QByteArray("beat 70 exit 0\n"));
        g_log.clear();
        Watchdog watchdog(dir.filePath("Tonvale"), dir.path(), runtime, shortOptions());
        QVERIFY(watchdog.guard());
        watchdog.run();
        qInstallMessageHandler(nullptr);
        const QString log = collectedLog();
        QCOMPARE(countLines(dir.filePath("runs.txt")), 1);
        QVERIFY2(!log.contains("player hung, killed"), qPrintable(log));
        QVERIFY2(!log.contains("cannot make the launcher's segment"), qPrintable(log));
    }

    void backsOffWhenPlayerCannotStart()
    {
        QTemporaryDir dir;
        prepare(dir, QByteArray(), false);
        QProcess launcher;
        launcher.setProcessChannelMode(QProcess::MergedChannels);
        launcher.start(dir.filePath("Tonvale_Launcher"), QStringList());
        QVERIFY(launcher.waitForStarted());
        // 2 s before the first attempt, then pauses of 1, 2, 4, 8 s: attempts
        // at about 2, 3, 5, 9 and 17 s. Without a pause there would be
        // thousands by the time the third is seen.
        QByteArray output;
        const bool third = waitFor(
            [&] {
                output += launcher.readAll();
                return output.count("ret: -2") >= 3;
            },
            60000);
        launcher.kill();
        launcher.waitForFinished();
        output += launcher.readAll();
        QVERIFY2(third, output.constData());
        // A fifth attempt would need this test held up for 12 s after the
        // third.
        const int attempts = output.count("ret: -2");
        QVERIFY2(attempts <= 4, output.constData());
    }
};

QTEST_GUILESS_MAIN(TestLauncher)
#include "tst_launcher.moc"
