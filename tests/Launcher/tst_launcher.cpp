#include "e2esupport.h"
#include "watchdog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QTest>

namespace {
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
        Watchdog watchdog(QStringLiteral("/nonexistent"));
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
        QTest::newRow("unbound (-1), then quit") << QByteArray("exit 255\nexit 3\nexit 0\n") << 3;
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
        QSharedMemory segment(QStringLiteral("TonvaleLauncher"));
        QTRY_VERIFY_WITH_TIMEOUT(segment.isAttached() || segment.attach(), 5000);
        QCOMPARE(segment.size(), 1);
        segment.detach();
        QVERIFY(launcher.waitForFinished(30000));
        QCOMPARE(launcher.exitCode(), 0);
        QVERIFY(!QSharedMemory(QStringLiteral("TonvaleLauncher")).attach());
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
