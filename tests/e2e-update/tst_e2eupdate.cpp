// A self-update as a store PC lives it: the platform offers a signed installer
// of a newer player over the push channel, the running player stages and starts
// the updater, the updater downloads, checks and runs the installer into the
// player's own folder, and the player the launcher starts next is the new one.
// Then what must never install: the same or an older version, a package
// signed with another key, an Update.ini polyglot, a truncated download, an
// installer whose bytes are not the signed manifest's; each is refused with a
// warning and the old player plays on. Everything runs as separate processes
// from copies in a temporary folder.
#include "e2esupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <httplib.h>
#include <thread>

using E2e::readFile;
using E2e::waitFor;

// A failure inside a helper ends only the helper; the test stops there too.
#define RETURN_IF_FAILED()                                                                                             \
    do {                                                                                                               \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

namespace {

const QString kNextVersion = QStringLiteral("4.1.5");

// What is done to the offered package after it was signed.
enum class Tamper {
    None,
    AppendedAfterSigning, // the installer's bytes are not the manifest's
    Truncated, // the connection drops halfway through the installer
    Polyglot, // "Update.ini": an INI naming the attacker's key and a shell script
};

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
Q_DECLARE_METATYPE(Tamper)

class TestE2eUpdate : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void signedUpdateIsInstalled();
    void refusedUpdate_data();
    void refusedUpdate();

private:
    QString programDir() const { return _root->filePath(QStringLiteral("program")); }
    QString tmpDir() const { return _root->filePath(QStringLiteral("tmp")); }
    QString updatesDir() const { return _root->filePath(QStringLiteral("updates")); }
    QString runtimeDir() const { return _root->filePath(QStringLiteral("xdg/tonvale")); }
    QString updateLog() const { return runtimeDir() + QStringLiteral("/Update.txt"); }
    QString playerLog() const { return programDir() + QStringLiteral("/logs/log.txt"); }

    // A key pair; returns the base64 public key the updater's Update.ini takes.
    QString makeKey(const QString &name);
    // The newer player's installer with its signed manifest made by key for
    // version, and the platform's latest.json that offers it.
    void publishPackage(const QString &key, const QString &version = kNextVersion);
    void startPlatform();
    void startPlayer(const QString &trustedKey);
    // Waits until the player has asked the platform for tasks, binds it and
    // waits for its push channel.
    void bindPlayer();
    // The pid the player of that version logged at its start; 0 when none.
    qint64 playerPid(const QString &version) const;
    // Pushes 8227 with what the platform offers, or with this url and
    // version when given.
    void pushUpdate(const QString &url = QString(), const QString &version = QString());
    QJsonObject device() { return _admin.get(QStringLiteral("/admin/api/devices/") + _deviceId); }

    std::unique_ptr<QTemporaryDir> _root;
    QProcess _platform;
    QProcess _launcher;
    E2e::AdminApi _admin;
    QString _httpUrl;
    QString _gatewayUrl;
    QString _deviceId;
};

void TestE2eUpdate::init()
{
    _root = std::make_unique<QTemporaryDir>();
    QVERIFY(_root->isValid());
    for (const QString &dir : { programDir(), tmpDir(), updatesDir(), _root->filePath("xdg") })
        QVERIFY(QDir().mkpath(dir));
    QFile::setPermissions(_root->filePath("xdg"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY2(QFile::exists(TONVALE_NEXT_INSTALLER), "build the tonvale_next_installer target");
}

void TestE2eUpdate::cleanup()
{
    // The player leaves through its tray menu, so the launcher ends as well;
    // what does not end is killed, the launcher first.
    if (_launcher.state() != QProcess::NotRunning) {
        E2e::sendToPlayer(programDir(), _root->filePath("xdg"), QStringLiteral("{\"message\":\"tray-exit\"}"));
        if (!_launcher.waitForFinished(10000)) {
            _launcher.kill();
            _launcher.waitForFinished(5000);
        }
    }
    for (int round = 0; round < 3; ++round) {
        const QList<qint64> pids = E2e::processesIn(_root->path()).values();
        for (qint64 pid : pids)
            ::kill(pid_t(pid), SIGKILL);
        if (pids.isEmpty())
            break;
        QTest::qWait(200);
    }
    if (_platform.state() != QProcess::NotRunning) {
        _platform.terminate();
        if (!_platform.waitForFinished(5000))
            _platform.kill();
        _platform.waitForFinished(5000);
    }
    E2e::removeLauncherSegment(_root->filePath("xdg"));
    if (QTest::currentTestFailed()) {
        qWarning().noquote() << "Update.txt:\n" << readFile(updateLog());
        qWarning().noquote() << "player log (tail):\n" << readFile(playerLog()).right(6000);
        qWarning().noquote() << "platform output (tail):\n" << readFile(_root->filePath("platform.txt")).right(3000);
        _root->setAutoRemove(false);
        qWarning().noquote() << "kept" << _root->path();
    }
    _root.reset();
}

QString TestE2eUpdate::makeKey(const QString &name)
{
    const QString pem = _root->filePath(name + QStringLiteral(".pem"));
    QByteArray out;
    if (!run(QStringLiteral("openssl"), { "genpkey", "-algorithm", "ed25519", "-out", pem }))
        return QString();
    // The public key the way the signing script prints it.
    if (!run(QStringLiteral("sh"), { "-c", "openssl pkey -in \"$0\" -pubout -outform DER | tail -c 32 | base64", pem },
            &out))
        return QString();
    return QString::fromLatin1(out.trimmed());
}

void TestE2eUpdate::publishPackage(const QString &key, const QString &version)
{
    const QString installer = updatesDir() + QStringLiteral("/TonvaleSetup.run");
    QFile::remove(installer);
    QVERIFY(QFile::copy(TONVALE_NEXT_INSTALLER, installer));
    QVERIFY(run(QStringLiteral(TONVALE_SOURCE_DIR "/scripts/sign-installer.sh"),
        { installer, _root->filePath(key + QStringLiteral(".pem")), version }));
    QVERIFY(writeFile(updatesDir() + QStringLiteral("/latest.json"),
        QStringLiteral(R"({"file":"TonvaleSetup.run","version":"%1"})").arg(kNextVersion).toUtf8()));
}

void TestE2eUpdate::startPlatform()
{
    QString error;
    QVERIFY2(E2e::startDemoPlatform(_platform,
                 { "--state", _root->filePath("platform"), "--scenario",
                     TONVALE_SOURCE_DIR "/tests/e2e/e2e-scenario.json", "--no-speech", "--updates", updatesDir() },
                 _root->filePath("platform.txt"), &_httpUrl, &_gatewayUrl, &error),
        qPrintable(error));
    _admin.setBaseUrl(_httpUrl);
}

void TestE2eUpdate::startPlayer(const QString &trustedKey)
{
    QVERIFY(QFile::copy(E2e::playerProgram(), programDir() + QStringLiteral("/Tonvale")));
    QVERIFY(QFile::copy(E2e::launcherProgram(), programDir() + QStringLiteral("/Tonvale_Launcher")));
    QVERIFY(QFile::copy(E2e::updaterProgram(), programDir() + QStringLiteral("/Update")));
    QVERIFY(writeFile(programDir() + QStringLiteral("/system.ini"),
        QStringLiteral("[System]\nHttpServer=%1\nWebSocketServer=%2\nHttpRetryCount=2\nHttpRetryTime=1\n")
            .arg(_httpUrl, _gatewayUrl)
            .toUtf8()));
    QVERIFY(writeFile(programDir() + QStringLiteral("/Update.ini"),
        QStringLiteral("[Signature]\nPublicKey=%1\n").arg(trustedKey).toUtf8()));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("SDL_AUDIODRIVER", "disk");
    env.insert("SDL_DISKAUDIOFILE", "/dev/null");
    env.insert("TONVALE_DEVICE_STORE", _root->filePath("device.ini"));
    // The staging folder, Update.txt, the launcher's segment and the single
    // instance lock all live in the run-time folder.
    env.insert("TMPDIR", tmpDir());
    env.insert("XDG_RUNTIME_DIR", _root->filePath("xdg"));
    _launcher.setProcessEnvironment(env);
    _launcher.setWorkingDirectory(programDir());
    _launcher.setProgram(programDir() + QStringLiteral("/Tonvale_Launcher"));
    _launcher.setStandardOutputFile(_root->filePath("launcher.txt"));
    _launcher.setProcessChannelMode(QProcess::MergedChannels);
    _launcher.start();
    QVERIFY(_launcher.waitForStarted(5000));
    QVERIFY2(waitFor([this] { return playerPid(QStringLiteral("4.1.4")) != 0; }, 30000), "the player did not start");
}

qint64 TestE2eUpdate::playerPid(const QString &version) const
{
    return E2e::playerPid(QString::fromUtf8(readFile(playerLog())), version);
}

void TestE2eUpdate::bindPlayer()
{
    // A new device shows the register page and waits on its binding channel.
    QVERIFY2(waitFor(
                 [this] {
                     _deviceId
                         = E2e::newDeviceId(QString::fromUtf8(readFile(playerLog())), _root->filePath("device.ini"));
                     return !_deviceId.isEmpty() && device().value("bindingChannels").toInt() > 0;
                 },
                 30000),
        "the player never reached the platform");
    int status = 0;
    _admin.post(QStringLiteral("/admin/api/bind"), { { "deviceId", _deviceId }, { "storeId", 101 } }, &status);
    QCOMPARE(status, 200);
    QVERIFY2(waitFor([this] { return device().value("pushChannels").toInt() > 0; }, 30000),
        "the player opened no push channel");
}

void TestE2eUpdate::pushUpdate(const QString &url, const QString &version)
{
    QJsonObject request { { "deviceId", _deviceId }, { "msgType", "8227" } };
    if (url.isEmpty()) {
        const QJsonObject offer = _admin.get(QStringLiteral("/admin/api/update"));
        QCOMPARE(offer.value("version").toString(), kNextVersion);
        QVERIFY(offer.value("signature").toBool());
    } else {
        request.insert("url", url);
        request.insert("version", version);
    }
    int status = 0;
    const QJsonObject pushed = _admin.post(QStringLiteral("/admin/api/push"), request, &status);
    QCOMPARE(status, 200);
    QCOMPARE(pushed.value("delivered").toInt(), 1);
}

void TestE2eUpdate::signedUpdateIsInstalled()
{
    QElapsedTimer clock;
    clock.start();
    const QString key = makeKey(QStringLiteral("test-key"));
    QVERIFY(!key.isEmpty());
    publishPackage(QStringLiteral("test-key"));
    RETURN_IF_FAILED();
    startPlatform();
    RETURN_IF_FAILED();
    startPlayer(key);
    RETURN_IF_FAILED();
    bindPlayer();
    RETURN_IF_FAILED();
    const qint64 oldPid = playerPid(QStringLiteral("4.1.4"));
    qInfo() << "player 4.1.4 bound after" << clock.elapsed() << "ms";

    pushUpdate();
    RETURN_IF_FAILED();
    const qint64 pushedAt = clock.elapsed();
    // The updater runs from its staging copy; the manifest it checked says
    // what is installed over what.
    QVERIFY2(waitFor([this] { return readFile(updateLog()).contains("exit code 0"); }, 60000), "no install");
    QCOMPARE(readFile(programDir() + QStringLiteral("/update-pending.json")),
        QByteArray(R"({"from":"4.1.4","to":"4.1.5"})"));
    QCOMPARE(readFile(programDir() + QStringLiteral("/previous/Tonvale")), readFile(E2e::playerProgram()));
    qInfo() << "installed" << clock.elapsed() - pushedAt << "ms after the push";
    QVERIFY(readFile(playerLog()).contains("start update,version:"));
    QVERIFY(QFile::exists(runtimeDir() + QStringLiteral("/TonvaleUpdate/Update")));
    QVERIFY(!QFile::exists(runtimeDir() + QStringLiteral("/TonvaleUpdate/Update.ini")));
    const QByteArray updateLines = readFile(updateLog());
    QVERIFY(updateLines.contains(_httpUrl.toUtf8() + "/updates/TonvaleSetup.run"));
    QVERIFY(!updateLines.contains("update refused"));
    QVERIFY(updateLines.contains("update manifest accepted: version 4.1.5 file TonvaleSetup.run"));

    // The installer replaced the programs in the running player's folder.
    const QString nextDir = QFileInfo(QStringLiteral(TONVALE_NEXT_INSTALLER)).absolutePath() + QStringLiteral("/..");
    QCOMPARE(readFile(programDir() + QStringLiteral("/Tonvale")), readFile(nextDir + QStringLiteral("/Tonvale")));
    QCOMPARE(readFile(programDir() + QStringLiteral("/Update")), readFile(E2e::updaterProgram()));
    // The updater ends by itself a second after the install.
    QVERIFY(waitFor([this] { return E2e::processesIn(runtimeDir()).isEmpty(); }, 10000));
    // The old player sees its program file replaced and ends in order; the
    // launcher starts the new file at once.
    QVERIFY2(waitFor([this] { return playerPid(kNextVersion) != 0; }, 30000), "the new player did not start");
    QVERIFY(readFile(playerLog()).contains("program replaced, restarting into the new version"));
    QVERIFY(playerPid(kNextVersion) != oldPid);
    qInfo() << "player" << kNextVersion << "running" << clock.elapsed() - pushedAt << "ms after the push";
    // It tells the platform its version.
    QVERIFY2(
        waitFor(
            [this] { return device().value("config").toObject().value("deviceVersion").toString() == kNextVersion; },
            30000),
        QJsonDocument(device()).toJson().constData());
    qInfo() << "platform saw version" << kNextVersion << clock.elapsed() - pushedAt << "ms after the push";
}

void TestE2eUpdate::refusedUpdate_data()
{
    QTest::addColumn<QString>("version"); // the version the signed manifest names
    QTest::addColumn<QString>("signer"); // whose key signed it
    QTest::addColumn<Tamper>("tamper");
    QTest::addColumn<QString>("warning"); // in Update.txt
    const QString notNewer = QStringLiteral("update refused: version %1 is not newer than the installed version 4.1.4");
    const QString untrusted = QStringLiteral("update refused: the manifest is not signed by the trusted key");
    QTest::newRow("same version again") << "4.1.4"
                                        << "trusted" << Tamper::None << notNewer.arg("4.1.4");
    QTest::newRow("older signed version") << "4.1.3"
                                          << "trusted" << Tamper::None << notNewer.arg("4.1.3");
    QTest::newRow("signed with another key") << kNextVersion << "other" << Tamper::None << untrusted;
    QTest::newRow("URL ending in Update.ini: INI and shell script polyglot")
        << kNextVersion << "other" << Tamper::Polyglot << untrusted;
    QTest::newRow("truncated download") << kNextVersion << "trusted" << Tamper::Truncated
                                        << QStringLiteral("download failed, 4");
    QTest::newRow("manifest sha256 does not match")
        << kNextVersion << "trusted" << Tamper::AppendedAfterSigning
        << QStringLiteral("update refused: the installer's sha256 does not match the signed manifest");
}

void TestE2eUpdate::refusedUpdate()
{
    QFETCH(QString, version);
    QFETCH(QString, signer);
    QFETCH(Tamper, tamper);
    QFETCH(QString, warning);
    const QString trusted = makeKey(QStringLiteral("trusted"));
    const QString other = makeKey(QStringLiteral("other"));
    QVERIFY(!trusted.isEmpty() && !other.isEmpty());
    publishPackage(signer, version);
    RETURN_IF_FAILED();
    const QString marker = _root->filePath(QStringLiteral("polyglot-ran"));
    QString file = QStringLiteral("TonvaleSetup.run");
    if (tamper == Tamper::Polyglot) {
        // Served as Update.ini: once it were saved under that name beside the
        // updater, it would name the attacker's key and then run.
        file = QStringLiteral("Update.ini");
        const QString polyglot = updatesDir() + QLatin1Char('/') + file;
        QVERIFY(writeFile(
            polyglot, QStringLiteral("[Signature]\nPublicKey=%1\ntouch '%2'; exit 0\n").arg(other, marker).toUtf8()));
        QVERIFY(run(QStringLiteral(TONVALE_SOURCE_DIR "/scripts/sign-installer.sh"),
            { polyglot, _root->filePath(QStringLiteral("other.pem")), kNextVersion }));
    }
    if (tamper == Tamper::AppendedAfterSigning) {
        QFile installer(updatesDir() + QStringLiteral("/TonvaleSetup.run"));
        QVERIFY(installer.open(QIODevice::Append));
        installer.write("\n# appended after signing\n");
    }

    // A truncated download needs a server that drops the connection halfway:
    // one of the test's own, serving the signed manifest as published.
    httplib::Server cutting;
    std::thread cuttingThread;
    QString url;
    if (tamper == Tamper::Truncated) {
        const std::string manifest
            = readFile(updatesDir() + QStringLiteral("/TonvaleSetup.run.manifest")).toStdString();
        const std::string signature
            = readFile(updatesDir() + QStringLiteral("/TonvaleSetup.run.manifest.sig")).toStdString();
        const auto installer
            = std::make_shared<QByteArray>(readFile(updatesDir() + QStringLiteral("/TonvaleSetup.run")));
        cutting.Get("/updates/TonvaleSetup.run.manifest", [manifest](const httplib::Request &, httplib::Response &res) {
            res.set_content(manifest, "application/json");
        });
        cutting.Get(
            "/updates/TonvaleSetup.run.manifest.sig", [signature](const httplib::Request &, httplib::Response &res) {
                res.set_content(signature, "application/octet-stream");
            });
        cutting.Get("/updates/TonvaleSetup.run", [installer](const httplib::Request &, httplib::Response &res) {
            res.set_content_provider(size_t(installer->size()), "application/octet-stream",
                [installer](size_t offset, size_t, httplib::DataSink &sink) {
                    if (offset > 0)
                        return false; // the connection drops after the first half
                    sink.write(installer->constData(), size_t(installer->size() / 2));
                    return true;
                });
        });
        const int port = cutting.bind_to_any_port("127.0.0.1");
        QVERIFY(port > 0);
        cuttingThread = std::thread([&cutting] { cutting.listen_after_bind(); });
        url = QStringLiteral("http://127.0.0.1:%1/updates/TonvaleSetup.run").arg(port);
    }
    const auto stopCutting = qScopeGuard([&] {
        cutting.stop();
        if (cuttingThread.joinable())
            cuttingThread.join();
    });

    startPlatform();
    RETURN_IF_FAILED();
    if (url.isEmpty())
        url = _httpUrl + QStringLiteral("/updates/") + file;
    startPlayer(trusted);
    RETURN_IF_FAILED();
    bindPlayer();
    RETURN_IF_FAILED();
    const qint64 pid = playerPid(QStringLiteral("4.1.4"));
    const QByteArray programBefore = readFile(programDir() + QStringLiteral("/Tonvale"));
    const QByteArray iniBefore = readFile(programDir() + QStringLiteral("/Update.ini"));

    // The push always claims a newer version: the version that counts is
    // the signed manifest's.
    pushUpdate(url, kNextVersion);
    RETURN_IF_FAILED();
    QVERIFY2(waitFor([this] { return readFile(updateLog()).contains("Download failed"); }, 60000),
        "the updater did not refuse the update");
    const QByteArray updateLines = readFile(updateLog());
    QVERIFY2(updateLines.contains(warning.toUtf8()), updateLines.constData());
    QVERIFY(readFile(playerLog()).contains("start update,version:"));
    QVERIFY(!updateLines.contains("exit code"));
    // Nothing ran, nothing was kept or promised, nothing downloaded stays.
    QVERIFY(!QFile::exists(marker));
    QCOMPARE(readFile(programDir() + QStringLiteral("/Tonvale")), programBefore);
    QCOMPARE(readFile(programDir() + QStringLiteral("/Update.ini")), iniBefore);
    QVERIFY(!QFile::exists(programDir() + QStringLiteral("/update-pending.json")));
    QCOMPARE(QDir(runtimeDir()).entryList({ QStringLiteral("update-*") }, QDir::AllEntries), QStringList());
    QCOMPARE(QDir(runtimeDir() + QStringLiteral("/TonvaleUpdate")).entryList(QDir::Files),
        QStringList({ QStringLiteral("Update") }));
    // The old player plays on, still on the platform's push channel.
    QCOMPARE(::kill(pid_t(pid), 0), 0);
    QCOMPARE(playerPid(QStringLiteral("4.1.4")), pid);
    QCOMPARE(playerPid(kNextVersion), qint64(0));
    QVERIFY(device().value("pushChannels").toInt() > 0);
}

QTEST_GUILESS_MAIN(TestE2eUpdate)
#include "tst_e2eupdate.moc"
