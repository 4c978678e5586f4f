// The player ends in order: the services stop in reverse order and every
// thread they started is joined, in the test process and in the real program
// stopped by SIGTERM while it plays from the local demo platform.
#include "App/application.h"
#include "Settings/settings.h"
#include "WebSocketContorller/websocketcontorller.h"
#include "e2esupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/types.h>

using E2e::readFile;
using E2e::waitFor;

namespace {
int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// Lines a winding-down program must never print.
const char *const kShutdownWarnings[] = {
    "QThread: Destroyed while thread is still running",
    "QBasicTimer",
    "Timers cannot be stopped from another thread",
    "QObject::killTimer",
    "QObject::startTimer",
    "QSocketNotifier",
    "Cannot send events to objects owned by a different thread",
};
} // namespace

class TestShutdown : public QObject
{
    Q_OBJECT

private slots:
    // Made, started, asked for its tasks (nobody answers) and destroyed: the
    // process has the threads it had before.
    void applicationJoinsEveryThread()
    {
        QTemporaryDir dir;
        qputenv("TONVALE_DEVICE_STORE", dir.filePath("device.ini").toUtf8());
        {
            QSettings ini(dir.filePath("system.ini"), QSettings::IniFormat);
            ini.setValue("System/HttpServer", "http://127.0.0.1:9");
            ini.setValue("System/WebSocketServer", "ws://127.0.0.1:9");
            ini.setValue("System/HttpRetryCount", 1);
            ini.setValue("System/HttpRetryTime", 0);
            ini.setValue("System/DownloadFilePath", dir.filePath("music"));
        }
        const int before = threadCount();
        for (int round = 0; round < 2; ++round) {
            Application::Options options;
            options.programDir = dir.path();
            options.statusIntervalMs = 50;
            options.httpWaitScale = 0.001;
            auto app = std::make_unique<Application>(options);
            app->start();
            QVERIFY(threadCount() > before);
            // The device counts as bound, so the push channel starts too.
            app->settings().setRegistered(true);
            app->pushChannel().start();
            QTest::qWait(0);
            app.reset();
            QTRY_COMPARE(threadCount(), before);
        }
    }

    // SIGTERM while a song plays: the event loop ends, the services wind
    // down and the program exits with 128 + 15 without a warning.
    void sigtermEndsInOrder()
    {
        QTemporaryDir dir;
        const QString prog = dir.filePath("prog");
        QVERIFY(QDir().mkpath(prog));
        QVERIFY(QFile::copy(TONVALE_BIN_DIR "/Tonvale", prog + "/Tonvale"));

        QProcess platform;
        QString httpUrl;
        QString gatewayUrl;
        QString error;
        QVERIFY2(E2e::startDemoPlatform(platform,
                     { "--state", dir.filePath("state"), "--scenario",
                         TONVALE_SOURCE_DIR "/tools/demoplatform/scenarios/demo.json", "--no-speech", "--auto-bind" },
                     dir.filePath("platform.txt"), &httpUrl, &gatewayUrl, &error),
            qPrintable(error));
        {
            QSettings ini(prog + "/system.ini", QSettings::IniFormat);
            ini.setValue("System/HttpServer", httpUrl);
            ini.setValue("System/WebSocketServer", gatewayUrl);
            ini.setValue("System/HttpRetryCount", 2);
            ini.setValue("System/HttpRetryTime", 1);
        }

        // The launcher's segment and lock, held by this test: the player runs
        // under them as it would under the launcher.
        E2e::LauncherStandIn launcher(prog);
        QVERIFY2(launcher.error().isEmpty(), qPrintable(launcher.error()));

        QProcess player;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("TONVALE_DEVICE_STORE", dir.filePath("device.ini"));
        env.insert("SDL_AUDIODRIVER", "disk");
        env.insert("SDL_DISKAUDIOFILE", dir.filePath("audio.raw"));
        player.setProcessEnvironment(env);
        player.setWorkingDirectory(prog);
        player.setProcessChannelMode(QProcess::MergedChannels);
        player.start(prog + "/Tonvale", QStringList());
        QVERIFY(player.waitForStarted());
        const QString log = prog + "/logs/log.txt";
        // Bound at once, tasks fetched, songs downloaded, one playing.
        const bool playing = waitFor([&] { return QFileInfo(dir.filePath("audio.raw")).size() > 100000; }, 90000);
        if (!playing) {
            player.kill();
            player.waitForFinished();
            QFAIL(qPrintable("no song played:\n" + QString::fromUtf8(readFile(log).right(3000))));
        }

        ::kill(pid_t(player.processId()), SIGTERM);
        QVERIFY(player.waitForFinished(30000));
        const QString output = QString::fromLocal8Bit(player.readAll());
        platform.terminate();
        platform.waitForFinished(10000);

        QCOMPARE(player.exitStatus(), QProcess::NormalExit);
        QCOMPARE(player.exitCode(), 128 + SIGTERM);
        const QString text = QString::fromUtf8(readFile(log));
        QVERIFY2(text.contains("stop signal 15"), qPrintable(text.right(2000)));
        QVERIFY2(text.contains("Tonvale exit: 143"), qPrintable(text.right(2000)));
        for (const char *warning : kShutdownWarnings) {
            QVERIFY2(!output.contains(QLatin1String(warning)), qPrintable(output.right(3000)));
            QVERIFY2(!text.contains(QLatin1String(warning)), qPrintable(text.right(3000)));
        }
    }
};

QTEST_MAIN(TestShutdown)
#include "tst_shutdown.moc"
