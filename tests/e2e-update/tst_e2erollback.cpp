// End to end: a new version that does not play is taken back, one that plays
// stays. The program
// folder is left as the updater leaves it after installing "4.1.5" over
// "4.1.4": update-pending.json, the old programs in previous/, and a new
// player that either ends at once or hangs without ever playing (small
// stand-ins for a broken build). The launcher watches these first starts,
// puts the old programs back, lists the version as failed and starts the old
// player, which plays. The platform then offers that version again, the
// next build's installer properly signed: the player hands it to the updater,
// which refuses it, and the old player plays on. A good new player (the next
// build) plays, says so, and the kept copy goes. Launcher, players, updater
// and the demo platform run as separate processes from copies in a temporary
// folder.
#include "e2esupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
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

// The files an install replaces and a rollback puts back.
const char *const kProgramFiles[] = { "Tonvale", "Tonvale_Launcher", "Update", "Update.ini" };

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Runs a command to its end; its output on failure goes to the test log.
bool run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool ok
        = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    const QByteArray out = process.readAll();
    if (!ok)
        qWarning().noquote() << program << arguments.join(QLatin1Char(' ')) << "failed:" << out;
    if (output)
        *output = out;
    return ok;
}
} // namespace

class TestE2eRollback : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    QProcess _platform;
    QString _httpUrl;
    QString _gatewayUrl;
    E2e::AdminApi _admin;
    // The key the program folders' Update.ini trusts (base64), which signed
    // the package the platform offers.
    QString _trustedKey;

    // One row's folder, launcher and files.
    std::unique_ptr<QTemporaryDir> _row;
    QString _prog;
    QProcess _launcher;

    QString log() const { return QString::fromUtf8(readFile(_prog + "/logs/log.txt")); }
    QString launcherOutput() const { return QString::fromUtf8(readFile(_row->filePath("launcher.txt"))); }
    QByteArray updateLog() const { return readFile(_row->filePath("xdg/tonvale/Update.txt")); }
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

    // The next build's installer (4.1.5) in the platform's update folder,
    // signed with a new key, and the latest.json that offers it. Returns the
    // key's public half (base64) for Update.ini; empty on failure.
    QString publishNextBuild(const QString &updates)
    {
        const QString pem = _dir.filePath("update-key.pem");
        const QString installer = updates + "/TonvaleSetup.run";
        QByteArray signing;
        if (!QFile::copy(TONVALE_NEXT_INSTALLER, installer)
            || !run("openssl", { "genpkey", "-algorithm", "ed25519", "-out", pem })
            || !run(TONVALE_SOURCE_DIR "/scripts/sign-installer.sh", { installer, pem, "4.1.5" }, &signing)
            || !writeFile(updates + "/latest.json", R"({"file":"TonvaleSetup.run","version":"4.1.5"})"))
            return QString();
        static const QRegularExpression publicKey(
            QStringLiteral("^public key: (\\S+)$"), QRegularExpression::MultilineOption);
        return publicKey.match(QString::fromUtf8(signing)).captured(1);
    }

    // Pushes the platform's offer (8227) to the player of this row once it
    // is on the push channel. Its device identifier depends on the machine
    // (and is the same in every row), so it is the one device on a push
    // channel, the one whose beginning the player logged when it connected.
    void pushOffer()
    {
        static const QRegularExpression connectLine(QStringLiteral("webSocket connect:\\S*[?&]deviceId=(\\w+)\\*"));
        QString deviceId;
        QVERIFY2(waitFor(
                     [&] {
                         const QString shown = connectLine.match(log()).captured(1);
                         QStringList online;
                         const QJsonArray devices = _admin.request("/admin/api/devices", nullptr).array();
                         for (const QJsonValue &device : devices)
                             if (device.toObject().value("pushChannels").toInt() > 0)
                                 online << device.toObject().value("deviceId").toString();
                         deviceId = online.size() == 1 ? online.first() : QString();
                         return !shown.isEmpty() && deviceId.startsWith(shown);
                     },
                     30000),
            "the player opened no push channel");
        const QJsonObject offer = _admin.get("/admin/api/update");
        QCOMPARE(offer.value("version").toString(), QString("4.1.5"));
        QVERIFY(offer.value("signature").toBool());
        int status = 0;
        const QJsonObject pushed
            = _admin.post("/admin/api/push", { { "deviceId", deviceId }, { "msgType", "8227" } }, &status);
        QCOMPARE(status, 200);
        QCOMPARE(pushed.value("delivered").toInt(), 1);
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
        QVERIFY(
            writeFile(_prog + "/Update.ini", QStringLiteral("[Signature]\nPublicKey=%1\n").arg(_trustedKey).toUtf8()));
        const QString previous = _prog + "/previous";
        QVERIFY(QDir().mkpath(previous));
        for (const char *name : kProgramFiles)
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
        const QString updates = _dir.filePath("updates");
        QVERIFY(QDir().mkpath(updates));
        _trustedKey = publishNextBuild(updates);
        QVERIFY2(!_trustedKey.isEmpty(), "the next build's installer could not be signed");
        QString error;
        QVERIFY2(
            E2e::startDemoPlatform(_platform,
                { "--state", _dir.filePath("platform"), "--scenario", TONVALE_SOURCE_DIR "/tests/e2e/e2e-scenario.json",
                    "--no-speech", "--auto-bind", "--updates", updates },
                _dir.filePath("platform.txt"), &_httpUrl, &_gatewayUrl, &error),
            qPrintable(error));
        _admin.setBaseUrl(_httpUrl);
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
            qWarning().noquote() << "Update.txt:\n" << updateLog();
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
        const qint64 player = players().first();
        QCOMPARE(player, E2e::playerPid(log(), "4.1.4"));

        // The platform offers the same version again, signed with the key
        // Update.ini trusts: only the rollback's list keeps it out.
        QMap<QString, QByteArray> programs;
        for (const char *name : kProgramFiles)
            programs.insert(name, readFile(_prog + "/" + name));
        const QByteArray failed = readFile(_prog + "/update-failed.json");
        pushOffer();
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(waitFor([&] { return updateLog().contains("Download failed"); }, 60000),
            "the updater did not refuse the update");
        const QByteArray updateLines = updateLog();
        QVERIFY2(updateLines.contains("update refused: version 4.1.5 was rolled back before (update-failed.json)"),
            updateLines.constData());
        QVERIFY(!updateLines.contains("exit code"));
        QVERIFY(log().contains("start update,version:"));
        qInfo() << "offered again and refused" << clock.elapsed() << "ms after the launcher's start";
        // Nothing installed, kept or promised; the list as it was.
        for (auto it = programs.cbegin(); it != programs.cend(); ++it)
            QVERIFY2(readFile(_prog + "/" + it.key()) == it.value(), qPrintable(it.key()));
        QVERIFY(readFile(_prog + "/Tonvale") == oldPlayer);
        QVERIFY(!QFile::exists(_prog + "/update-pending.json"));
        QVERIFY(!QFile::exists(_prog + "/previous"));
        QCOMPARE(readFile(_prog + "/update-failed.json"), failed);
        // The same launcher and player of 4.1.4 play on; 4.1.5 never started.
        QCOMPARE(launchers(), QList<qint64> { _launcher.processId() });
        QCOMPARE(players(), QList<qint64> { player });
        QCOMPARE(E2e::playerPid(log(), "4.1.4"), player);
        QCOMPARE(E2e::playerPid(log(), "4.1.5"), qint64(0));
        QVERIFY(playingOld());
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
