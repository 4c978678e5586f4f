// End to end: the schedule through outages and changes of day. The player
// (its test build) and the demo platform run as separate processes, on one
// clock of the test's making (libfaketime): the story's day at 10:00 when the
// test begins, running on from there, so that a run begun late in the
// evening never crosses midnight by chance; a case that needs another day or
// midnight moves the player's clock on purpose. The test takes its dates
// from the same story clock, never from the machine's. The store plays
// another task on each weekday, so the task that plays tells which day's
// document is in force.
//
// The cases are steps of one story and depend on their order: the first one
// fills the player's cache, the later ones play from it.
#include "TaskDocuments/taskcachefile.h"
#include "e2esupport.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace {
const char kLibFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
// Songs last 4 s; an answer or a change shows well within this.
const int kWaitMs = 30000;

using E2e::readFile;
using E2e::waitFor;

struct Song
{
    QString name;
    int id = 0;
    QDateTime at; // the player's clock
};

// The weekday task of a day, as the scenario names it.
QString dayTask(const QDate &day)
{
    return QLocale(QLocale::English).dayName(day.dayOfWeek()) + QStringLiteral(" mix");
}

// Whether songs follow the insert rule of the scenario's tasks: two songs of
// the playlist in order, then the chime, over and over, from wherever the
// list starts.
bool followsInsertRule(const QList<Song> &songs, const QStringList &playlist, QString *why)
{
    QStringList cycle = playlist;
    cycle << QStringLiteral("Chime");
    const int start = cycle.indexOf(songs.value(0).name);
    if (start < 0) {
        *why = QStringLiteral("unexpected first song ") + songs.value(0).name;
        return false;
    }
    for (int i = 0; i < songs.size(); ++i) {
        const QString expected = cycle[(start + i) % cycle.size()];
        if (songs[i].name != expected) {
            *why = QStringLiteral("song %1 is %2, expected %3").arg(i).arg(songs[i].name, expected);
            return false;
        }
    }
    return true;
}
} // namespace

