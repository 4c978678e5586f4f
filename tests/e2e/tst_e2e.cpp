// End to end: the launcher, the player and the demo platform as separate
// processes. The player runs from a copy in a temporary program folder,
// offscreen, with SDL's disk audio driver, its device store and temporary
// folder in the test folder, and its system.ini pointing at a demo platform
// this test starts on free ports. Everything is checked from outside: the
// platform's admin API, the player's log and its files.
//
// The cases are steps of a few player runs and depend on their order.
#include "App/pushdispatcher.h"
#include "TaskDocuments/taskcachefile.h"
#include "e2esupport.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <csignal>
#include <functional>

namespace {
const char kLibFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
// The player sends its status every 20 s: a wait for one covers two ticks.
const int kStatusWaitMs = 45000;

using E2e::readFile;
using E2e::waitFor;

struct Song
{
    QString name;
    int id = 0;
    int taskId = 0;
};
} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    QString _prog;
    QProcess _platform;
    QProcess _launcher;
    QString _httpUrl;
    QString _deviceId;
    QString _screenshots;
    E2e::AdminApi _admin;

    // --- the platform -------------------------------------------------------
    void startPlatform()
    {
        if (_platform.state() != QProcess::NotRunning)
            return;
        QString gatewayUrl;
        QString error;
        QVERIFY2(E2e::startDemoPlatform(_platform,
                     { "--state", _dir.filePath("state"), "--scenario", TONVALE_TEST_DATA_DIR "/e2e-scenario.json",
                         "--no-speech" },
                     _dir.filePath("platform.txt"), &_httpUrl, &gatewayUrl, &error),
            qPrintable(error));
        _admin.setBaseUrl(_httpUrl);
        QVERIFY(waitFor([&] { return get("/admin/api/scenario").contains("stores"); }, 30000));
        E2e::pointPlayerAt(_prog, _httpUrl, gatewayUrl);
    }

    void stopPlatform()
    {
        _platform.terminate();
        if (!_platform.waitForFinished(10000)) {
            _platform.kill();
            _platform.waitForFinished();
        }
    }

    QJsonObject get(const QString &path) { return _admin.get(path); }
    QJsonObject post(const QString &path, const QJsonObject &body, int *status = nullptr)
    {
        return _admin.post(path, body, status);
    }
    QJsonObject device() { return get("/admin/api/devices/" + _deviceId); }
    void pushMessage(const QJsonObject &message)
    {
        QJsonObject body = message;
        body["deviceId"] = _deviceId;
        int status = 0;
        const QJsonObject answer = post("/admin/api/push", body, &status);
        QVERIFY2(status == 200, QJsonDocument(answer).toJson().constData());
    }

    // --- the player ---------------------------------------------------------
    QProcessEnvironment playerEnvironment() const
    {
        QProcessEnvironment env = E2e::playerEnvironment(_dir.path());
        // Screenshots take the window where this process would show it.
        if (!_screenshots.isEmpty()) {
            const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
            if (own.contains("QT_QPA_PLATFORM"))
                env.insert("QT_QPA_PLATFORM", own.value("QT_QPA_PLATFORM"));
            else
                env.remove("QT_QPA_PLATFORM");
        }
        env.insert("TONVALE_TEST_WAIT_SCALE", "0.02");
        return env;
    }
    QString audioFile() const { return _dir.filePath("audio.raw"); }
    QString logPath() const { return _prog + "/logs/log.txt"; }
    QString log() const { return QString::fromUtf8(readFile(logPath())); }
    int logMark() const { return log().size(); }
    QString logFrom(int mark) const { return log().mid(mark); }
    bool waitForLog(const QString &text, int mark, int timeoutMs = 20000) const
    {
        return waitFor([&] { return logFrom(mark).contains(text); }, timeoutMs);
    }

    void startLauncher()
    {
        _launcher.setProcessEnvironment(playerEnvironment());
        _launcher.setWorkingDirectory(_prog);
        _launcher.setProcessChannelMode(QProcess::MergedChannels);
        _launcher.start(_prog + "/Tonvale_Launcher", QStringList());
        QVERIFY(_launcher.waitForStarted());
    }

    // The songs started since mark, in order.
    QList<Song> songsFrom(int mark) const
    {
        static const QRegularExpression line(
            QStringLiteral("current play :\\s+\"([^\"]*)\" ,id: (-?\\d+) ,taskId: (-?\\d+)"));
        QList<Song> songs;
        auto it = line.globalMatch(logFrom(mark));
        while (it.hasNext()) {
            const auto m = it.next();
            songs.append({ m.captured(1), m.captured(2).toInt(), m.captured(3).toInt() });
        }
        return songs;
    }

    qint64 playerPid() const { return E2e::playerPid(log()); }

    // Sends a message to the running player through the single-instance
    // channel ("tray-exit" and "unbind" act only with test hooks on).
    bool sendToPlayer(const QString &message) { return E2e::sendToPlayer(_prog, _dir.filePath("xdg"), message); }

    // The platform's record of the device's requests, oldest first.
    QList<QJsonObject> requests()
    {
        QList<QJsonObject> result;
        for (const QJsonValue &r : device().value("requests").toArray())
            result.append(r.toObject());
        return result;
    }
    // The position of the last unbinding request in requests(), or -1.
    int lastUnbindRequest(const QList<QJsonObject> &all) const
    {
        for (int i = all.size() - 1; i >= 0; --i) {
            if (all[i].value("path").toString().contains("clientDeleteTonvale"))
                return i;
        }
        return -1;
    }

    static QDateTime logTime(const QString &text, int at)
    {
        const int start = text.lastIndexOf('\n', at) + 1;
        return QDateTime::fromString(text.mid(start + 1, 23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    }

    QList<QJsonObject> statusMessagesFrom(int index)
    {
        QList<QJsonObject> result;
        const QJsonArray all = device().value("statusMessages").toArray();
        for (int i = index; i < all.size(); ++i)
            result.append(all[i].toObject().value("message").toObject());
        return result;
    }
    int statusCount() { return device().value("statusMessages").toArray().size(); }

    bool musicComplete()
    {
        // The files of the store's task, its insert list included.
        for (const char *name : { "5001.wav", "5002.flac", "5003.mp3", "6001.wav" }) {
            const QString id = QString::fromLatin1(name).section('.', 0, 0);
            const QFileInfo source(_dir.filePath("state/media/") + name);
            const QFileInfo copy(_prog + "/music/" + id);
            if (!copy.exists() || copy.size() != source.size())
                return false;
        }
        return true;
    }

    void screenshot(const QString &name)
    {
        if (_screenshots.isEmpty())
            return;
        QDir().mkpath(_screenshots);
        QProcess::execute("import", { "-window", "root", _screenshots + "/" + name + ".png" });
    }

    bool audioIsNotSilence() const { return E2e::audioIsNotSilence(audioFile()); }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _dir.setAutoRemove(qEnvironmentVariableIsEmpty("TONVALE_E2E_KEEP"));
        qInfo() << "test folder" << _dir.path();
        _screenshots = qEnvironmentVariable("TONVALE_E2E_SCREENSHOTS");
        E2e::removeLauncherSegment();
        _prog = E2e::makeProgramFolder(_dir.path());
        QVERIFY(!_prog.isEmpty());
        // Stand-in updater: records how it was started.
        QFile update(_prog + "/Update");
        QVERIFY(update.open(QIODevice::WriteOnly));
        update.write(
            QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\n").arg(_dir.filePath("update-args")).toUtf8());
        update.close();
        update.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        startPlatform();
    }

    void cleanupTestCase()
    {
        if (_launcher.state() != QProcess::NotRunning) {
            sendToPlayer("{\"message\":\"tray-exit\"}");
            if (!_launcher.waitForFinished(10000)) {
                if (const qint64 pid = playerPid())
                    ::kill(pid_t(pid), SIGKILL);
                _launcher.kill();
                _launcher.waitForFinished();
            }
        }
        stopPlatform();
        E2e::removeLauncherSegment();
        E2e::removeLauncherSegment(_dir.filePath("xdg"));
    }

    // An unknown device switches to the new identifier, shows the register
    // page and opens the binding channel.
    void firstStartOfAnUnknownDevice()
    {
        startLauncher();
        QVERIFY2(waitForLog("device not registered, register page shown", 0, 30000), qPrintable(log()));
        const QString text = log();
        QVERIFY(text.contains("Use New MAC"));
        _deviceId = E2e::newDeviceId(text, _dir.filePath("device.ini"));
        QVERIFY2(!_deviceId.isEmpty(), qPrintable(text));
        QCOMPARE(QSettings(_dir.filePath("device.ini"), QSettings::IniFormat).value("UUID").toString(), _deviceId);
        QVERIFY(waitFor([&] { return device().value("bindingChannels").toInt() >= 1; }, 10000));
        QCOMPARE(device().value("bound").toBool(), false);
        QTest::qWait(1000);
        screenshot("register-page");
    }

    // Binding pushes 8228; the player fetches, downloads and plays, and the
    // platform hears what plays.
    void bindingStartsPlayback()
    {
        const int mark = logMark();
        int status = 0;
        const QJsonObject answer = post("/admin/api/bind", { { "deviceId", _deviceId }, { "storeId", 101 } }, &status);
        QCOMPARE(status, 200);
        QCOMPARE(answer.value("notified").toInt(), 1);
        QVERIFY(waitForLog("{\"msg\":\"\",\"msgType\":\"8228\"}", mark));
        QVERIFY2(waitFor([&] { return !songsFrom(mark).isEmpty(); }, 30000), qPrintable(logFrom(mark)));
        const Song first = songsFrom(mark).first();
        QVERIFY(QStringList({ "Short One", "Short Two", "Short Three" }).contains(first.name));
        // The status goes out every 20 s and names what plays at that moment;
        // the songs last 6 s, so it names whichever of them the tick meets.
        QVERIFY(waitFor(
            [&] {
                QStringList played;
                for (const Song &song : songsFrom(mark))
                    played << song.name;
                for (const QJsonObject &m : statusMessagesFrom(0)) {
                    if (played.contains(m.value("playing").toString()) && m.value("task").toString() == "E2E mix")
                        return true;
                }
                return false;
            },
            kStatusWaitMs));
        QVERIFY(waitFor([&] { return device().value("bindingChannels").toInt() == 0; }, 10000));
        QVERIFY(device().value("pushChannels").toInt() >= 1);
        QVERIFY(waitFor([&] { return musicComplete(); }, 30000));
        QVERIFY(waitFor([&] { return audioIsNotSilence(); }, 15000));

        // The document is cached, scrambled.
        const QByteArray cached = readFile(_prog + "/task_new.json");
        QVERIFY(!cached.isEmpty());
        QVERIFY(!cached.startsWith('{'));
        const QJsonDocument plain = QJsonDocument::fromJson(TaskCacheFile::scramble(cached));
        QVERIFY(plain.isObject());
        QVERIFY(plain.object().contains("tonvaleTaskTimeDtoList"));
        QVERIFY(waitFor([&] { return songsFrom(mark).size() >= 3; }, 30000)); // the insert list played too
        if (!_screenshots.isEmpty())
            QTest::qWait(2500); // into the song, so the progress shows
        screenshot("play-page");
    }

    // 9002 cuts the song, plays the announcement, and the song starts again.
    void insertResourcePlaysAtOnce()
    {
        const int mark = logMark();
        const QString url = _httpUrl + "/media/6002.mp3";
        pushMessage(
            { { "msgType", "9002" }, { "msg", QStringLiteral("{\"msgUrl\":\"%1\",\"taskName\":\"Now\"}").arg(url) } });
        const int id = PushDispatcher::insertResourceId(url);
        QVERIFY2(waitFor([&] { return !songsFrom(mark).isEmpty() && songsFrom(mark).last().id == id; }, 20000),
            qPrintable(logFrom(mark)));
        // Nothing else started between the push and the announcement.
        QCOMPARE(songsFrom(mark).size(), 1);
        QCOMPARE(songsFrom(mark).first().name, QString("Now"));
        QCOMPARE(songsFrom(mark).first().taskId, -1);
        QVERIFY(QFile::exists(_prog + "/music/" + QString::number(id)));
        // The song it cut.
        const QList<Song> before = songsFrom(0);
        Song cut;
        for (int i = before.size() - 2; i >= 0; --i) {
            if (before[i].taskId >= 0) {
                cut = before[i];
                break;
            }
        }
        QVERIFY(waitFor([&] { return songsFrom(mark).size() >= 2; }, 20000));
        QVERIFY(logFrom(mark).contains("recoverTask:"));
        QCOMPARE(songsFrom(mark)[1].name, cut.name);
        QCOMPARE(songsFrom(mark)[1].id, cut.id);
    }

    // 9004 plays through and its report reaches the platform.
    void insertTaskIsReported()
    {
        QVERIFY(waitFor([&] { return device().value("playReports").toArray().size() >= 1; }, 10000));
        const int reports = device().value("playReports").toArray().size();
        const int mark = logMark();
        pushMessage({ { "msgType", "9004" } });
        QVERIFY(waitFor([&] { return !songsFrom(mark).isEmpty() && songsFrom(mark).first().taskId == -9004; }, 20000));
        QCOMPARE(songsFrom(mark).first().name, QString("Flash sale"));
        QVERIFY(waitFor([&] { return device().value("playReports").toArray().size() > reports; }, 20000));
        const QJsonObject report = device().value("playReports").toArray().last().toObject().value("report").toObject();
        QCOMPARE(report.value("resultCode").toString(), QString("0"));
        QCOMPARE(report.value("serialNumber").toString(), _deviceId);
        QCOMPARE(report.value("storeCode").toInt(), 101);
        QVERIFY(waitFor([&] { return songsFrom(mark).size() >= 2 && songsFrom(mark).last().taskId >= 0; }, 20000));
    }

    void brokenPushIsDropped()
    {
        const int mark = logMark();
        pushMessage({ { "msgType", "9002" }, { "msg", "{broken" } });
        pushMessage({ { "msgType", "8227" }, { "msg", "not json" } });
        QVERIFY(waitFor([&] { return logFrom(mark).count("json catch,type_error:") == 2; }, 10000));
        QCOMPARE(_launcher.state(), QProcess::Running);
        QVERIFY(device().value("pushChannels").toInt() >= 1);
        // The channel still carries messages.
        pushMessage({ { "msgType", "8227" }, { "url", "http://127.0.0.1:1/setup.run" }, { "version", "4.1.4" } });
        QVERIFY(waitForLog("dont need update", mark, 10000));
    }

    void updateMessages()
    {
        // Equal version: the configuration is asked for again.
        const auto configRequests = [&] {
            int n = 0;
            for (const QJsonValue &r : device().value("requests").toArray())
                n += r.toObject().value("path").toString().contains("querytonvaleconfig") ? 1 : 0;
            return n;
        };
        const int before = configRequests();
        int mark = logMark();
        pushMessage({ { "msgType", "8227" }, { "url", "http://127.0.0.1:1/setup.run" }, { "version", "4.1.4" } });
        QVERIFY(waitForLog("dont need update", mark, 10000));
        QVERIFY(waitFor([&] { return configRequests() > before; }, 10000));
        QVERIFY(!QFile::exists(_dir.filePath("update-args")));

        // A newer one stages the updater and starts it.
        mark = logMark();
        pushMessage({ { "msgType", "8227" }, { "url", "http://127.0.0.1:1/setup.run" }, { "version", "4.1.5" } });
        QVERIFY(waitForLog("start update,version:", mark, 10000));
        // The stand-in writes its arguments a moment after creating the file.
        const QString expectedArgs
            = QStringLiteral("-u\nhttp://127.0.0.1:1/setup.run\n-i\n%1\n-c\n4.1.4\n").arg(QDir(_prog).canonicalPath());
        const auto updateArgs = [&] { return QString::fromUtf8(readFile(_dir.filePath("update-args"))); };
        waitFor([&] { return updateArgs() == expectedArgs; }, 10000);
        QCOMPARE(updateArgs(), expectedArgs);
        // Staged in the account's private run-time folder.
        QVERIFY(QFile::exists(_dir.filePath("xdg/tonvale/TonvaleUpdate/Update")));
        QCOMPARE(_launcher.state(), QProcess::Running);
    }

    void secondStartBringsTheFirstToFront()
    {
        const int mark = logMark();
        QProcess second;
        second.setProcessEnvironment(playerEnvironment());
        second.start(_prog + "/Tonvale", QStringList());
        QVERIFY(second.waitForFinished(15000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        // "Another player runs", which a launcher tells from "quit" (0).
        QCOMPARE(second.exitCode(), 3);
        QVERIFY(waitForLog("SingleApplication msg: \"{\\\"message\\\":\\\"show\\\"}\"", mark, 5000));
        QVERIFY(!logFrom(mark).contains("Tonvale start"));
    }

    // The legacy flow comes in with a document without tasks, obeys 8220 and
    // 8221, and 9001 brings the new flow back.
    void legacyFlowAndBack()
    {
        int mark = logMark();
        post("/admin/api/bind", { { "deviceId", _deviceId }, { "storeId", 102 } });
        pushMessage({ { "msgType", "9001" } }); // store 102 has no task today
        QVERIFY2(waitForLog("parsePlayTask", mark), qPrintable(logFrom(mark)));
        QVERIFY(waitFor([&] { return QFile::exists(_prog + "/task.json"); }, 10000));
        QVERIFY(waitForLog("channge PlayerTask:\"默认任务\"", mark, 20000));
        QVERIFY(waitFor([&] { return !songsFrom(mark).isEmpty() && songsFrom(mark).last().id == 5003; }, 20000));

        // In the legacy flow the legacy pushes count.
        mark = logMark();
        post("/admin/api/bind", { { "deviceId", _deviceId }, { "storeId", 101 } });
        pushMessage({ { "msgType", "8220" } });
        QVERIFY(waitForLog("channge PlayerTask:\"E2E mix\"", mark, 20000));
        int statusMark = statusCount();
        QVERIFY(waitFor(
            [&] {
                for (const QJsonObject &m : statusMessagesFrom(statusMark)) {
                    if (m.value("task").toString() == "E2E mix" && m.value("isNewTask").toInt() == 0)
                        return true;
                }
                return false;
            },
            kStatusWaitMs));

        mark = logMark();
        pushMessage({ { "msgType", "8221" }, { "taskId", 1 } });
        QVERIFY(waitForLog("channge PlayerTask:\"默认任务\"", mark, 20000));

        // 9001 while the legacy flow is in force: back to the new flow.
        mark = logMark();
        statusMark = statusCount();
        pushMessage({ { "msgType", "9001" } });
        QVERIFY(waitForLog("post data:", mark, 10000));
        QVERIFY(waitForLog("parseNewPlayTask", mark, 20000));
        QVERIFY(waitForLog("channge PlayerTask:\"E2E mix\"", mark, 20000));
        QVERIFY(waitFor(
            [&] {
                for (const QJsonObject &m : statusMessagesFrom(statusMark)) {
                    if (m.value("task").toString() == "E2E mix" && m.value("isNewTask").toInt() == 1)
                        return true;
                }
                return false;
            },
            kStatusWaitMs));
    }

    // 8226 clears the music folder at the next start; a killed player is
    // started again by the launcher.
    void clearAtNextStartAndRestartAfterKill()
    {
        const int mark = logMark();
        pushMessage({ { "msgType", "8226" } });
        QVERIFY(waitFor(
            [&] { return QSettings(_dir.filePath("device.ini"), QSettings::IniFormat).value("NeedClear").toBool(); },
            10000));
        QVERIFY(QDir(_prog + "/music").exists());
        QVERIFY(!logFrom(mark).contains("remove dir"));

        const qint64 pid = playerPid();
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QVERIFY2(waitFor([&] { return playerPid() != pid; }, 30000), "the launcher did not restart the player");
        QCOMPARE(_launcher.state(), QProcess::Running);
        QVERIFY(waitForLog("remove dir ", mark, 10000));
        QVERIFY(!QSettings(_dir.filePath("device.ini"), QSettings::IniFormat).value("NeedClear").toBool());
        // Fetched again and playing.
        const int restart = logMark();
        QVERIFY(waitFor([&] { return musicComplete(); }, 30000));
        QVERIFY(waitFor([&] { return !songsFrom(restart).isEmpty() || !songsFrom(mark).isEmpty(); }, 20000));
    }

    // Staff unbind the device in the settings page's dialog (driven through
    // the test hook, which types into the real dialog and clicks its button).
    // A wrong password changes nothing; the right one ends the player with -1
    // a second later, the launcher starts it again, and the new player finds
    // the device unregistered: register page and binding channel. Binding it
    // again brings the music back for the steps after this one.
    void unbindThroughTheDialog()
    {
        const qint64 pid = playerPid();
        QVERIFY(pid > 0);
        QVERIFY(device().value("bound").toBool());
        QVERIFY(!songsFrom(0).isEmpty());

        // Wrong password: code 2, still bound, nothing exits.
        int mark = logMark();
        QVERIFY(sendToPlayer("{\"message\":\"unbind\",\"user\":\"e2e\",\"password\":\"wrong\"}"));
        QVERIFY2(waitForLog("unbind result: 2", mark, 15000), qPrintable(logFrom(mark)));
        QList<QJsonObject> all = requests();
        int unbind = lastUnbindRequest(all);
        QVERIFY(unbind >= 0);
        QCOMPARE(all[unbind].value("code").toString(), QString("1000008"));
        QVERIFY(device().value("bound").toBool());
        QTest::qWait(1500); // longer than the delay of the exit after a success
        QCOMPARE(_launcher.state(), QProcess::Running);
        QCOMPARE(playerPid(), pid);
        QCOMPARE(::kill(pid_t(pid), 0), 0);

        // The right one, typed into the dialog still open.
        mark = logMark();
        QVERIFY(sendToPlayer("{\"message\":\"unbind\",\"user\":\"e2e\",\"password\":\"e2e-pass\"}"));
        QVERIFY2(waitForLog("unbind result: 0", mark, 15000), qPrintable(logFrom(mark)));
        QVERIFY(!device().value("bound").toBool());
        QVERIFY2(waitFor([&] { return playerPid() != pid; }, 20000), "the launcher did not start the player again");
        QCOMPARE(_launcher.state(), QProcess::Running);
        QByteArray launcherOutput;
        QVERIFY(waitFor(
            [&] {
                launcherOutput += _launcher.readAll();
                return launcherOutput.contains("ret: 255"); // exit(-1)
            },
            5000));
        QVERIFY(::kill(pid_t(pid), 0) != 0);
        // The exit came a second after the answer (never sooner), and the
        // launcher started the new player at once: no pause after this exit.
        const QString text = logFrom(mark);
        const int result = text.indexOf("unbind result: 0");
        const int start = text.indexOf("Tonvale start", result);
        QVERIFY(start > result);
        const qint64 gapMs = logTime(text, result).msecsTo(logTime(text, start));
        qInfo() << "unbinding answer to the new player's start:" << gapMs << "ms";
        QVERIFY2(gapMs >= 1000, qPrintable(QString::number(gapMs)));
        launcherOutput += _launcher.readAll();
        const QByteArray afterExit = launcherOutput.mid(launcherOutput.lastIndexOf("ret: 255"));
        QVERIFY2(!afterExit.contains("start again in"), afterExit.constData());
        // The password is nowhere in the log.
        QVERIFY(!log().contains("e2e-pass"));

        // The new player: the platform answers "not registered", register page, binding channel.
        const int restart = mark + start;
        QVERIFY2(
            waitForLog("device not registered, register page shown", restart, 30000), qPrintable(logFrom(restart)));
        all = requests();
        unbind = lastUnbindRequest(all);
        QVERIFY(unbind >= 0);
        QCOMPARE(all[unbind].value("code").toString(), QString("0"));
        bool notRegistered = false;
        for (int i = unbind + 1; i < all.size(); ++i)
            notRegistered = notRegistered || all[i].value("code").toString() == "113139";
        QVERIFY(notRegistered);
        // Stored right after that log line.
        QVERIFY(waitFor(
            [&] { return !QSettings(_dir.filePath("device.ini"), QSettings::IniFormat).value("Registered").toBool(); },
            5000));
        QVERIFY(waitFor([&] { return device().value("bindingChannels").toInt() >= 1; }, 10000));
        QVERIFY(songsFrom(restart).isEmpty());

        // Bound again: back to playing (the steps after this one need it).
        mark = logMark();
        int status = 0;
        post("/admin/api/bind", { { "deviceId", _deviceId }, { "storeId", 101 } }, &status);
        QCOMPARE(status, 200);
        QVERIFY2(waitFor([&] { return !songsFrom(mark).isEmpty(); }, 30000), qPrintable(logFrom(mark)));
        QVERIFY(waitFor([&] { return device().value("bindingChannels").toInt() == 0; }, 10000));
        QVERIFY(waitFor([&] { return QFile::exists(_prog + "/task_new.json"); }, 10000));
    }

    void trayExitEndsBoth()
    {
        QVERIFY(sendToPlayer("{\"message\":\"tray-exit\"}"));
        QVERIFY(_launcher.waitForFinished(15000));
        QCOMPARE(_launcher.exitStatus(), QProcess::NormalExit);
        QCOMPARE(_launcher.exitCode(), 0);
        QVERIFY2(_launcher.readAll().contains("ret: 0"), "the player did not end with 0");
    }

    // Platform unreachable: the cached document plays, parsed once however
    // many queries fail, and the queries go on.
    void offlineFromCache()
    {
        stopPlatform();
        QVERIFY(QFile::exists(_prog + "/task_new.json"));
        const int mark = logMark();
        startLauncher();
        QVERIFY2(waitFor([&] { return !songsFrom(mark).isEmpty(); }, 30000), qPrintable(logFrom(mark)));
        QVERIFY(waitFor([&] { return logFrom(mark).count("post data:") >= 4; }, 30000));
        QVERIFY(logFrom(mark).count("getTaskTimeList failed,httplib err code:") >= 3);
        QCOMPARE(logFrom(mark).count("parseNewPlayTask"), 1);
        QVERIFY(!logFrom(mark).contains("read Json failed"));
        QVERIFY(songsFrom(mark).first().taskId >= 0);
        QVERIFY(sendToPlayer("{\"message\":\"tray-exit\"}"));
        QVERIFY(_launcher.waitForFinished(15000));
        QCOMPARE(_launcher.exitCode(), 0);
    }

    // At 23:56 and later tomorrow's document is asked for once, held back, and
    // applied at midnight. The player runs under libfaketime, shortly before
    // midnight, with a short status tick.
    void dateRolloverAtMidnight()
    {
        if (!QFile::exists(kLibFaketime))
            QSKIP("libfaketime is not installed");
        startPlatform();
        // No watchdog from here on: should the player miss the segment, it
        // would start one that outlives the test.
        QFile::remove(_prog + "/Tonvale_Launcher");
        const int mark = logMark();
        const QDate today = QDate::currentDate();
        const QDate tomorrow = today.addDays(1);
        const QString tomorrowQuery = "getTaskTimeList?dateStr=" + tomorrow.toString("yyyy-MM-dd");
        // The requests of this run: the earlier runs fetched tomorrow ahead
        // too, and this one does as well ("fetch day:"), apart from the
        // rollover's query.
        const auto allTomorrowQueries = [&] {
            int n = 0;
            for (const QJsonValue &r : device().value("requests").toArray())
                n += r.toObject().value("path").toString().endsWith(tomorrowQuery) ? 1 : 0;
            return n;
        };
        const int earlier = allTomorrowQueries();
        const QString fetchAhead = QStringLiteral("fetch day: QDate(\"%1\")").arg(tomorrow.toString("yyyy-MM-dd"));
        // The player only runs where a launcher announced itself.
        E2e::LauncherStandIn launcher(_prog, _dir.filePath("xdg"));
        QVERIFY2(launcher.error().isEmpty(), qPrintable(launcher.error()));
        QProcessEnvironment env = playerEnvironment();
        // A test run under libfaketime itself hands its shared start time on
        // to its programs: "@" would then count from the test's start.
        env.remove("FAKETIME_SHARED");
        env.insert("LD_PRELOAD", kLibFaketime);
        env.insert("FAKETIME", "@" + today.toString("yyyy-MM-dd") + " 23:59:45");
        // Only the wall clock moves: time-outs and waits keep the real
        // monotonic clock, as on a store PC at that hour. Without the second
        // setting the library would move the deadlines of waits on the
        // monotonic clock (QWaitCondition's) by the wall clock's offset, and
        // they would end at once.
        env.insert("FAKETIME_DONT_FAKE_MONOTONIC", "1");
        env.insert("FAKETIME_FORCE_MONOTONIC_FIX", "0");
        env.insert("TONVALE_TEST_STATUS_TICK_MS", "2000");
        QProcess player;
        player.setProcessEnvironment(env);
        player.setProcessChannelMode(QProcess::MergedChannels);
        player.start(_prog + "/Tonvale", QStringList());
        QVERIFY(player.waitForStarted());
        const QString restore = QStringLiteral("restore date: QDate(\"%1\")").arg(tomorrow.toString("yyyy-MM-dd"));
        QVERIFY2(waitForLog(restore, mark, 30000),
            qPrintable(QStringLiteral("player state %1, exit %2, output:\n%3\nlog:\n%4")
                           .arg(player.state())
                           .arg(player.exitCode())
                           .arg(QString::fromUtf8(player.readAll().right(3000)), logFrom(mark).right(3000))));
        const auto tomorrowQueries = [&] { return allTomorrowQueries() - earlier - logFrom(mark).count(fetchAhead); };
        QVERIFY(waitFor([&] { return tomorrowQueries() >= 1; }, 10000));
        // Held back: nothing parsed after the answer until midnight.
        const QString midnight = "[" + tomorrow.toString("yyyy-MM-dd") + " 00:00:";
        QVERIFY2(waitFor(
                     [&] {
                         const QString text = logFrom(mark);
                         const int at = text.indexOf(midnight);
                         return at >= 0 && text.indexOf("parseNewPlayTask", at) >= 0;
                     },
                     40000),
            qPrintable(logFrom(mark).right(3000)));
        const QString text = logFrom(mark);
        const int firstTomorrowLine = text.indexOf("[" + tomorrow.toString("yyyy-MM-dd"));
        // The rollover asked once; after the deferral the ticks asked nothing more.
        QCOMPARE(tomorrowQueries(), 1);
        QVERIFY(text.lastIndexOf(restore, firstTomorrowLine) >= 0);
        QCOMPARE(text.mid(firstTomorrowLine).count("restore date:"), 0);
        // SIGTERM ends the player (the audio library must not swallow it).
        player.terminate();
        const bool ended = player.waitForFinished(10000);
        if (!ended) {
            player.kill();
            player.waitForFinished();
        }
        launcher.release();
        QVERIFY2(ended, "the player ignored SIGTERM");
    }
};

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
