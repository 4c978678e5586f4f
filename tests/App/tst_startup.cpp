// Starts the real player program as separate processes, each from its own
// copy in a temporary folder. Runs in an IPC namespace and temporary folder of
// its own (tonvale_add_test ISOLATED): the launcher segment it creates and
// checks is no other test's.
#include "e2esupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QTest>

using E2e::readFile;
using E2e::waitFor;

class TestStartup : public QObject
{
    Q_OBJECT

private:
    void preparePlayer(QTemporaryDir &dir)
    {
        QVERIFY(QFile::copy(E2e::playerProgram(), dir.filePath("Tonvale")));
        // The player asks the platform for its tasks at once: keep it on this
        // machine, at a port nobody listens on.
        QFile ini(dir.filePath("system.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[System]\nHttpServer=http://127.0.0.1:9\nWebSocketServer=ws://127.0.0.1:9\n");
    }

    void configure(QProcess &process, QTemporaryDir &dir)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // No sound output of this machine: nothing here listens to it.
        env.insert("SDL_AUDIODRIVER", "disk");
        env.insert("SDL_DISKAUDIOFILE", "/dev/null");
        env.insert("TONVALE_DEVICE_STORE", dir.filePath("device.ini"));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(dir.path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setProgram(dir.filePath("Tonvale"));
    }

    // Starts a player and waits until it has logged its start (the
    // start-up count-th time in this folder's log).
    bool startAndWaitForLog(QProcess &process, QTemporaryDir &dir, int count = 1)
    {
        configure(process, dir);
        process.start();
        const QString log = dir.filePath("logs/log.txt");
        return process.waitForStarted()
            && waitFor([&]() { return readFile(log).count("Tonvale start") == count; }, 15000);
    }

private slots:
    void init() { E2e::removeLauncherSegment(); }
    void cleanup() { E2e::removeLauncherSegment(); }

    void withoutLauncherStartsItAndExits()
    {
        QTemporaryDir dir;
        preparePlayer(dir);
        // Stand-in launcher: records that it was started.
        const QString launcher = dir.filePath("Tonvale_Launcher");
        {
            QFile file(launcher);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\necho started > \"$(dirname \"$0\")/launcher-started\"\n");
        }
        QFile::setPermissions(launcher, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        QProcess player;
        configure(player, dir);
        player.start();
        QVERIFY(player.waitForFinished(20000));
        QCOMPARE(player.exitStatus(), QProcess::NormalExit);
        QCOMPARE(player.exitCode(), 255); // -1
        QVERIFY(waitFor([&]() { return QFile::exists(dir.filePath("launcher-started")); }, 5000));
        // It never creates the segment itself, and has not set up logging.
        QSharedMemory segment;
        segment.setNativeKey(E2e::runtimeFolder() + QStringLiteral("/TonvaleLauncher"));
        QVERIFY(!segment.attach());
        QVERIFY(!QFile::exists(dir.filePath("logs/log.txt")));
    }

    void secondInstanceHandsOverAndExits()
    {
        QTemporaryDir dir;
        preparePlayer(dir);
        E2e::LauncherStandIn launcher(dir.path());
        QVERIFY2(launcher.error().isEmpty(), qPrintable(launcher.error()));

        QProcess first;
        QVERIFY(startAndWaitForLog(first, dir));
        const QString log = dir.filePath("logs/log.txt");

        QProcess second;
        configure(second, dir);
        second.start();
        QVERIFY(second.waitForFinished(15000));
        // "Another player runs": a launcher that started this one ends only
        // when it is not the one watching the running player.
        QCOMPARE(second.exitCode(), 3);
        QVERIFY(waitFor([&]() { return readFile(log).contains("SingleApplication msg:"); }, 5000));
        QVERIFY2(readFile(log).contains(R"({\"message\":\"show\"})"), readFile(log).constData());
        // The second process never got as far as logging.
        QCOMPARE(readFile(log).count("Tonvale start"), 1);
        QCOMPARE(first.state(), QProcess::Running);

        first.kill();
        first.waitForFinished();
    }

    void twoQuickStartsLeaveOnePlayer()
    {
        QTemporaryDir dir;
        preparePlayer(dir);
        E2e::LauncherStandIn launcher(dir.path());
        QVERIFY2(launcher.error().isEmpty(), qPrintable(launcher.error()));
        QProcess a;
        QProcess b;
        configure(a, dir);
        configure(b, dir);
        a.start();
        b.start();
        QVERIFY(a.waitForStarted() && b.waitForStarted());
        QVERIFY(
            waitFor([&]() { return a.state() == QProcess::NotRunning || b.state() == QProcess::NotRunning; }, 15000));
        QTest::qWait(1000);
        QProcess &ended = a.state() == QProcess::NotRunning ? a : b;
        QProcess &running = a.state() == QProcess::NotRunning ? b : a;
        QCOMPARE(ended.exitCode(), 3);
        QCOMPARE(running.state(), QProcess::Running);
        running.kill();
        running.waitForFinished();
    }

    void crashedPlayerLockIsTakenOver()
    {
        QTemporaryDir dir;
        preparePlayer(dir);
        E2e::LauncherStandIn launcher(dir.path());
        QVERIFY2(launcher.error().isEmpty(), qPrintable(launcher.error()));
        QProcess first;
        QVERIFY(startAndWaitForLog(first, dir));
        first.kill(); // leaves its lock file and socket behind
        first.waitForFinished();

        QProcess next;
        QVERIFY(startAndWaitForLog(next, dir, 2));
        QCOMPARE(next.state(), QProcess::Running);
        next.kill();
        next.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