class TestScheduleEndToEnd : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    QString _prog;
    QProcess _platform;
    QProcess _player;
    QString _deviceId;
    E2e::AdminApi _admin;
    std::unique_ptr<E2e::LauncherStandIn> _launcher;
    // The story clock: _storyStart when _storySince started.
    QDate _today;
    QDateTime _storyStart;
    QElapsedTimer _storySince;

    // libfaketime's FAKETIME for a program started now: the story clock,
    // days on. Programs started at different moments keep agreeing (to the
    // second), as the gateway's tokens need.
    QString storyClock(int days = 0) const
    {
        return QLatin1Char('@')
            + _storyStart.addMSecs(_storySince.elapsed()).addDays(days).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }

    static void setClock(QProcessEnvironment &env, const QString &faketime)
    {
        // A test run under libfaketime itself hands its shared start time on
        // to its programs: "@" would then count from the test's start, not
        // the program's.
        env.remove("FAKETIME_SHARED");
        env.insert("LD_PRELOAD", kLibFaketime);
        env.insert("FAKETIME", faketime);
        // Only the wall clock moves: time-outs and waits keep the real
        // monotonic clock, as on a store PC at that hour. Without the second
        // setting the library would move the deadlines of waits on the
        // monotonic clock (QWaitCondition's) by the wall clock's offset, and
        // they would end at once.
        env.insert("FAKETIME_DONT_FAKE_MONOTONIC", "1");
        env.insert("FAKETIME_FORCE_MONOTONIC_FIX", "0");
    }

    // --- the platform -------------------------------------------------------
    void startPlatform()
    {
        QString httpUrl;
        QString gatewayUrl;
        QString error;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        setClock(env, storyClock());
        _platform.setProcessEnvironment(env);
        QVERIFY2(E2e::startDemoPlatform(_platform,
                     { "--state", _dir.filePath("state"), "--scenario", TONVALE_TEST_DATA_DIR "/week-scenario.json",
                         "--no-speech", "--auto-bind" },
                     _dir.filePath("platform.txt"), &httpUrl, &gatewayUrl, &error),
            qPrintable(error));
        _admin.setBaseUrl(httpUrl);
        QVERIFY(waitFor([&] { return _admin.get("/admin/api/scenario").contains("stores"); }, kWaitMs));
        // The ports are new each time: the player reads them at its start.
        E2e::pointPlayerAt(_prog, httpUrl, gatewayUrl);
    }

    void stopPlatform()
    {
        if (_platform.state() == QProcess::NotRunning)
            return;
        _platform.terminate();
        if (!_platform.waitForFinished(10000)) {
            _platform.kill();
            _platform.waitForFinished();
        }
    }

    void outage(const QJsonObject &state)
    {
        int status = 0;
        _admin.post("/admin/api/outage", state, &status);
        QCOMPARE(status, 200);
    }

    QJsonObject device() { return _admin.get("/admin/api/devices/" + _deviceId); }

    // The dates the device asked a day document for, one entry per request.
    QStringList dayRequests()
    {
        static const QRegularExpression date(QStringLiteral("getTaskTimeList\\?dateStr=(\\d{4}-\\d\\d-\\d\\d)"));
        QStringList dates;
        for (const QJsonValue &r : device().value("requests").toArray()) {
            const auto m = date.match(r.toObject().value("path").toString());
            if (m.hasMatch())
                dates << m.captured(1);
        }
        return dates;
    }

    // --- the player ---------------------------------------------------------
    // faketime: libfaketime's FAKETIME, the story clock unless given.
    void startPlayer(const QString &faketime = QString())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("SDL_AUDIODRIVER", "disk");
        env.insert("SDL_DISKAUDIOFILE", _dir.filePath("audio.raw"));
        env.insert("TONVALE_DEVICE_STORE", _dir.filePath("device.ini"));
        // The launcher's segment and lock this test holds are found through the
        // run-time folder.
        env.insert("XDG_RUNTIME_DIR", _dir.filePath("xdg"));
        env.insert("TONVALE_TEST_WAIT_SCALE", "0.02");
        env.insert("TONVALE_TEST_STATUS_TICK_MS", "2000");
        env.insert("TONVALE_TEST_CHANNEL_TICK_MS", "500");
        setClock(env, faketime.isEmpty() ? storyClock() : faketime);
        _player.setProcessEnvironment(env);
        _player.setProcessChannelMode(QProcess::MergedChannels);
        _player.setStandardOutputFile(_dir.filePath("player-output.txt"), QIODevice::Append);
        _player.start(_prog + "/Tonvale", QStringList());
        QVERIFY(_player.waitForStarted());
    }

    void stopPlayer()
    {
        if (_player.state() == QProcess::NotRunning)
            return;
        _player.terminate();
        if (!_player.waitForFinished(15000)) {
            _player.kill();
            _player.waitForFinished();
            QFAIL("the player ignored SIGTERM");
        }
    }

    QString log() const { return QString::fromUtf8(readFile(_prog + "/logs/log.txt")); }
    int logMark() const { return log().size(); }
    QString logFrom(int mark) const { return log().mid(mark); }
    bool waitForLog(const QString &text, int mark, int timeoutMs = kWaitMs) const
    {
        return waitFor([&] { return logFrom(mark).contains(text); }, timeoutMs);
    }
    QString tail(int mark) const { return logFrom(mark).right(4000); }

    // The songs started since mark, in order.
    QList<Song> songsFrom(int mark) const
    {
        static const QRegularExpression line(
            QStringLiteral("\\[(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3})\\][^\\n]*current play "
                           ":\\s+\"([^\"]*)\" ,id: (-?\\d+)"));
        QList<Song> songs;
        auto it = line.globalMatch(logFrom(mark));
        while (it.hasNext()) {
            const auto m = it.next();
            songs.append({ m.captured(2), m.captured(3).toInt(),
                QDateTime::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) });
        }
        return songs;
    }

    // Every song of the week store, and the chime, on disk and whole (the
    // legacy store's songs, 895x, are not its).
    bool musicComplete() const
    {
        const QDir media(_dir.filePath("state/media"));
        const QStringList files = media.entryList(QDir::Files);
        if (files.filter(QStringLiteral(".wav")).size() < 17)
            return false;
        for (const QString &name : files) {
            if (name.startsWith(QLatin1String("895")) || name.endsWith(QLatin1String(".params")))
                continue;
            const QFileInfo copy(_prog + "/music/" + name.section('.', 0, 0));
            if (!copy.exists() || copy.size() != QFileInfo(media.filePath(name)).size())
                return false;
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        if (!QFile::exists(kLibFaketime))
            QSKIP("libfaketime is not installed");
        _today = QDate::currentDate();
        _storyStart = QDateTime(_today, QTime(10, 0));
        _storySince.start();
        qInfo() << "the story begins" << _storyStart;
        QVERIFY(_dir.isValid());
        _dir.setAutoRemove(qEnvironmentVariableIsEmpty("TONVALE_E2E_KEEP"));
        qInfo() << "test folder" << _dir.path();
        _prog = _dir.filePath("prog");
        for (const char *sub : { "prog", "state", "xdg" })
            QVERIFY(QDir().mkpath(_dir.filePath(sub)));
        QFile::setPermissions(_dir.filePath("xdg"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(QFile::copy(E2e::playerProgram(), _prog + "/Tonvale"));
        // The player only runs where a launcher announced itself; no launcher
        // here, so that nothing restarts the player behind the test's back.
        _launcher.reset(new E2e::LauncherStandIn(_prog, _dir.filePath("xdg")));
        QVERIFY2(_launcher->error().isEmpty(), qPrintable(_launcher->error()));
    }

    // A step that failed half-way leaves no player behind for the next.
    void cleanup()
    {
        if (QTest::currentTestFailed())
            stopPlayer();
    }

    void cleanupTestCase()
    {
        stopPlayer();
        stopPlatform();
        _launcher.reset();
    }

    // Bound and online: today's document plays, then the six days after it
    // are fetched, one request each, kept under their dates, and their songs
    // downloaded.
    void weekAheadArrives()
    {
        startPlatform();
        const QDate today = _today;
        startPlayer();
        QVERIFY2(waitForLog("channge PlayerTask:\"" + dayTask(today) + "\"", 0), qPrintable(tail(0)));
        // The device the platform bound at its first query.
        QVERIFY(waitFor(
            [&] {
                for (const QJsonValue &d : _admin.request("/admin/api/devices", nullptr).array()) {
                    if (d.toObject().value("bound").toBool())
                        _deviceId = d.toObject().value("deviceId").toString();
                }
                return !_deviceId.isEmpty();
            },
            kWaitMs));
        QVERIFY(!_deviceId.isEmpty());

        QList<QDate> week;
        QStringList weekText;
        for (int i = 0; i <= 6; ++i) {
            week << today.addDays(i);
            weekText << today.addDays(i).toString(Qt::ISODate);
        }
        QVERIFY2(waitFor([&] { return TaskCacheFile::cachedDays(_prog) == week; }, kWaitMs), qPrintable(tail(0)));
        QVERIFY2(waitFor([&] { return musicComplete(); }, 60000), qPrintable(tail(0)));
        QTRY_COMPARE_WITH_TIMEOUT(device().value("fetchedDates").toVariant().toStringList(), weekText, kWaitMs);
        // One request for each coming day; today's as many as its flow took.
        const QStringList asked = dayRequests();
        for (int i = 1; i <= 6; ++i)
            QCOMPARE(asked.count(weekText[i]), 1);
        qInfo() << "day document requests of the first start:" << asked.size();
        // Each day file holds that day's task.
        for (const QDate &day : week) {
            const QString text = TaskCacheFile::read(TaskCacheFile::dayPath(_prog, day)).value_or(QString());
            QVERIFY2(text.contains(dayTask(day)), qPrintable(day.toString(Qt::ISODate)));
        }
        stopPlayer();
    }

    // The platform gone, the player started days later: that day's cached
    // document plays; past the cached week the most recent one does, with a
    // warning naming both days.
    void offlineOnAnyDay_data()
    {
        QTest::addColumn<int>("days");
        QTest::addColumn<int>("playsDay"); // the cached day whose task plays
        QTest::newRow("next day") << 1 << 1;
        QTest::newRow("three days on") << 3 << 3;
        QTest::newRow("past the week") << 8 << 6;
    }

    void offlineOnAnyDay()
    {
        QFETCH(int, days);
        QFETCH(int, playsDay);
        stopPlatform();
        const QDate today = _today;
        const QDate then = today.addDays(days);
        const int mark = logMark();
        QElapsedTimer sinceStart;
        sinceStart.start();
        startPlayer(storyClock(days));
        QVERIFY2(waitFor([&] { return !songsFrom(mark).isEmpty(); }, kWaitMs), qPrintable(tail(mark)));
        qInfo().noquote() << QStringLiteral("first sound %1 ms after the start, %2 days on, platform unreachable")
                                 .arg(sinceStart.elapsed())
                                 .arg(days);
        const Song first = songsFrom(mark).first();
        QCOMPARE(first.at.date(), then);
        const QString task = dayTask(today.addDays(playsDay));
        QVERIFY2(logFrom(mark).contains("channge PlayerTask:\"" + task + "\""), qPrintable(tail(mark)));
        QVERIFY2(first.name.startsWith(QLocale(QLocale::English).dayName(today.addDays(playsDay).dayOfWeek())),
            qPrintable(first.name));
        const QString warning = QStringLiteral("no task document cached for %1 , playing the one of %2")
                                    .arg(then.toString(Qt::ISODate), today.addDays(playsDay).toString(Qt::ISODate));
        QCOMPARE(logFrom(mark).contains(warning), playsDay != days);
        // Offline, nothing is deleted: the week stays for the next start.
        QCOMPARE(TaskCacheFile::cachedDays(_prog).size(), 7);
        stopPlayer();
    }

    // Offline since before 23:55, so tomorrow's document cannot be fetched:
    // the cached one plays from midnight, and once the platform is back,
    // today's document is fetched and applied within a minute.
    void missedRolloverAndReturn()
    {
        startPlatform();
        outage({ { "http", true }, { "gateway", true } });
        const QDate today = _today;
        const QDate tomorrow = today.addDays(1);
        const int mark = logMark();
        startPlayer("@" + today.toString(Qt::ISODate) + " 23:59:40");
        QVERIFY2(waitForLog("channge PlayerTask:\"" + dayTask(today) + "\"", mark), qPrintable(tail(mark)));
        // The evening query for tomorrow is made, and fails.
        QVERIFY2(waitForLog(QStringLiteral("restore date: QDate(\"%1\")").arg(tomorrow.toString(Qt::ISODate)), mark),
            qPrintable(tail(mark)));
        // From midnight the cached day plays.
        QVERIFY2(waitForLog("channge PlayerTask:\"" + dayTask(tomorrow) + "\"", mark), qPrintable(tail(mark)));
        QVERIFY(waitFor(
            [&] {
                const QList<Song> songs = songsFrom(mark);
                return !songs.isEmpty() && songs.last().at.date() == tomorrow;
            },
            kWaitMs));
        QList<Song> songs = songsFrom(mark);
        QDateTime firstOfTomorrow;
        for (const Song &song : songs) {
            if (song.at.date() == tomorrow) {
                firstOfTomorrow = song.at;
                break;
            }
        }
        qInfo() << "first song of the new day at" << firstOfTomorrow.time();
        QVERIFY(firstOfTomorrow.time() < QTime(0, 0, 10));
        const QStringList before = dayRequests();
        QVERIFY(!logFrom(mark).contains(
            QStringLiteral("task document of QDate(\"%1\") applied").arg(tomorrow.toString(Qt::ISODate))));

        // The platform is back: today's document is asked for on the next
        // tick and applied.
        const int backMark = logMark();
        QElapsedTimer sinceReturn;
        sinceReturn.start();
        outage({ { "http", false }, { "gateway", false } });
        QVERIFY2(
            waitForLog(QStringLiteral("task document of QDate(\"%1\") applied").arg(tomorrow.toString(Qt::ISODate)),
                backMark, 60000),
            qPrintable(tail(backMark)));
        qInfo() << "today's document applied" << sinceReturn.elapsed() << "ms after the platform came back";
        QVERIFY(dayRequests().mid(before.size()).contains(tomorrow.toString(Qt::ISODate)));
        stopPlayer();
    }

    // Pushes of an unchanged document (9001) while a song plays: the song is
    // not cut, the playlist and the insert rule go on as before.
    void unchangedDocumentKeepsPlaying()
    {
        const QDate today = _today;
        const int mark = logMark();
        startPlayer();
        QVERIFY2(waitFor([&] { return songsFrom(mark).size() >= 2; }, kWaitMs), qPrintable(tail(mark)));
        const int pushMark = logMark();
        for (int i = 0; i < 3; ++i) {
            const int before = logMark();
            int status = 0;
            _admin.post("/admin/api/push", { { "deviceId", _deviceId }, { "msgType", "9001" } }, &status);
            QCOMPARE(status, 200);
            QVERIFY2(waitForLog("parseNewPlayTask", before), qPrintable(tail(before)));
            // The next push in the middle of another song.
            const int songs = songsFrom(mark).size();
            QVERIFY(waitFor([&] { return songsFrom(mark).size() > songs; }, kWaitMs));
        }
        QVERIFY(waitFor([&] { return songsFrom(mark).size() >= 10; }, 60000));
        QCOMPARE(logFrom(pushMark).count("channge PlayerTask:"), 0);
        const QString day = QLocale(QLocale::English).dayName(today.dayOfWeek());
        QString why;
        QVERIFY2(followsInsertRule(songsFrom(mark), { day + " song 1", day + " song 2" }, &why), qPrintable(why));
        // No song cut short: 4 s each (a cut comes within moments of a push),
        // the chime shorter.
        const QList<Song> songs = songsFrom(mark);
        for (int i = 1; i < songs.size(); ++i) {
            if (songs[i - 1].name != QLatin1String("Chime"))
                QVERIFY2(songs[i - 1].at.msecsTo(songs[i].at) >= 3000, qPrintable(songs[i - 1].name));
        }
    }

    // A change made while the push channel is down (its push is lost) takes
    // effect once the channel is back: the player asks for the document.
    void pushWhileChannelDown()
    {
        int mark = logMark();
        if (_player.state() == QProcess::NotRunning) {
            startPlayer();
            QVERIFY2(waitForLog("webSocket is connected", mark), qPrintable(tail(mark)));
            QVERIFY2(waitForLog("current play", mark), qPrintable(tail(mark)));
            mark = logMark();
        }
        outage({ { "gateway", true } });
        QVERIFY2(waitForLog("webScoket is disconnected", mark), qPrintable(tail(mark)));
        // Removing the evening task changes today's document.
        int status = 0;
        _admin.post("/admin/api/remove-task", { { "taskId", 150 } }, &status);
        QCOMPARE(status, 200);
        mark = logMark();
        outage({ { "gateway", false } });
        QVERIFY2(waitForLog("push channel back, asking for the tasks again", mark), qPrintable(tail(mark)));
        const QString text = logFrom(mark);
        const int back = text.indexOf("push channel back");
        QVERIFY2(waitForLog("updateTask,taskCount:1", mark), qPrintable(tail(mark)));
        const QString after = logFrom(mark);
        const auto timeAt = [&after](int at) {
            const int start = after.lastIndexOf('\n', at) + 1;
            return QDateTime::fromString(after.mid(start + 1, 23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        };
        const qint64 ms = timeAt(back).msecsTo(timeAt(after.indexOf("updateTask,taskCount:1")));
        qInfo() << "the change took effect" << ms << "ms after the push channel came back";
        // After the channel came back (the wait above bounds how long after).
        QVERIFY2(after.indexOf("updateTask,taskCount:1") > back, qPrintable(tail(mark)));
        // The task playing did not change.
        QCOMPARE(logFrom(mark).count("channge PlayerTask:"), 0);
        stopPlayer();
    }

    // A legacy store whose legacy query keeps failing: the cached legacy
    // document is applied again after every failure, and the insert rule
    // still holds across all of them. With the program's waits the failures
    // come about 5.5 minutes apart: six re-applies are half an hour.
    void legacyOfflineKeepsInsertRule()
    {
        stopPlayer();
        int status = 0;
        _admin.post("/admin/api/bind", { { "deviceId", _deviceId }, { "storeId", 202 } }, &status);
        QCOMPARE(status, 200);
        QFile::remove(_prog + "/task.json");
        int mark = logMark();
        startPlayer();
        QVERIFY2(waitForLog("channge PlayerTask:\"Legacy mix\"", mark), qPrintable(tail(mark)));
        QVERIFY(waitFor([&] { return QFile::exists(_prog + "/task.json"); }, kWaitMs));
        // Its songs on disk before the query fails.
        QVERIFY(waitFor(
            [&] {
                for (const char *id : { "8951", "8952" }) {
                    const QFileInfo copy(_prog + "/music/" + id);
                    const QFileInfo source(_dir.filePath("state/media/") + id + ".wav");
                    if (!copy.exists() || copy.size() != source.size())
                        return false;
                }
                return true;
            },
            kWaitMs));
        stopPlayer();

        // Started again while only the legacy query fails: the day query
        // sends it to the legacy flow, whose query then fails for good.
        outage({ { "taskInformation", true } });
        mark = logMark();
        startPlayer();
        QVERIFY2(
            waitFor([&] { return logFrom(mark).count("parsePlayTask") >= 7 && songsFrom(mark).size() >= 10; }, 120000),
            qPrintable(tail(mark)));
        const QList<Song> songs = songsFrom(mark);
        QString why;
        QVERIFY2(followsInsertRule(songs, { "Legacy song 1", "Legacy song 2" }, &why), qPrintable(why));
        QCOMPARE(logFrom(mark).count("channge PlayerTask:"), 1);
        qInfo() << logFrom(mark).count("parsePlayTask") - 1 << "re-applies of the cached document over" << songs.size()
                << "songs";
        outage({ { "taskInformation", false } });
        stopPlayer();
    }
};

QTEST_GUILESS_MAIN(TestScheduleEndToEnd)
#include "tst_e2eschedule.moc"
