// End to end: a bound, fully cached player whose state on disk was damaged
// (a power cut during a write, a bad sector, a disk gone read-only) plays from
// its cache, keeps its identifier and binding, says what it found in the log
// and is not restarted by its launcher; with the platform reachable and not.
//
// One device is bound and cached once; every row runs a copy of its program
// folder and device store, damaged as the row says, under the real launcher.
#include "TaskDocuments/taskcachefile.h"
#include "e2esupport.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

namespace {
using E2e::readFile;
using E2e::waitFor;

// A port nothing listens on: connections are refused at once, as with a
// platform whose port is closed.
const char kClosedHttp[] = "http://127.0.0.1:1";
const char kClosedGateway[] = "ws://127.0.0.1:1";

enum class Damage {
    StoreGarbage,
    StoreEmpty,
    StoreUnreadable,
    StoreUnwritable,
    SystemIniGarbage,
    TaskCacheTruncated,
    TaskCacheGarbage,
};

QByteArray garbage()
{
    // What a bad sector leaves: binary, no line of it an INI or JSON line.
    QByteArray bytes;
    for (int i = 0; i < 700; ++i)
        bytes.append(static_cast<char>((i * 37 + 11) % 256));
    return bytes;
}

QDateTime logTime(const QString &text, int at)
{
    const int start = text.lastIndexOf('\n', at) + 1;
    return QDateTime::fromString(text.mid(start + 1, 23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}
} // namespace

Q_DECLARE_METATYPE(Damage)

class TestEndToEndDamage : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    QProcess _platform;
    QString _httpUrl;
    QString _gatewayUrl;
    QString _deviceId;
    E2e::AdminApi _admin;
    // The bound, cached device every row starts from.
    QString _base;
    int _rows = 0;

    QJsonObject device() { return _admin.get("/admin/api/devices/" + _deviceId); }
    int requestCount() { return device().value("requests").toArray().size(); }

    static QString prog(const QString &root) { return root + "/prog"; }
    static QString store(const QString &root) { return root + "/store/device.ini"; }
    static QString copy(const QString &root) { return prog(root) + "/device_copy.json"; }
    static QString logOf(const QString &root) { return QString::fromUtf8(readFile(prog(root) + "/logs/log.txt")); }

    QProcessEnvironment environment(const QString &root, bool reachable) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("SDL_AUDIODRIVER", "disk");
        env.insert("SDL_DISKAUDIOFILE", root + "/audio.raw");
        env.insert("TONVALE_DEVICE_STORE", store(root));
        env.insert("TMPDIR", root + "/tmp");
        env.insert("XDG_RUNTIME_DIR", _dir.filePath("xdg"));
        // Without system.ini the player falls back to the built-in platform:
        // in a test, the one this row can or cannot reach, never the real one.
        env.insert("TONVALE_TEST_DEFAULT_HTTP_SERVER", reachable ? _httpUrl : QString(kClosedHttp));
        env.insert("TONVALE_TEST_DEFAULT_WS_SERVER", reachable ? _gatewayUrl : QString(kClosedGateway));
        return env;
    }

    // Starts the launcher from root's program folder; readOnlyStore: in a
    // mount namespace of its own where the device store is mounted read-only
    // (the one way a write truly fails for root: permissions do not stop it).
    bool startLauncher(QProcess &launcher, const QString &root, bool reachable, bool readOnlyStore)
    {
        launcher.setProcessEnvironment(environment(root, reachable));
        launcher.setWorkingDirectory(prog(root));
        launcher.setProcessChannelMode(QProcess::MergedChannels);
        if (readOnlyStore) {
            launcher.start("unshare",
                { "--mount", "--propagation", "private", "sh", "-c", "mount --bind -o ro \"$0\" \"$0\" && exec \"$1\"",
                    store(root), prog(root) + "/Tonvale_Launcher" });
        } else {
            launcher.start(prog(root) + "/Tonvale_Launcher", QStringList());
        }
        return launcher.waitForStarted();
    }

    bool stopLauncher(QProcess &launcher, const QString &root)
    {
        if (launcher.state() == QProcess::NotRunning)
            return true;
        E2e::sendToPlayer(prog(root), _dir.filePath("xdg"), "{\"message\":\"tray-exit\"}");
        if (launcher.waitForFinished(15000))
            return true;
        if (const qint64 pid = E2e::playerPid(logOf(root)))
            ::kill(pid_t(pid), SIGKILL);
        launcher.kill();
        launcher.waitForFinished();
        return false;
    }

    static QJsonObject copyValues(const QString &root)
    {
        return QJsonDocument::fromJson(readFile(copy(root))).object().value("store").toObject();
    }

    bool musicComplete(const QString &root) const
    {
        for (const char *name : { "5001.wav", "5002.flac", "5003.mp3", "6001.wav" }) {
            const QString id = QString::fromLatin1(name).section('.', 0, 0);
            const QFileInfo source(_dir.filePath("state/media/") + name);
            const QFileInfo file(prog(root) + "/music/" + id);
            if (!file.exists() || file.size() != source.size())
                return false;
        }
        return true;
    }

