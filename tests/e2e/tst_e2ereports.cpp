// End to end: the play reports of insert tasks reach the platform through
// outages, kills and torn writes, each once, in order, with the time of its
// play; unbinding drops what waits. The launcher, the player (test build) and
// the demo platform run as separate processes; the player's waits run at a
// hundredth of their length, so an hour of outage lasts 36 s.
//
// The cases are steps of one run of the launcher and depend on their order.
#include "e2esupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

namespace {
using E2e::readFile;
using E2e::waitFor;

// The player's waits, scaled: the outbox's first pause (2 min) is 1.2 s.
const char kWaitScale[] = "0.01";
// An hour at that scale.
const int kHourMs = 36000;
} // namespace

class TestEndToEndReports : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    QString _prog;
    QProcess _platform;
    QProcess _launcher;
    QString _httpUrl;
    QString _deviceId;
    E2e::AdminApi _admin;
    // The report pushTimes the player logged as played, in order.
    QStringList _played;

    QJsonObject device() { return _admin.get("/admin/api/devices/" + _deviceId); }
    void setOutage(const QJsonObject &switches)
    {
        int status = 0;
        _admin.post("/admin/api/outage", switches, &status);
        QCOMPARE(status, 200);
    }
    // Pushes the insert task once the player's push channel is open (after a
    // restart it opens a moment later).
    void push9004()
    {
        QJsonObject answer;
        const bool pushed = waitFor(
            [&] {
                int status = 0;
                answer = _admin.post("/admin/api/push", { { "deviceId", _deviceId }, { "msgType", "9004" } }, &status);
                return status == 200 && answer.value("delivered").toInt() > 0;
            },
            30000);
        QVERIFY2(pushed, QJsonDocument(answer).toJson().constData());
    }
    // The reports the platform received, oldest first.
    QList<QJsonObject> reports()
    {
        QList<QJsonObject> result;
        for (const QJsonValue &r : device().value("playReports").toArray())
            result.append(r.toObject().value("report").toObject());
        return result;
    }
    QStringList reportTimes()
    {
        QStringList times;
        for (const QJsonObject &r : reports())
            times << r.value("pushTime").toString();
        return times;
    }

    QString outboxDir() const { return _prog + "/play_reports"; }
    QStringList outboxFiles(const QString &pattern = QStringLiteral("*.json")) const
    {
        return QDir(outboxDir()).entryList({ pattern }, QDir::Files, QDir::Name);
    }

    QProcessEnvironment playerEnvironment() const
    {
        QProcessEnvironment env = E2e::playerEnvironment(_dir.path());
        env.insert("TONVALE_TEST_WAIT_SCALE", kWaitScale);
        // The player kills itself in the middle of writing a report while
        // this file exists (and removes it first).
        env.insert("TONVALE_TEST_OUTBOX_KILL_FILE", killFile());
        return env;
    }
    QString killFile() const { return _dir.filePath("kill-in-write"); }
    QString log() const { return QString::fromUtf8(readFile(_prog + "/logs/log.txt")); }
    int logMark() const { return log().size(); }
    QString logFrom(int mark) const { return log().mid(mark); }
    bool waitForLog(const QString &text, int mark, int timeoutMs = 20000) const
    {
        return waitFor([&] { return logFrom(mark).contains(text); }, timeoutMs);
    }
    qint64 playerPid() const { return E2e::playerPid(log()); }
    // The insert task's songs started since mark.
    int insertPlaysFrom(int mark) const { return logFrom(mark).count(QRegularExpression(",taskId: -9004")); }

    // The pauses between tries the outbox has gone through since mark (the
    // one in progress, logged as it begins, not counted); -1 when one was
    // shorter than the one before.
    qint64 pausedMs(int mark) const
    {
        static const QRegularExpression pause(QStringLiteral("reports wait, next try in (\\d+) ms"));
        qint64 total = 0;
        qint64 last = 0;
        auto it = pause.globalMatch(logFrom(mark));
        while (it.hasNext()) {
            const qint64 ms = it.next().captured(1).toLongLong();
            if (ms < last)
                return -1;
            total += last;
            last = ms;
        }
        return total;
    }

    // Whether the report times are those of the plays, in order (to the
    // second, give or take the moment the play was seen in the log).
    static bool samePlays(const QStringList &times, const QStringList &played)
    {
        if (times.size() != played.size())
            return false;
        for (int i = 0; i < times.size(); ++i) {
            const QDateTime a = QDateTime::fromString(times.at(i), "yyyy-MM-dd HH:mm:ss");
            const QDateTime b = QDateTime::fromString(played.at(i), "yyyy-MM-dd HH:mm:ss");
            if (!a.isValid() || qAbs(a.secsTo(b)) > 3 || (i > 0 && times.at(i) < times.at(i - 1)))
                return false;
        }
        return true;
    }

    // Pushes the insert task and waits until it has played and its report
    // is settled: written to the outbox (expected files) or gone.
    void playInsertTask(int expectedFiles)
    {
        const int mark = logMark();
        push9004();
        QVERIFY2(waitFor([&] { return insertPlaysFrom(mark) >= 1; }, 30000), qPrintable(logFrom(mark)));
        _played << QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss");
        QVERIFY2(
            waitFor([&] { return outboxFiles().size() == expectedFiles; }, 30000), qPrintable(outboxFiles().join(' ')));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _dir.setAutoRemove(qEnvironmentVariableIsEmpty("TONVALE_E2E_KEEP"));
        qInfo() << "test folder" << _dir.path();
        E2e::removeLauncherSegment();
        _prog = E2e::makeProgramFolder(_dir.path());
        QVERIFY(!_prog.isEmpty());

        QString gatewayUrl;
        QString error;
        QVERIFY2(E2e::startDemoPlatform(_platform,
                     { "--state", _dir.filePath("state"), "--scenario", TONVALE_TEST_DATA_DIR "/e2e-scenario.json",
                         "--no-speech" },
                     _dir.filePath("platform.txt"), &_httpUrl, &gatewayUrl, &error),
            qPrintable(error));
        _admin.setBaseUrl(_httpUrl);
        QVERIFY(waitFor([&] { return _admin.get("/admin/api/scenario").contains("stores"); }, 30000));
        E2e::pointPlayerAt(_prog, _httpUrl, gatewayUrl);
    }

    void cleanupTestCase()
    {
        if (_launcher.state() != QProcess::NotRunning) {
            E2e::sendToPlayer(_prog, _dir.filePath("xdg"), "{\"message\":\"tray-exit\"}");
            if (!_launcher.waitForFinished(10000)) {
                if (const qint64 pid = playerPid())
                    ::kill(pid_t(pid), SIGKILL);
                _launcher.kill();
                _launcher.waitForFinished();
            }
        }
        _platform.terminate();
        if (!_platform.waitForFinished(10000)) {
            _platform.kill();
            _platform.waitForFinished();
        }
        E2e::removeLauncherSegment();
        E2e::removeLauncherSegment(_dir.filePath("xdg"));
    }

    // A new device is bound to the store and plays, although its outbox is
    // garbage (a file where the folder belongs): the garbage is set aside.
    void bindAndPlay()
    {
        QFile garbage(outboxDir());
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray("\x00\x13garbage", 9));
        garbage.close();
        _launcher.setProcessEnvironment(playerEnvironment());
        _launcher.setWorkingDirectory(_prog);
        _launcher.setProcessChannelMode(QProcess::MergedChannels);
        _launcher.start(_prog + "/Tonvale_Launcher", QStringList());
        QVERIFY(_launcher.waitForStarted());
        QVERIFY2(waitForLog("device not registered, register page shown", 0, 30000), qPrintable(log()));
        _deviceId = E2e::newDeviceId(log(), _dir.filePath("device.ini"));
        QVERIFY(!_deviceId.isEmpty());
        QVERIFY(waitFor([&] { return device().value("bindingChannels").toInt() >= 1; }, 10000));
        const int mark = logMark();
        int status = 0;
        _admin.post("/admin/api/bind", { { "deviceId", _deviceId }, { "storeId", 101 } }, &status);
        QCOMPARE(status, 200);
        QVERIFY2(waitForLog("current play : ", mark, 30000), qPrintable(logFrom(mark)));
        QVERIFY(waitFor([&] { return device().value("pushChannels").toInt() >= 1; }, 20000));
        QVERIFY(log().contains("is not a folder, set aside as"));
        QVERIFY(QFileInfo(outboxDir()).isDir());
        QCOMPARE(readFile(outboxDir() + ".corrupt"), QByteArray("\x00\x13garbage", 9));
    }

    // Reachable: the report arrives while the announcement is still fresh,
    // and leaves nothing behind.
    void reportArrivesAtOnce()
    {
        const int before = reports().size();
        playInsertTask(0);
        QVERIFY(waitFor([&] { return reports().size() == before + 1; }, 10000));
        QCOMPARE(reports().last().value("pushTime").toString().left(16), _played.last().left(16));
        QCOMPARE(reports().last().value("serialNumber").toString(), _deviceId);
        QCOMPARE(reports().last().value("storeCode").toInt(), 101);
    }

    // An hour without the platform while announcements play: every report
    // waits on disk, and all arrive once the platform is back, in order,
    // each with the time of its own play.
    void reportsWaitThroughAnOutage()
    {
        const int before = reports().size();
        const int mark = logMark();
        setOutage({ { "http", true } });
        for (int i = 1; i <= 3; ++i)
            playInsertTask(i);
        QVERIFY(waitFor([&] { return logFrom(mark).count("reports wait, next try in") >= 3; }, kHourMs));
        // The outage lasts until the player has waited out pauses between
        // tries, growing, that add up to an hour.
        QVERIFY2(waitFor([&] { return pausedMs(mark) >= kHourMs; }, 2 * kHourMs), qPrintable(logFrom(mark)));
        QCOMPARE(reports().size(), before);
        QCOMPARE(outboxFiles().size(), 3);

        setOutage({ { "http", false } });
        QVERIFY2(waitFor([&] { return reports().size() >= before + 3; }, kHourMs), qPrintable(logFrom(mark)));
        const QStringList times = reportTimes().mid(before);
        QVERIFY2(samePlays(times, _played.mid(_played.size() - 3)),
            qPrintable(times.join(", ") + " for plays at " + _played.mid(_played.size() - 3).join(", ")));
        QVERIFY(waitFor([&] { return outboxFiles().isEmpty(); }, 10000));
    }

    // Killed with reports waiting: the new player sends them.
    void reportsSurviveAKill()
    {
        const int before = reports().size();
        setOutage({ { "http", true } });
        playInsertTask(1);
        playInsertTask(2);
        const qint64 pid = playerPid();
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QVERIFY2(waitFor([&] { return playerPid() != pid && playerPid() != 0; }, 30000), "no new player");
        QCOMPARE(outboxFiles().size(), 2);
        setOutage({ { "http", false } });
        QVERIFY(waitFor([&] { return reports().size() >= before + 2; }, kHourMs));
        QVERIFY2(samePlays(reportTimes().mid(before), _played.mid(_played.size() - 2)),
            qPrintable(reportTimes().mid(before).join(", ")));
        QVERIFY(waitFor([&] { return outboxFiles().isEmpty(); }, 10000));
    }

    // Killed while writing a report: the complete one before it arrives,
    // the torn one never does and leaves nothing behind.
    void tornReportIsNotSent()
    {
        const int before = reports().size();
        setOutage({ { "http", true } });
        playInsertTask(1);
        const QString complete = _played.last();
        const qint64 pid = playerPid();
        QFile marker(killFile());
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.close();
        const int mark = logMark();
        push9004();
        QVERIFY2(waitFor([&] { return playerPid() != pid && playerPid() != 0; }, 30000), "the player did not die");
        QVERIFY(!QFile::exists(killFile()));
        QVERIFY(insertPlaysFrom(mark) >= 1);
        QVERIFY(waitForLog("Tonvale start", mark));
        QCOMPARE(outboxFiles().size(), 1);
        QVERIFY(waitFor([&] { return outboxFiles("*.tmp").isEmpty(); }, 10000));
        setOutage({ { "http", false } });
        QVERIFY(waitFor([&] { return reports().size() >= before + 1; }, kHourMs));
        QVERIFY2(samePlays(reportTimes().mid(before), { complete }), qPrintable(reportTimes().mid(before).join(", ")));
        QVERIFY(waitFor([&] { return outboxFiles().isEmpty(); }, 10000));
    }

    // Unbound with a report waiting: the report is dropped, never sent.
    void unbindingClearsTheOutbox()
    {
        const int before = reports().size();
        setOutage({ { "playReport", true } });
        playInsertTask(1);
        const qint64 pid = playerPid();
        const int mark = logMark();
        QVERIFY(E2e::sendToPlayer(
            _prog, _dir.filePath("xdg"), "{\"message\":\"unbind\",\"user\":\"e2e\",\"password\":\"e2e-pass\"}"));
        QVERIFY2(waitForLog("unbind result: 0", mark, 15000), qPrintable(logFrom(mark)));
        QVERIFY2(waitFor([&] { return playerPid() != pid && playerPid() != 0; }, 20000), "no new player");
        QVERIFY2(waitForLog("play report outbox cleared", mark, 30000), qPrintable(logFrom(mark)));
        QVERIFY(logFrom(mark).contains("1 reports dropped"));
        QVERIFY(outboxFiles().isEmpty());
        setOutage({ { "playReport", false } });
        QCOMPARE(reports().size(), before);
    }

    // Over the whole run: no report arrived twice.
    void noReportTwice()
    {
        const QStringList times = reportTimes();
        QCOMPARE(QSet<QString>(times.begin(), times.end()).size(), times.size());
        // Every play but the one unbinding dropped (the torn one was never
        // counted as played).
        QCOMPARE(times.size(), _played.size() - 1);
    }
};

QTEST_GUILESS_MAIN(TestEndToEndReports)
#include "tst_e2ereports.moc"
