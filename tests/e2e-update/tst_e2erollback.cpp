// End to end: a new version that does not play is taken back, one that plays
// stays. The program
// folder is left as the updater leaves it after installing "4.1.5" over
// "4.1.4": update-pending.json, the old programs in previous/, and a new
// player that either ends at once or hangs without ever playing (small
// stand-ins for a broken build). The launcher watches these first starts,
// puts the old programs back, lists the version as failed and starts the old
// player, which plays. A good new player (the next build) plays, says so, and
// the kept copy goes. Launcher, players and the demo platform run as
// separate processes from copies in a temporary folder.
#include "e2esupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>

using E2e::readFile;
using E2e::waitFor;

namespace {
// What the rollback promises: music from the previous version within this
// after the failed start.
const int kMusicWithinMs = 60000;
// The launcher gives a new version this long to start well.
const int kHealthyWithinMs = 90000;

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
} // namespace

class TestE2eRollback : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    QProcess _platform;
    QString _httpUrl;
    QString _gatewayUrl;

    // One row's folder, launcher and files.
    std::unique_ptr<QTemporaryDir> _row;
    QString _prog;
    QProcess _launcher;

    QString log() const { return QString::fromUtf8(readFile(_prog + "/logs/log.txt")); }
    QString launcherOutput() const { return QString::fromUtf8(readFile(_row->filePath("launcher.txt"))); }
    // Also programs whose file the rollback replaced while they ran.
    QList<qint64> launchers() const { return E2e::processesIn(_prog).values("Tonvale_Launcher"); }
    QList<qint64> players() const { return E2e::processesIn(_prog).values("Tonvale"); }

    bool playingOld() const
    {
        const QString text = log();
        const int start = text.indexOf("Tonvale start, version \"4.1.4\"");
        return start >= 0 && text.indexOf("current play : ", start) > start
            && E2e::audioIsNotSilence(_row->filePath("audio.raw"));
    }

    // A fresh program folder as the updater leaves it after installing
    // newPlayer over the player of this build: the old programs in
    // previous/, update-pending.json from 4.1.4 to 4.1.5.
    void installOver(const QByteArray &newPlayer)
    {
        _row = std::make_unique<QTemporaryDir>();
        QVERIFY(_row->isValid());
        _prog = E2e::makeProgramFolder(_row->path());
        QVERIFY(!_prog.isEmpty());
        E2e::pointPlayerAt(_prog, _httpUrl, _gatewayUrl);
        QVERIFY(QFile::copy(E2e::updaterProgram(), _prog + "/Update"));
        const QString previous = _prog + "/previous";
        QVERIFY(QDir().mkpath(previous));
        for (const char *name : { "Tonvale", "Tonvale_Launcher", "Update" })
            QVERIFY(QFile::copy(_prog + "/" + name, previous + "/" + name));
        QVERIFY(writeFile(_prog + "/update-pending.json", R"({"from":"4.1.4","to":"4.1.5"})"));
        QVERIFY(QFile::remove(_prog + "/Tonvale"));
        QVERIFY(writeFile(_prog + "/Tonvale", newPlayer));
        QVERIFY(QFile::setPermissions(_prog + "/Tonvale", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void startLauncher()
    {
        QProcessEnvironment env = E2e::playerEnvironment(_row->path());
        env.insert("TONVALE_TEST_WAIT_SCALE", "0.02");
        _launcher.setProcessEnvironment(env);
        _launcher.setWorkingDirectory(_prog);
        _launcher.setStandardOutputFile(_row->filePath("launcher.txt"));
        _launcher.setProcessChannelMode(QProcess::MergedChannels);
        _launcher.start(_prog + "/Tonvale_Launcher", QStringList());
        QVERIFY(_launcher.waitForStarted());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        QString error;
        QVERIFY2(E2e::startDemoPlatform(_platform,
                     { "--state", _dir.filePath("platform"), "--scenario",
                         TONVALE_SOURCE_DIR "/tests/e2e/e2e-scenario.json", "--no-speech", "--auto-bind" },
                     _dir.filePath("platform.txt"), &_httpUrl, &_gatewayUrl, &error),
            qPrintable(error));
    }

    void cleanupTestCase()
    {
        _platform.terminate();
        if (!_platform.waitForFinished(10000)) {
            _platform.kill();
            _platform.waitForFinished();
        }
    }

    void cleanup()
    {
        if (!_row)
            return;
        for (int round = 0; round < 3; ++round) {
            const QList<qint64> pids = E2e::processesIn(_row->path()).values();
            for (qint64 pid : pids)
                ::kill(pid_t(pid), SIGKILL);
            if (pids.isEmpty())
                break;
            waitFor([&] { return E2e::processesIn(_row->path()).isEmpty(); }, 2000);
        }
        _launcher.waitForFinished(5000);
        E2e::removeLauncherSegment(_row->filePath("xdg"));
        if (QTest::currentTestFailed()) {
            qWarning().noquote() << "launcher output:\n" << launcherOutput().right(4000);
            qWarning().noquote() << "player log (tail):\n" << log().right(4000);
            _row->setAutoRemove(false);
            qWarning().noquote() << "kept" << _row->path();
        }
        _row.reset();
    }

    void badVersionIsRolledBack_data()
    {
        QTest::addColumn<QByteArray>("badPlayer");
        QTest::addColumn<int>("failedWithinMs");
        // Three exits in a row, with the launcher's first pauses between.
        QTest::newRow("exits at once") << QByteArray("#!/bin/sh\nexit 1\n") << 30000;
        // Runs, never beats, never plays: ended when its time is up.
        QTest::newRow("hangs without playing")
            << QByteArray("#!/bin/sh\nexec sleep 100000\n") << kHealthyWithinMs + 30000;
    }

    void badVersionIsRolledBack()
    {
        QFETCH(QByteArray, badPlayer);
        QFETCH(int, failedWithinMs);
        const QByteArray oldPlayer = readFile(E2e::playerProgram());
        installOver(badPlayer);
        if (QTest::currentTestFailed())
            return;
        QElapsedTimer clock;
        clock.start();
        startLauncher();
        if (QTest::currentTestFailed())
            return;

        QVERIFY2(waitFor([&] { return launcherOutput().contains("update to 4.1.5 failed, rolled back to 4.1.4"); },
                     failedWithinMs),
            qPrintable(launcherOutput()));
        const qint64 failedAt = clock.elapsed();
        qInfo() << "rolled back" << failedAt << "ms after the launcher's start";
        // The bookkeeping: the version refused from now on, the watch over,
        // the old programs in place.
        QCOMPARE(QJsonDocument::fromJson(readFile(_prog + "/update-failed.json")).object().value("versions").toArray(),
            QJsonArray { "4.1.5" });
        QVERIFY(!QFile::exists(_prog + "/update-pending.json"));
        QVERIFY(!QFile::exists(_prog + "/previous"));
        QVERIFY(readFile(_prog + "/Tonvale") == oldPlayer);

        QVERIFY2(waitFor([&] { return playingOld(); }, kMusicWithinMs), qPrintable(log().right(3000)));
        qInfo() << "music from 4.1.4" << clock.elapsed() - failedAt << "ms after the rollback," << clock.elapsed()
                << "ms after the launcher's start";
        // One launcher, one player: the stand-in is gone.
        QVERIFY(waitFor([&] { return launchers().size() == 1 && players().size() == 1; }, 5000));
        QCOMPARE(launchers().first(), _launcher.processId());
        QCOMPARE(players().first(), E2e::playerPid(log(), "4.1.4"));
    }

    // The next build plays: the launcher takes its word (healthy, as 4.1.5),
    // the kept copy and the pending file go, nothing is listed as failed.
    void goodVersionStays()
    {
        const QByteArray nextPlayer = readFile(TONVALE_NEXT_PLAYER);
        QVERIFY(!nextPlayer.isEmpty());
        installOver(nextPlayer);
        if (QTest::currentTestFailed())
            return;
        startLauncher();
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(waitFor([&] { return launcherOutput().contains("update to 4.1.5 healthy"); }, 60000),
            qPrintable(launcherOutput() + "\n" + log().right(3000)));
        QVERIFY(!QFile::exists(_prog + "/previous"));
        QVERIFY(!QFile::exists(_prog + "/update-pending.json"));
        QVERIFY(!QFile::exists(_prog + "/update-failed.json"));
        QVERIFY(readFile(_prog + "/Tonvale") == nextPlayer);
        QVERIFY(E2e::playerPid(log(), "4.1.5") > 0);
        QCOMPARE(E2e::playerPid(log(), "4.1.4"), qint64(0));
        QCOMPARE(players().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestE2eRollback)
#include "tst_e2erollback.moc"