    static void applyDamage(Damage what, const QString &root)
    {
        const auto overwrite = [](const QString &path, const QByteArray &bytes) {
            QFile file(path);
            QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
            QCOMPARE(file.write(bytes), qint64(bytes.size()));
        };
        const QString taskCache = TaskCacheFile::newPath(prog(root));
        switch (what) {
        case Damage::StoreGarbage:
            overwrite(store(root), garbage());
            break;
        case Damage::StoreEmpty:
            overwrite(store(root), QByteArray());
            break;
        case Damage::StoreUnreadable:
            // A folder where the file belongs: no one reads it as a file, root
            // neither.
            QVERIFY(QFile::remove(store(root)));
            QVERIFY(QDir().mkpath(store(root)));
            break;
        case Damage::StoreUnwritable:
            break; // mounted read-only when the launcher starts
        case Damage::SystemIniGarbage:
            overwrite(prog(root) + "/system.ini", garbage());
            break;
        case Damage::TaskCacheTruncated: {
            const QByteArray whole = readFile(taskCache);
            QVERIFY(whole.size() > 100);
            overwrite(taskCache, whole.left(whole.size() / 2));
            break;
        }
        case Damage::TaskCacheGarbage:
            overwrite(taskCache, garbage());
            break;
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _dir.setAutoRemove(qEnvironmentVariableIsEmpty("TONVALE_E2E_KEEP"));
        qInfo() << "test folder" << _dir.path();
        E2e::removeLauncherSegment();
        _base = _dir.filePath("base");
        for (const QString &sub :
            { _dir.filePath("state"), _dir.filePath("xdg"), prog(_base), _base + "/tmp", _base + "/store" })
            QVERIFY(QDir().mkpath(sub));
        QFile::setPermissions(_dir.filePath("xdg"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(QFile::copy(E2e::playerProgram(), prog(_base) + "/Tonvale"));
        QVERIFY(QFile::copy(E2e::launcherProgram(), prog(_base) + "/Tonvale_Launcher"));
        QString error;
        QVERIFY2(E2e::startDemoPlatform(_platform,
                     { "--state", _dir.filePath("state"), "--scenario", TONVALE_TEST_DATA_DIR "/e2e-scenario.json",
                         "--no-speech" },
                     _dir.filePath("platform.txt"), &_httpUrl, &_gatewayUrl, &error),
            qPrintable(error));
        _admin.setBaseUrl(_httpUrl);
        QVERIFY(waitFor([&] { return _admin.get("/admin/api/scenario").contains("stores"); }, 30000));
        E2e::pointPlayerAt(prog(_base), _httpUrl, _gatewayUrl);

        // One device, bound and with everything on disk: the task documents,
        // the songs, the device store and its copy.
        QProcess launcher;
        QVERIFY(startLauncher(launcher, _base, true, false));
        QVERIFY2(waitFor([&] { return logOf(_base).contains("device not registered, register page shown"); }, 30000),
            qPrintable(logOf(_base)));
        _deviceId = E2e::newDeviceId(logOf(_base), store(_base));
        QVERIFY(!_deviceId.isEmpty());
        QVERIFY(waitFor([&] { return device().value("bindingChannels").toInt() >= 1; }, 10000));
        int status = 0;
        _admin.post("/admin/api/bind", { { "deviceId", _deviceId }, { "storeId", 101 } }, &status);
        QCOMPARE(status, 200);
        QVERIFY2(waitFor([&] { return logOf(_base).contains("current play : "); }, 30000), qPrintable(logOf(_base)));
        QVERIFY(waitFor([&] { return musicComplete(_base); }, 30000));
        QVERIFY(waitFor(
            [&] {
                return QFile::exists(TaskCacheFile::newPath(prog(_base)))
                    && QFile::exists(TaskCacheFile::dayPath(prog(_base), QDate::currentDate()))
                    && copyValues(_base).value("Registered").toVariant().toBool()
                    && copyValues(_base).value("UUID").toString() == _deviceId;
            },
            15000));
        QVERIFY(stopLauncher(launcher, _base));
        QCOMPARE(QSettings(store(_base), QSettings::IniFormat).value("UUID").toString(), _deviceId);
        QVERIFY(QSettings(store(_base), QSettings::IniFormat).value("Registered").toBool());
        QDir(prog(_base) + "/logs").removeRecursively();
    }

    void cleanupTestCase()
    {
        _platform.terminate();
        if (!_platform.waitForFinished(10000)) {
            _platform.kill();
            _platform.waitForFinished();
        }
        E2e::removeLauncherSegment();
        E2e::removeLauncherSegment(_dir.filePath("xdg"));
    }

    void damagedState_data()
    {
        QTest::addColumn<Damage>("damage");
        QTest::addColumn<bool>("reachable");
        // What the log must say about it.
        QTest::addColumn<QString>("warning");
        const struct
        {
            const char *name;
            Damage damage;
            const char *warning;
        } rows[] = {
            { "store garbage", Damage::StoreGarbage,
                "device store <store> cannot be parsed, set aside as <store>.corrupt, restored from the copy" },
            { "store empty", Damage::StoreEmpty, "device store <store> is empty, restored from the copy" },
            { "store unreadable", Damage::StoreUnreadable,
                "device store <store> cannot be read, the device state of the copy" },
            { "store unwritable", Damage::StoreUnwritable,
                "device store <store> cannot be written, the device state is kept in memory" },
            { "system.ini garbage", Damage::SystemIniGarbage,
                "system.ini cannot be parsed, set aside as <prog>/system.ini.corrupt, the built-in defaults are used" },
            { "task_new.json truncated", Damage::TaskCacheTruncated,
                "task_new.json cannot be parsed, set aside as <prog>/task_new.json.corrupt, task_new_" },
            { "task_new.json garbage", Damage::TaskCacheGarbage,
                "task_new.json cannot be parsed, set aside as <prog>/task_new.json.corrupt, task_new_" },
        };
        for (const auto &row : rows) {
            for (const bool reachable : { true, false }) {
                QTest::addRow("%s, platform %s", row.name, reachable ? "reachable" : "unreachable")
                    << row.damage << reachable << QString::fromLatin1(row.warning);
            }
        }
    }

    void damagedState()
    {
        QFETCH(Damage, damage);
        QFETCH(bool, reachable);
        QFETCH(QString, warning);

        // Short: the player's single-instance socket lives below it, and a
        // socket's path has a small limit.
        const QString root = _dir.filePath(QStringLiteral("r%1").arg(++_rows));
        QCOMPARE(QProcess::execute("cp", { "-a", _base, root }), 0);
        if (!reachable)
            E2e::pointPlayerAt(prog(root), kClosedHttp, kClosedGateway);
        applyDamage(damage, root);
        if (QTest::currentTestFailed())
            return;
        warning.replace("<store>", store(root)).replace("<prog>", prog(root));
        const int requestsBefore = reachable ? requestCount() : 0;

        QProcess launcher;
        // Whatever the checks find, nothing of this row outlives it.
        const auto stop = qScopeGuard([&] { stopLauncher(launcher, root); });
        QVERIFY(startLauncher(launcher, root, reachable, damage == Damage::StoreUnwritable));
        const auto log = [&] { return logOf(root); };
        const bool played = waitFor([&] { return log().contains("current play : "); }, 30000);
        if (damage == Damage::StoreUnwritable && log().isEmpty() && launcher.state() == QProcess::NotRunning)
            QSKIP(qPrintable("no mount namespace for a read-only store: " + launcher.readAll()));
        QVERIFY2(played, qPrintable(log()));

        // From the cache: in force before the task query goes out, so that
        // nothing waits for the platform's answer.
        QString text = log();
        const int start = text.indexOf("Tonvale start");
        const int first = text.indexOf("current play : ");
        QVERIFY(start >= 0);
        const int inForce = text.indexOf("task document on disk in force until the platform answers", start);
        const int query = text.indexOf("post data: QDate", start);
        QVERIFY2(inForce > start && (query < 0 || inForce < query), qPrintable(text));
        const qint64 firstSoundMs = logTime(text, start).msecsTo(logTime(text, first));
        qInfo().noquote() << QTest::currentDataTag() << "first sound" << firstSoundMs << "ms after start";
        QVERIFY2(text.contains(warning), qPrintable(warning + "\n---\n" + text));

        // The same device, still bound: the platform hears from it under its
        // identifier, and no new one is made.
        if (reachable) {
            QVERIFY2(waitFor([&] { return log().contains("Use New MAC"); }, 15000), qPrintable(log()));
            QVERIFY(waitFor([&] { return requestCount() > requestsBefore; }, 15000));
            QVERIFY(waitFor([&] { return device().value("pushChannels").toInt() >= 1; }, 15000));
            // The log names it only by its start.
            QVERIFY2(log().contains("getNewMac from Reg: " + _deviceId.left(6) + "****"), qPrintable(log()));
        }
        text = log();
        QVERIFY2(!text.contains("create uuid:"), qPrintable(text));
        QVERIFY2(!text.contains("device not registered"), qPrintable(text));
        QCOMPARE(copyValues(root).value("UUID").toString(), _deviceId);
        QVERIFY(copyValues(root).value("Registered").toVariant().toBool());
        if (damage != Damage::StoreUnreadable) {
            QSettings stored(store(root), QSettings::IniFormat);
            QCOMPARE(stored.value("UUID").toString(), _deviceId);
            QVERIFY(stored.value("Registered").toBool());
        }

        // Never restarted by its launcher.
        QCOMPARE(launcher.state(), QProcess::Running);
        QCOMPARE(log().count("Tonvale start"), 1);
        QVERIFY(stopLauncher(launcher, root));
        QCOMPARE(log().count("Tonvale start"), 1);
        if (_dir.autoRemove())
            QDir(root).removeRecursively();
    }
};

QTEST_GUILESS_MAIN(TestEndToEndDamage)
#include "tst_e2edamage.moc"
